// Files on Windows, through the wide (W) functions only: the byte functions
// would turn a character that the ANSI code page lacks into a look-alike and
// reach another file. Names arrive as WTF-8 (windows_names.h) and go to the
// system as ExtendedPaths, full and extended-length, with "/" turned into "\".
//
// Each name is looked up once: its folder is opened as a handle (folder_win32.h)
// and every later open, check, creation and rename names one entry of that
// folder, so a folder on the path that another user swaps meanwhile changes
// nothing. A symbolic link, junction or mount point at the input's name, in a
// folder that others may create files in, is followed only when it is the
// runner's own.
//
// An existing output is replaced only when its whole final path is the
// folder's and the name the rules made (never through a short 8.3 name or a
// link), and only if it is still the file found at the start. It keeps its
// attributes and security descriptor when it is the runner's own file with
// one link, or when no one else may create files in its folder; otherwise the
// new content is made as a new file would be. An output carries its input's
// mark of the web and no other, and a mark is never reached through a link.
//
// The few checks that exist because the body is tested under Wine are in
// wine_bench_win32.h, with what each keeps from happening there.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_handles_win32.h"
#include "files/folder_win32.h"
#include "files/owned_handle_win32.h"
#include "files/windows_names.h"
#include "files/wine_bench_win32.h"
#include "transcode/file_system.h"
#include "transcode/names.h"

namespace flipenc {

namespace {

// ReadFile and WriteFile move at most a DWORD's worth per call.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

}  // namespace

bool diskFileInformation(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::int64_t readAll(HANDLE handle, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const DWORD wanted = DWORD(std::min(buffer.size() - done, kMaxTransfer));
    DWORD got = 0;
    if (!ReadFile(handle, buffer.data() + done, wanted, &got, nullptr)) return -1;
    if (got == 0) break;
    done += got;
  }
  return std::int64_t(done);
}

bool writeAll(HANDLE handle, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD wanted = DWORD(std::min(data.size() - done, kMaxTransfer));
    DWORD put = 0;
    if (!WriteFile(handle, data.data() + done, wanted, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

// A staged file is marked so from its creation, so a run that is ended early
// (Ctrl+C, a closed console, a killed process) leaves none behind.
bool setDeleteOnClose(HANDLE handle, bool deleteFile) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleteFile ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring toWide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

std::u16string fromWide(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}

// The path the system is given for a name: "/" turned into "\", made full as
// the system would make it (current folder, "." and "..", trailing dots and
// spaces), then extended-length so that no length limit applies. Nothing for
// a name that reaches no file (not WTF-8, a zero character, empty).
std::optional<ExtendedPath> systemPath(const std::string& name) {
  std::optional<std::u16string> text = utf16FromWtf8(name);
  if (!text || text->empty() || text->find(u'\0') != std::u16string::npos) return std::nullopt;
  std::replace(text->begin(), text->end(), u'/', u'\\');
  if (text->starts_with(u"\\\\?\\")) return ExtendedPath::fromFull(*text);
  const std::wstring relative = toWide(*text);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(relative.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (length == 0) return std::nullopt;
    if (length < full.size()) {
      full.resize(length);
      return ExtendedPath::fromFull(fromWide(full));
    }
    full.resize(length);
  }
}

// An entry of an open folder: what every open, check and rename names.
struct Entry {
  const OpenFolder& folder;
  std::u16string_view name;
};

// A file's folder, opened once, and its own name there: all that is done
// with the file after the look-up goes through these two.
struct Place {
  OpenFolder folder;
  std::u16string name;

  operator Entry() const { return {folder, name}; }
};

// The place of path. Nothing, and why, when its folder is missing or is no
// folder, or when path ends in "\" (it names a folder).
std::optional<Place> placeOf(const ExtendedPath& path, Refusal& why) {
  const std::optional<ExtendedPath> folder = path.folder();
  if (!folder) {
    why = Refusal::NotAFile;
    return std::nullopt;
  }
  std::optional<OpenFolder> opened = OpenFolder::open(*folder);
  if (!opened) {
    why = Refusal::NoFolder;
    return std::nullopt;
  }
  return Place{std::move(*opened), std::u16string(path.ownName())};
}

// ANSI bytes read as the system's byte functions read them.
std::wstring ansiToWide(const std::string& bytes) {
  if (bytes.empty()) return {};
  const int length = MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(std::size_t(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), wide.data(), length);
  return wide;
}

// The text's bytes in the ANSI code page, when they give back exactly the
// same text: no character is missing or replaced by a look-alike.
std::optional<std::string> exactAnsiBytes(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const UINT codePage = GetACP();
  // The UTF-8 code page takes no best-fit flag and reports no default.
  const bool utf8 = codePage == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* usedDefaultOut = utf8 ? nullptr : &usedDefault;
  const int length = WideCharToMultiByte(codePage, flags, wide.data(), int(wide.size()), nullptr, 0,
                                         nullptr, usedDefaultOut);
  if (length <= 0 || usedDefault) return std::nullopt;
  std::string bytes(std::size_t(length), '\0');
  if (WideCharToMultiByte(codePage, flags, wide.data(), int(wide.size()), bytes.data(), length,
                          nullptr, usedDefaultOut) != length ||
      usedDefault) {
    return std::nullopt;
  }
  return ansiToWide(bytes) == wide ? std::optional(bytes) : std::nullopt;
}

// A name in the ANSI code page: its bytes, and how many of them each of its
// characters takes (two for a double-byte character).
struct AnsiName {
  std::string bytes;
  std::vector<std::size_t> characterSizes;
};

// Nothing when the code page does not hold the name exactly.
std::optional<AnsiName> exactAnsiName(std::u16string_view name) {
  AnsiName ansi;
  for (std::size_t i = 0; i < name.size();) {
    const bool pair = name[i] >= 0xD800 && name[i] <= 0xDBFF && i + 1 < name.size() &&
                      name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
    const std::size_t length = pair ? 2 : 1;
    const std::optional<std::string> bytes = exactAnsiBytes(toWide(name.substr(i, length)));
    if (!bytes) return std::nullopt;
    ansi.bytes += *bytes;
    ansi.characterSizes.push_back(bytes->size());
    i += length;
  }
  return ansi;
}

// One file across its life, for a file that another process may delete and
// make anew meanwhile: the file system hands its index to a new file once
// it is gone, so the time the file was made tells them apart. (Wine's index
// is the inode number, which ext4 reuses at once, and Wine gives the last
// write as that time: there a file written to meanwhile differs too.)
struct FileLife {
  FileId id;
  DWORD createdHigh = 0;
  DWORD createdLow = 0;

  bool operator==(const FileLife&) const = default;
};

FileLife fileLife(const BY_HANDLE_FILE_INFORMATION& info) {
  return {fileId(info), info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime};
}

// The parts what of the security descriptor of the object open as handle;
// empty when the system gives none.
std::vector<std::uint8_t> securityOf(HANDLE handle, SECURITY_INFORMATION what) {
  DWORD size = 0;
  GetKernelObjectSecurity(handle, what, nullptr, 0, &size);
  std::vector<std::uint8_t> descriptor(size);
  if (size == 0 || !GetKernelObjectSecurity(handle, what, descriptor.data(), size, &size)) {
    return {};
  }
  return descriptor;
}

// The system's functions take a descriptor as a plain pointer, even to read.
PSECURITY_DESCRIPTOR asDescriptor(const std::vector<std::uint8_t>& descriptor) {
  return const_cast<std::uint8_t*>(descriptor.data());
}

// The owner or the group that a security descriptor names, as part (one of
// GetSecurityDescriptorOwner and GetSecurityDescriptorGroup) reads it; null
// when it names none.
PSID sidOf(const std::vector<std::uint8_t>& descriptor,
           decltype(&GetSecurityDescriptorOwner) part) {
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  return !descriptor.empty() && part(asDescriptor(descriptor), &sid, &defaulted) ? sid : nullptr;
}

// The SIDs that stand for the runner: the user it runs as, and the owner
// that the files it makes get.
class RunnerSids {
 public:
  RunnerSids() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    const OwnedHandle owned(token);
    user_ = tokenPart(token, TokenUser);
    owner_ = tokenPart(token, TokenOwner);
  }

  bool contains(PSID sid) const {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    const PSID user =
        user_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
    const PSID owner =
        owner_.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(owner_.data())->Owner;
    return (user && EqualSid(sid, user)) || (owner && EqualSid(sid, owner));
  }

 private:
  static std::vector<std::uint8_t> tokenPart(HANDLE token, TOKEN_INFORMATION_CLASS part) {
    DWORD size = 0;
    GetTokenInformation(token, part, nullptr, 0, &size);
    std::vector<std::uint8_t> data(size);
    if (size == 0 || !GetTokenInformation(token, part, data.data(), size, &size)) return {};
    return data;
  }

  std::vector<std::uint8_t> user_;
  std::vector<std::uint8_t> owner_;
};

bool isRunner(PSID sid) {
  static const RunnerSids runner;
  return runner.contains(sid);
}

// The runner, and the accounts that may do anything on the machine anyway
// (the system, the administrators): no one else, for what a folder allows.
bool isRunnerOrSystem(PSID sid) {
  return isRunner(sid) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Whether someone other than the runner may do any of rights to the object
// open as handle: it belongs to another, or its DACL lets another SID do one
// of them. An object without a DACL lets anyone; one whose security cannot
// be read counts as open to others.
bool othersMay(HANDLE handle, ACCESS_MASK rights) {
  const std::vector<std::uint8_t> descriptor =
      securityOf(handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  const PSID owner = sidOf(descriptor, GetSecurityDescriptorOwner);
  if (owner == nullptr || !isRunnerOrSystem(owner)) return true;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(asDescriptor(descriptor), &present, &dacl, &defaulted) ||
      !present || dacl == nullptr) {
    return true;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // An entry that only passes to what a folder holds is not the folder's.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    // The callback entry begins as the plain one does.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & rights) != 0 && !isRunnerOrSystem(PSID(&allowed->SidStart))) {
      return true;
    }
  }
  return false;
}

// Whether someone other than the runner may create files in folder: add a
// file, or change the folder's DACL or owner.
bool othersMayCreateFiles(const OpenFolder& folder) {
  return othersMay(folder.handle(),
                   FILE_ADD_FILE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL);
}

// Whether someone other than the runner could have written the input open as
// handle, in folder: the folder lets others create files (they could have
// put it there), or it is not the runner's own file with one link that only
// the runner may write.
bool othersCouldHaveWritten(HANDLE handle, const OpenFolder& folder) {
  BY_HANDLE_FILE_INFORMATION info;
  return othersMayCreateFiles(folder) || !GetFileInformationByHandle(handle, &info) ||
         info.nNumberOfLinks != 1 ||
         othersMay(handle, FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                               GENERIC_WRITE | GENERIC_ALL);
}

// A file's mark of the web: the bytes of its Zone.Identifier stream, which
// SmartScreen and Office's Protected View read to know that it came from
// elsewhere. Nothing for a file without one.
using WebMark = decltype(Inheritance::webMark);

constexpr std::u16string_view kWebMarkSuffix = u":Zone.Identifier";
// Far above any real mark; a stream larger than this is not read.
constexpr LONGLONG kMaxWebMark = LONGLONG{1} << 20;

std::u16string markName(std::u16string_view name) {
  return std::u16string(name) + std::u16string(kWebMarkSuffix);
}

// What is at the name of a file's mark: nothing, the file's own mark, or
// something else (isOwnMark), which is neither read nor removed.
enum class MarkSlot { Empty, Own, Foreign };

// Opens the mark of the file at place for access and tells what is there;
// file is the file open at place, null when there is none.
MarkSlot openWebMark(const Entry& place, HANDLE file, DWORD access, OwnedHandle& mark) {
  mark = place.folder.openEntry(markName(place.name), access | FILE_READ_ATTRIBUTES, kShareAll,
                                OPEN_EXISTING, FILE_NON_DIRECTORY_FILE);
  if (!mark) {
    const DWORD error = GetLastError();
    // No such stream, or a file system without streams (FAT).
    const bool none = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                      error == ERROR_INVALID_NAME;
    return none ? MarkSlot::Empty : MarkSlot::Foreign;
  }
  return isOwnMark(mark.get(), file, place.folder, place.name, kWebMarkSuffix) ? MarkSlot::Own
                                                                               : MarkSlot::Foreign;
}

// False when the file at place, open as file, has a mark that is not its own
// or cannot be read whole.
bool readWebMark(const Entry& place, HANDLE file, WebMark& mark) {
  mark.reset();
  OwnedHandle stream;
  const MarkSlot slot = openWebMark(place, file, GENERIC_READ, stream);
  if (slot != MarkSlot::Own) return slot == MarkSlot::Empty;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(stream.get(), &size) || size.QuadPart > kMaxWebMark) return false;
  std::string bytes(std::size_t(size.QuadPart), '\0');
  std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (readAll(stream.get(), buffer) != size.QuadPart) return false;
  mark = std::move(bytes);
  return true;
}

// Writes a new mark for the file at place and tells which file holds it;
// fails where the file has one, or where anything else (a link) is at its
// name: a new file never goes through a link.
std::optional<FileId> writeWebMark(const Entry& place, const std::string& mark) {
  OwnedHandle stream =
      place.folder.openEntry(markName(place.name), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                             CREATE_NEW, FILE_NON_DIRECTORY_FILE);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(mark.data()),
                                      mark.size());
  BY_HANDLE_FILE_INFORMATION info;
  if (!stream || !writeAll(stream.get(), bytes) ||
      !GetFileInformationByHandle(stream.get(), &info) || !stream.reset()) {
    return std::nullopt;
  }
  return fileId(info);
}

// Deletes the entry name of folder if it is still the file id with its one
// link: a link or another file put at the name meanwhile is left alone.
void deleteIfStill(const OpenFolder& folder, std::u16string_view name, FileId id) {
  const OwnedHandle handle =
      folder.openEntry(name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                       FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
  if (handle && isStill(handle.get(), id)) setDeleteOnClose(handle.get(), true);
}

// Gives the file committed at place exactly mark, or no mark. A rename
// carries a file's streams, except under Wine, which keeps a stream as a
// file beside its file. A mark that is not the file's own is left as it is,
// and so is the mark of another file that took the name meanwhile.
void settleWebMark(const Entry& place, FileId committed, const WebMark& mark) {
  const OwnedHandle file = place.folder.openEntry(place.name, FILE_READ_ATTRIBUTES, kShareAll,
                                                  OPEN_EXISTING, FILE_NON_DIRECTORY_FILE);
  BY_HANDLE_FILE_INFORMATION info;
  if (!file || !GetFileInformationByHandle(file.get(), &info) || fileId(info) != committed) return;
  WebMark now;
  if (readWebMark(place, file.get(), now) && now == mark) return;
  OwnedHandle old;
  if (openWebMark(place, file.get(), DELETE, old) == MarkSlot::Own) {
    setDeleteOnClose(old.get(), true);
    old.reset();
  }
  if (mark) writeWebMark(place, *mark);
}

// The mark of the file open as handle, whatever name reached it: the one of
// its own long name, so that a short 8.3 name and a symbolic link carry it.
// The place it was opened by stands in where the system gives no final path
// (a volume without a drive letter). False when the mark cannot be read
// whole.
bool readOpenFilesWebMark(HANDLE handle, const Entry& openedBy, WebMark& mark) {
  const std::optional<std::wstring> final = finalPathOf(handle);
  const std::optional<ExtendedPath> path =
      final ? ExtendedPath::fromFull(fromWide(*final)) : std::nullopt;
  const std::optional<ExtendedPath> folder = path ? path->folder() : std::nullopt;
  std::optional<OpenFolder> own = folder ? OpenFolder::open(*folder) : std::nullopt;
  if (!own) return readWebMark(openedBy, handle, mark);
  return readWebMark(Entry{*own, path->ownName()}, handle, mark);
}

// Why the entry place could not be opened as an input, from the system's
// answer (the last error).
Refusal whyNoInput(const Entry& place) {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
      return Refusal::Missing;
    case ERROR_PATH_NOT_FOUND:
      return Refusal::NoFolder;
    case ERROR_INVALID_NAME:
      return Refusal::UnusableName;
    case ERROR_SHARING_VIOLATION:
      return Refusal::InUse;
    default: {  // a folder, no access
      const OwnedHandle any =
          place.folder.openEntry(place.name, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
      FILE_BASIC_INFO basic{};
      const bool isFolder =
          any && GetFileInformationByHandleEx(any.get(), FileBasicInfo, &basic, sizeof basic) &&
          (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      return isFolder ? Refusal::NotAFile : Refusal::NotReadable;
    }
  }
}

// The input at place, open for reading, under the rule for links: a
// symbolic link, junction or mount point at its name, in a folder that
// someone else may create files in, is followed only when it is the runner's
// own. Nothing, and why, when there is no such file or the rule refuses it.
OwnedHandle openInputEntry(const Entry& place, Refusal& why) {
  constexpr ULONG kOptions = FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY;
  constexpr ACCESS_MASK kAccess = GENERIC_READ | READ_CONTROL;
  OwnedHandle entry = place.folder.openEntry(place.name, kAccess, kShareAll, OPEN_EXISTING,
                                             kOptions | FILE_OPEN_REPARSE_POINT);
  if (!entry) {
    why = whyNoInput(place);
    return {};
  }
  why = Refusal::UntrustedLink;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    why = Refusal::NotAFile;
    return {};
  }
  const bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                    IsReparseTagNameSurrogate(tag.ReparseTag);
  const bool shared = othersMayCreateFiles(place.folder);
  if (!link) {
    // The file itself, unless the system followed a link all the same.
    if (shared && !openedAsItself(entry.get(), place.folder, place.name)) return {};
    why = Refusal::None;
    return entry;
  }
  if (shared && !isRunner(sidOf(securityOf(entry.get(), OWNER_SECURITY_INFORMATION),
                                GetSecurityDescriptorOwner))) {
    return {};
  }
  BY_HANDLE_FILE_INFORMATION judged;
  if (!GetFileInformationByHandle(entry.get(), &judged)) return {};
  OwnedHandle target =
      place.folder.openEntry(place.name, kAccess, kShareAll, OPEN_EXISTING, kOptions);
  // The link followed is the one judged: the name still holds it.
  const OwnedHandle again = place.folder.openEntry(place.name, FILE_READ_ATTRIBUTES, kShareAll,
                                                   OPEN_EXISTING, FILE_OPEN_REPARSE_POINT);
  BY_HANDLE_FILE_INFORMATION now;
  if (!target || !again || !GetFileInformationByHandle(again.get(), &now) ||
      fileId(now) != fileId(judged)) {
    return {};
  }
  why = Refusal::None;
  return target;
}

// How an existing target can be replaced. Missing: nothing there; the staged
// file takes the name only if it is still free. Replaceable: a writable disk
// file that bears the name as its own. Refused: anything else (read-only, a
// folder, a device, in use without sharing, a file that the name reaches only
// as its short name, through a link or as another alias).
enum class TargetState { Missing, Replaceable, Refused };

struct Target {
  TargetState state = TargetState::Refused;
  Refusal refusal = Refusal::None;  // why a Refused target is
  // Of a Replaceable target:
  OwnedHandle handle;  // open for its attributes and security descriptor
  FileLife id;
  DWORD attributes = 0;
  // The new content takes its attributes and security descriptor: it is the
  // runner's own file with one link, or no one else may put a file in its
  // folder.
  bool keepsMetadata = false;
};

// Why the entry name of folder could not be opened, from the system's
// answer (the last error).
Refusal whyNotOpened(const OpenFolder& folder, std::u16string_view name) {
  switch (GetLastError()) {
    case ERROR_PATH_NOT_FOUND:
      return Refusal::NoFolder;
    case ERROR_SHARING_VIOLATION:
      return Refusal::InUse;
    case ERROR_INVALID_NAME:
      return Refusal::UnusableName;
    default: {  // a folder, read-only, no access
      const OwnedHandle any =
          folder.openEntry(name, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
      FILE_BASIC_INFO basic{};
      const bool isFolder =
          any && GetFileInformationByHandleEx(any.get(), FileBasicInfo, &basic, sizeof basic) &&
          (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      return isFolder ? Refusal::NotAFile : Refusal::NotWritable;
    }
  }
}

Target probeTarget(const Entry& place) {
  Target target;
  target.handle = place.folder.openEntry(place.name, GENERIC_WRITE | READ_CONTROL, kShareAll,
                                         OPEN_EXISTING, FILE_NON_DIRECTORY_FILE);
  if (!target.handle) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      target.state = TargetState::Missing;
    } else {
      target.refusal = whyNotOpened(place.folder, place.name);
    }
    return target;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const auto refuse = [&target](Refusal why) {
    target.handle.reset();
    target.refusal = why;
    return std::move(target);
  };
  if (!diskFileInformation(target.handle.get(), info)) return refuse(Refusal::NotAFile);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return refuse(Refusal::NotWritable);
  if (!isEntryOf(target.handle.get(), place.folder, place.name)) {
    return refuse(Refusal::NotItsOwnName);
  }
  target.state = TargetState::Replaceable;
  target.id = fileLife(info);
  target.attributes = info.dwFileAttributes;
  const bool runnersOwn =
      info.nNumberOfLinks == 1 &&
      isRunner(sidOf(securityOf(target.handle.get(), OWNER_SECURITY_INFORMATION),
                     GetSecurityDescriptorOwner));
  target.keepsMetadata = runnersOwn || !othersMayCreateFiles(place.folder);
  return target;
}

// The new content takes the old file's place: it keeps the attributes that a
// user sets (hidden, system, archive, not indexed); a new file gets none.
void takeAttributes(HANDLE staged, DWORD attributes) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO basic{};  // zero times: leave them as they are
  basic.FileAttributes = (attributes & kKept) != 0 ? (attributes & kKept) : FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(staged, FileBasicInfo, &basic, sizeof basic);
}

// Whether two security descriptors hold the same DACL, entry for entry, and
// protect it from inheritance alike.
bool sameDacl(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const auto parts = [](const std::vector<std::uint8_t>& descriptor, PACL& dacl,
                        SECURITY_DESCRIPTOR_CONTROL& control) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(asDescriptor(descriptor), &present, &dacl, &defaulted) ||
        !GetSecurityDescriptorControl(asDescriptor(descriptor), &control, &revision)) {
      return false;
    }
    if (!present) dacl = nullptr;
    return true;
  };
  PACL first = nullptr;
  PACL second = nullptr;
  SECURITY_DESCRIPTOR_CONTROL firstControl = 0;
  SECURITY_DESCRIPTOR_CONTROL secondControl = 0;
  if (!parts(a, first, firstControl) || !parts(b, second, secondControl) ||
      ((firstControl ^ secondControl) & (SE_DACL_PRESENT | SE_DACL_PROTECTED)) != 0) {
    return false;
  }
  if (first == nullptr || second == nullptr) return first == second;
  if (first->AceCount != second->AceCount) return false;
  for (DWORD i = 0; i < first->AceCount; ++i) {
    void* x = nullptr;
    void* y = nullptr;
    if (!GetAce(first, i, &x) || !GetAce(second, i, &y)) return false;
    const WORD size = static_cast<const ACE_HEADER*>(x)->AceSize;
    if (size != static_cast<const ACE_HEADER*>(y)->AceSize || std::memcmp(x, y, size) != 0) {
      return false;
    }
  }
  return true;
}

bool sameSid(PSID a, PSID b) {
  return a == nullptr || b == nullptr ? a == b : bool(EqualSid(a, b));
}

// The old file's DACL goes to the new content, and its owner and group where
// the system lets this user set them. Each is handed over only where it
// differs from the new content's own: Wine turns a DACL that is set into
// permission bits that give the group all that the owner has, so one set
// for nothing would widen access. False when a DACL that differs cannot be
// set.
bool takeSecurity(HANDLE staged, HANDLE old) {
  constexpr SECURITY_INFORMATION kAll =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  const std::vector<std::uint8_t> wanted = securityOf(old, kAll);
  const std::vector<std::uint8_t> current = securityOf(staged, kAll);
  if (wanted.empty() || current.empty()) return false;
  const PSECURITY_DESCRIPTOR descriptor = asDescriptor(wanted);
  if (!sameDacl(wanted, current) &&
      !SetKernelObjectSecurity(staged, DACL_SECURITY_INFORMATION, descriptor)) {
    return false;
  }
  SECURITY_INFORMATION differing = 0;
  if (!sameSid(sidOf(wanted, GetSecurityDescriptorOwner),
               sidOf(current, GetSecurityDescriptorOwner))) {
    differing |= OWNER_SECURITY_INFORMATION;
  }
  if (!sameSid(sidOf(wanted, GetSecurityDescriptorGroup),
               sidOf(current, GetSecurityDescriptorGroup))) {
    differing |= GROUP_SECURITY_INFORMATION;
  }
  if (differing != 0) SetKernelObjectSecurity(staged, differing, descriptor);
  return true;
}

// The DACL that the staged copy of the file open as old is made with: old's
// entries, protected from inheritance, with execute taken from every one
// that allows, and read too unless old lets everyone read. The commit hands
// old's own DACL back wherever it differs, so this decides only who may
// open the staged file meanwhile, and under Wine its permission bits. Wine
// makes a new file's bits from this DACL, gives the group all that it
// gives the owner, and then shows no Windows program the group's bits: the
// group so gets read only where everyone has it, and no bit gets execute.
// (Wine gives the owner read and write back when the commit sets the
// attributes.)
// Nothing for a file without a DACL that can be read: it is made as a new
// file would be.
std::optional<std::vector<std::uint8_t>> stagingDacl(HANDLE old) {
  const std::vector<std::uint8_t> descriptor = securityOf(old, DACL_SECURITY_INFORMATION);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (descriptor.empty() ||
      !GetSecurityDescriptorDacl(asDescriptor(descriptor), &present, &dacl, &defaulted) ||
      !present || dacl == nullptr) {
    return std::nullopt;
  }
  GENERIC_MAPPING fileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                 FILE_ALL_ACCESS};
  const auto allowed = [&](void* ace) -> ACCESS_ALLOWED_ACE* {
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    return header->AceType == ACCESS_ALLOWED_ACE_TYPE ? static_cast<ACCESS_ALLOWED_ACE*>(ace)
                                                      : nullptr;
  };
  bool everyoneReads = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return std::nullopt;
    const ACCESS_ALLOWED_ACE* entry = allowed(ace);
    if (!entry || (entry->Header.AceFlags & INHERIT_ONLY_ACE) != 0 ||
        !IsWellKnownSid(PSID(&entry->SidStart), WinWorldSid)) {
      continue;
    }
    ACCESS_MASK mask = entry->Mask;
    MapGenericMask(&mask, &fileMapping);
    everyoneReads = everyoneReads || (mask & FILE_READ_DATA) != 0;
  }
  const ACCESS_MASK withheld = FILE_EXECUTE | (everyoneReads ? 0 : FILE_READ_DATA);
  std::vector<std::uint8_t> staged(reinterpret_cast<const std::uint8_t*>(dacl),
                                   reinterpret_cast<const std::uint8_t*>(dacl) + dacl->AclSize);
  auto* copy = reinterpret_cast<PACL>(staged.data());
  for (DWORD i = 0; i < copy->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(copy, i, &ace)) return std::nullopt;
    if (ACCESS_ALLOWED_ACE* entry = allowed(ace)) {
      MapGenericMask(&entry->Mask, &fileMapping);
      entry->Mask &= ~withheld;
    }
  }
  return staged;
}

// Writes the rename that gave an entry of folder its name to disk, where the
// system lets a folder be flushed: NTFS flushes a folder opened for writing,
// with its entries, and then its journal holds the rename. The folder is the
// one already open, opened again from its handle for writing, never looked
// up by its path. Where that is not allowed (no right to write the folder,
// another file system, Wine), the rename stays in the journal's lazy
// writeback: a power cut before that brings back the old output, whole, or
// no output for a new one, since the content itself was flushed before the
// rename.
void flushRename(const OpenFolder& folder) {
  const HANDLE handle = ReOpenFile(folder.handle(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(handle);
  CloseHandle(handle);
}

// New content for the target at place, staged in a file beside it that the
// system deletes unless the content is committed.
class ReplacementFile final : public StagedOutput {
 public:
  // staged: the staged file, the entry stagedName of place's folder, with
  // the id stagedId. replaced: the file that the target's name reached at
  // the start; nothing when it was missing. freeNameOnly: the target's name
  // may only be taken while nothing has it.
  ReplacementFile(OwnedHandle staged, std::u16string stagedName, FileId stagedId, Place place,
                  std::optional<FileLife> replaced, WebMark mark, bool freeNameOnly)
      : staged_(std::move(staged)),
        stagedName_(std::move(stagedName)),
        stagedId_(stagedId),
        place_(std::move(place)),
        replaced_(replaced),
        mark_(std::move(mark)),
        freeNameOnly_(freeNameOnly) {}
  // The pending delete removes the staged file with its handle.
  ~ReplacementFile() override = default;

  bool write(std::span<const std::uint8_t> data) override {
    if (failed_ || !staged_ || !writeAll(staged_.get(), data)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  Refusal commit() override {
    if (!staged_) return Refusal::Finished;
    // The content reaches the disk before it takes the target's name.
    Refusal why = Refusal::None;
    if (failed_) {
      why = Refusal::WriteFailed;
    } else if (!FlushFileBuffers(staged_.get())) {
      why = Refusal::FlushFailed;
    } else {
      why = takeTargetsPlace();
    }
    if (why != Refusal::None) {
      staged_.reset();  // the pending delete removes the staged file
      return why;
    }
    // The delete is cancelled only now, just before the rename. One rename
    // within the folder: the target is either the old file or the new one,
    // never a mix or missing. (ReplaceFile is not: when it fails part-way
    // the target can be gone.) A target that was missing is not replaced by
    // one that appeared since.
    const Entry staged{place_.folder, stagedName_};
    std::optional<FileId> stagedMark;  // the file that holds its mark under Wine
    const auto markStaged = [&] {
      stagedMark = writeWebMark(staged, *mark_);
      return stagedMark.has_value();
    };
    if (!setDeleteOnClose(staged_.get(), false) || (mark_ && !markStaged()) ||
        !place_.folder.moveInto(staged_.get(), place_.name, replaced_.has_value())) {
      // The pending delete removes the staged file with its handle; where it
      // cannot be set again, the file is deleted by name if still there.
      const bool deletes = setDeleteOnClose(staged_.get(), true);
      staged_.reset();
      if (!deletes) deleteIfStill(place_.folder, stagedName_, stagedId_);
      if (stagedMark) deleteIfStill(place_.folder, markName(stagedName_), *stagedMark);
      return Refusal::NotNamed;
    }
    staged_.reset();
    settleWebMark(place_, stagedId_, mark_);
    flushRename(place_.folder);
    if (stagedMark) deleteIfStill(place_.folder, markName(stagedName_), *stagedMark);
    return Refusal::None;
  }

  // The pending delete removes the staged file with its handle.
  void discard() override { staged_.reset(); }

 private:
  // The checks of the start, made again on what the target's name reaches
  // now: the new content takes its place only if it is still missing, or
  // still the same replaceable file. It then gets that file's attributes and
  // security descriptor as they are now.
  Refusal takeTargetsPlace() {
    const Target now = probeTarget(place_);
    // A mark at the target's name that is not its own (a link) is neither
    // followed nor removed, so the output could not carry the right one.
    OwnedHandle mark;
    if (openWebMark(place_, now.handle.get(), 0, mark) == MarkSlot::Foreign) {
      return Refusal::UntrustedLink;
    }
    if (!replaced_) {
      takeAttributes(staged_.get(), 0);
      if (now.state == TargetState::Missing) return Refusal::None;
      return freeNameOnly_ ? Refusal::PickedByOthers : Refusal::Changed;
    }
    if (now.state != TargetState::Replaceable || now.id != *replaced_) return Refusal::Changed;
    // A file that someone else may have put there gives the new content
    // nothing: it is made as a new file would be.
    if (!now.keepsMetadata) {
      takeAttributes(staged_.get(), 0);
      return Refusal::None;
    }
    takeAttributes(staged_.get(), now.attributes);
    return takeSecurity(staged_.get(), now.handle.get()) ? Refusal::None : Refusal::NoMetadata;
  }

  OwnedHandle staged_;
  std::u16string stagedName_;
  FileId stagedId_;
  Place place_;
  std::optional<FileLife> replaced_;
  WebMark mark_;  // the input's, for the new content
  bool freeNameOnly_;
  bool failed_ = false;  // a write failed: the content is not whole
};

// A new, empty, hidden staging file in folder whose name no other file has;
// it is marked for deletion before anything is written to it. name is its
// name there. dacl: the DACL to make it with (stagingDacl); without one it
// gets what a new file in folder gets.
OwnedHandle createStagingFile(const OpenFolder& folder, std::u16string& name,
                              const std::optional<std::vector<std::uint8_t>>& dacl) {
  static std::atomic<unsigned> counter{0};
  constexpr int kAttempts = 100;
  SECURITY_DESCRIPTOR descriptor;
  if (dacl && (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
               !SetSecurityDescriptorDacl(
                   &descriptor, TRUE,
                   reinterpret_cast<PACL>(const_cast<std::uint8_t*>(dacl->data())), FALSE) ||
               !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))) {
    return {};
  }
  // WRITE_DAC and WRITE_OWNER take over a replaced file's security
  // descriptor; not every user may change an owner.
  constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC;
  DWORD access = kAccess | WRITE_OWNER;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    wchar_t unique[64];
    std::swprintf(unique, std::size(unique), L"~flipenc-%lx-%x.tmp", GetCurrentProcessId(),
                  counter.fetch_add(1));
    name = fromWide(unique);
    OwnedHandle handle = folder.openEntry(name, access, 0, CREATE_NEW, FILE_NON_DIRECTORY_FILE,
                                          FILE_ATTRIBUTE_HIDDEN, dacl ? &descriptor : nullptr);
    if (handle) {
      if (setDeleteOnClose(handle.get(), true)) return handle;
      BY_HANDLE_FILE_INFORMATION info;
      const bool known = GetFileInformationByHandle(handle.get(), &info);
      handle.reset();
      if (known) deleteIfStill(folder, name, fileId(info));
      return {};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && access != kAccess) {
      access = kAccess;
    } else if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return {};
    }
  }
  return {};
}

// A new content for the entry of place, carrying mark; freeNameOnly: it may
// take the name only while nothing has it. Or why none.
OpenedReplacement openReplacementAt(Place place, const WebMark& mark, bool freeNameOnly) {
  const Target existing = probeTarget(place);
  if (existing.state == TargetState::Refused) return OpenedReplacement::refused(existing.refusal);
  if (freeNameOnly && existing.state != TargetState::Missing) {
    return OpenedReplacement::refused(Refusal::PickedByOthers);
  }
  // A replaced file whose DACL the new content takes gives it a staged
  // form of that DACL from the start.
  std::optional<std::vector<std::uint8_t>> dacl;
  if (existing.state == TargetState::Replaceable && existing.keepsMetadata) {
    dacl = stagingDacl(existing.handle.get());
  }
  std::u16string stagedName;
  OwnedHandle staged = createStagingFile(place.folder, stagedName, dacl);
  BY_HANDLE_FILE_INFORMATION stagedInfo;
  if (!staged || !GetFileInformationByHandle(staged.get(), &stagedInfo)) {
    return OpenedReplacement::refused(Refusal::NoStagedFile);
  }
  std::optional<FileLife> replaced;
  if (existing.state == TargetState::Replaceable) replaced = existing.id;
  return {std::make_unique<ReplacementFile>(std::move(staged), std::move(stagedName),
                                            fileId(stagedInfo), std::move(place), replaced, mark,
                                            freeNameOnly),
          Refusal::None};
}

// The entry name that leaf gives at the end of a path, as the system reads
// it there (trailing dots and spaces dropped). Nothing for a leaf that names
// no entry of a folder: empty, "." or "..", with a separator or a zero, not
// WTF-8, a device.
std::optional<std::u16string> entryName(const std::string& leaf) {
  if (leaf.empty() || leaf.find_first_of("/\\") != std::string::npos) return std::nullopt;
  const std::optional<std::u16string> text = utf16FromWtf8(leaf);
  if (!text || text->find(u'\0') != std::u16string::npos) return std::nullopt;
  // Made full beside a root folder, which the system does by the text alone.
  const std::wstring root = L"C:\\";
  const std::wstring probe = root + toWide(*text);
  std::wstring full(probe.size() + 1, L'\0');
  const DWORD length = GetFullPathNameW(probe.c_str(), DWORD(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) return std::nullopt;
  full.resize(length);
  if (!full.starts_with(root) || full.size() == root.size() ||
      full.find(L'\\', root.size()) != std::wstring::npos) {
    return std::nullopt;
  }
  return fromWide(full.substr(root.size()));
}

// An input: the file open for reading, in the folder where its name was
// found, which its outputs are made in.
class DiskInput final : public InputFile {
 public:
  // id: the file's; writtenByOthers: someone other than the runner could
  // have written it (othersCouldHaveWritten).
  DiskInput(OwnedHandle handle, Place place, FileId id, WebMark mark, bool writtenByOthers)
      : handle_(std::move(handle)),
        place_(std::move(place)),
        id_(id),
        mark_(std::move(mark)),
        writtenByOthers_(writtenByOthers) {}

  std::int64_t read(std::span<std::uint8_t> buffer) override {
    return readAll(handle_.get(), buffer);
  }

  // The output carries the input's mark of the web; the permission bits
  // are POSIX's. A name that the input's content chose, where others could
  // have written that content, takes only a free name.
  OpenedReplacement openReplacementBeside(const std::string& leaf, NameChosenBy chosenBy) override {
    std::optional<std::u16string> name = entryName(leaf);
    if (!name) return OpenedReplacement::refused(Refusal::UnusableName);
    if (reachesInput(*name)) return OpenedReplacement::refused(Refusal::OpenInput);
    std::optional<OpenFolder> folder = place_.folder.duplicate();
    if (!folder) return OpenedReplacement::refused(Refusal::NoFolder);
    return openReplacementAt(Place{std::move(*folder), std::move(*name)}, mark_,
                             chosenBy == NameChosenBy::InputContent && writtenByOthers_);
  }

 private:
  // Whether the entry name of the input's folder reaches the input: the same
  // name in another case, a hard link, a link to it.
  bool reachesInput(std::u16string_view name) const {
    const OwnedHandle there =
        place_.folder.openEntry(name, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0);
    BY_HANDLE_FILE_INFORMATION info;
    return there && GetFileInformationByHandle(there.get(), &info) && fileId(info) == id_;
  }

  OwnedHandle handle_;
  Place place_;
  FileId id_;
  WebMark mark_;  // what its outputs carry
  bool writtenByOthers_;
};

class Win32FileSystem final : public FileSystem {
 public:
  // An input with a mark of the web that cannot be read is not opened: its
  // output would lose the mark.
  OpenedInput openInput(const std::string& name) override {
    const std::optional<ExtendedPath> path = systemPath(name);
    if (!path) return OpenedInput::refused(Refusal::UnusableName);
    Refusal why = Refusal::None;
    std::optional<Place> place = placeOf(*path, why);
    if (!place) return OpenedInput::refused(why);
    OwnedHandle handle = openInputEntry(*place, why);
    if (!handle) return OpenedInput::refused(why);
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER size;
    if (!diskFileInformation(handle.get(), info) || !GetFileSizeEx(handle.get(), &size)) {
      return OpenedInput::refused(Refusal::NotAFile);
    }
    WebMark mark;
    if (!readOpenFilesWebMark(handle.get(), *place, mark)) {
      return OpenedInput::refused(Refusal::NotReadable);
    }
    const bool writtenByOthers = othersCouldHaveWritten(handle.get(), place->folder);
    WebMark forOutputs = mark;
    return {std::make_unique<DiskInput>(std::move(handle), std::move(*place), fileId(info),
                                        std::move(forOutputs), writtenByOthers),
            size.QuadPart,
            {.permissions = kNewFilePermissions, .webMark = std::move(mark)},
            Refusal::None};
  }

  // The rules see the file's own name alone, which also decides the units:
  // one that the ANSI code page holds exactly, and that the rules cut only
  // between characters, keeps the byte rules on its ANSI bytes, as the byte
  // functions saw it; any other is counted in characters. The folders above
  // take no part, so one file gives one result in its own folder however its
  // path is written, and however short its name.
  RuleName ruleName(const std::string& name) override {
    const std::size_t ownStart = windowsFolderLength(name);
    std::string folder = name.substr(0, ownStart);
    std::string ownName = name.substr(ownStart);
    const std::optional<std::u16string> own = utf16FromWtf8(ownName);
    std::optional<AnsiName> ownAnsi = own ? exactAnsiName(*own) : std::nullopt;
    if (!ownAnsi || !cutsBetweenCharacters(ownAnsi->characterSizes)) {
      return RuleName::inCodePoints(std::move(ownName), std::move(folder));
    }
    if (ownAnsi->bytes == ownName) return RuleName::inBytes(std::move(ownName), std::move(folder));
    return RuleName::inCodePage(std::move(ownAnsi->bytes), std::move(folder), std::move(ownName),
                                std::move(ownAnsi->characterSizes));
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static Win32FileSystem fileSystem;
  return fileSystem;
}

}  // namespace flipenc
