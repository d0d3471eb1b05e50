// Files on Windows, through the wide (W) functions only: the byte functions
// would turn a character that the ANSI code page lacks into a look-alike and
// reach another file. Names arrive as WTF-8 (windows_names.h) and go to the
// system as ExtendedPaths, full and extended-length, with "/" turned into "\".
//
// An existing output is replaced only when the name reaches it as its own
// long name (never through a short 8.3 name), and only if it is still the
// file found at the start. It keeps its attributes and security descriptor
// when it is the runner's own file with one link, or when no one else may
// create files in its folder; otherwise the new content is made as a new
// file would be. An output carries its input's mark of the web and no other,
// and a mark is never reached through a link.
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

#include "files/windows_names.h"
#include "transcode/file_system.h"
#include "transcode/names.h"

namespace flipenc {

namespace {

// ReadFile and WriteFile move at most a DWORD's worth per call.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Owns a Win32 handle; closes it when dropped.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Closes now and says whether the system accepted the close.
  bool reset() {
    const bool closed = handle_ == nullptr || CloseHandle(handle_);
    handle_ = nullptr;
    return closed;
  }

 private:
  HANDLE handle_ = nullptr;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring toWide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

std::u16string fromWide(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}

// A path as the W functions take it. Paths reach them only through this, so
// every one is full and extended-length.
std::wstring wide(const ExtendedPath& path) {
  return toWide(path.text());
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

OwnedHandle openExisting(const ExtendedPath& path, DWORD access, DWORD flags) {
  return OwnedHandle(
      CreateFileW(wide(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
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

// Fills info for a disk file that is not a folder; false for anything else
// (console, pipe, device), which could block or has no size.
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

// While set, the system removes the file when its last handle closes, so a
// run that is ended early (Ctrl+C, a closed console, a killed process)
// leaves no staged file behind.
bool setDeleteOnClose(HANDLE handle, bool deleteFile) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleteFile ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// Where a name leads: one file, as long as it is not replaced.
struct FileId {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;

  bool operator==(const FileId&) const = default;
};

FileId fileId(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// One file across its life, for a file that another process may delete and
// make anew meanwhile: the file system hands its index to a new file once
// it is gone (Wine's is the inode number, which ext4 reuses at once), so the
// time the file was made tells them apart. (Wine gives the last write as
// that time: there a file written to meanwhile differs too.)
struct FileLife {
  FileId id;
  DWORD createdHigh = 0;
  DWORD createdLow = 0;

  bool operator==(const FileLife&) const = default;
};

FileLife fileLife(const BY_HANDLE_FILE_INFORMATION& info) {
  return {fileId(info), info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime};
}

// The full path that the system gives for the file open as handle, links
// resolved (under Wine, a link's handle has its target's path). Nothing when
// the system gives none.
std::optional<std::wstring> finalPath(HANDLE handle) {
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return std::nullopt;
    if (length < final.size()) {
      final.resize(length);
      return final;
    }
    final.resize(length);
  }
}

// The same as a path: the file's own long name, the name of a link's target,
// the long name for a short 8.3 one.
std::optional<ExtendedPath> finalExtendedPath(HANDLE handle) {
  const std::optional<std::wstring> final = finalPath(handle);
  if (!final) return std::nullopt;
  return ExtendedPath::fromFull(fromWide(*final));
}

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether the file open as handle has name as its own, long name (in any
// case): not as a short 8.3 name, nor as a link to a file of another name.
bool hasOwnName(HANDLE handle, std::u16string_view name) {
  const std::optional<std::wstring> final = finalPath(handle);
  if (!final) return false;
  return equalIgnoringCase(std::wstring_view(*final).substr(final->rfind(L'\\') + 1), toWide(name));
}

// A file's mark of the web: the bytes of its Zone.Identifier stream, which
// SmartScreen and Office's Protected View read to know that it came from
// elsewhere. Nothing for a file without one.
using WebMark = decltype(Inheritance::webMark);

constexpr std::u16string_view kWebMarkStream = u"Zone.Identifier";
// Far above any real mark; a stream larger than this is not read.
constexpr LONGLONG kMaxWebMark = LONGLONG{1} << 20;

// Under Wine a stream is a file of its own beside its file, and anyone who
// may write the folder can put a link, or another name of some other file,
// at that name. So a mark is read or deleted only through a handle that is
// the file's own mark: on Windows its stream, which is part of the file
// (the same index); under Wine a regular file with one link whose path,
// links resolved, is the file's own path with ":Zone.Identifier". A mark is
// written only as a new file, which never goes through a link.
enum class MarkSlot { Empty, Own, Foreign };

// The path that the mark of the file at path has when it is the file's own;
// file is the file open at path, null when there is none.
std::optional<std::wstring> ownMarkPath(const ExtendedPath& path, HANDLE file) {
  const std::wstring stream = L":" + toWide(kWebMarkStream);
  if (file) {
    const std::optional<std::wstring> final = finalPath(file);
    return final ? std::optional(*final + stream) : std::nullopt;
  }
  const std::optional<ExtendedPath> folder = path.folder();
  const OwnedHandle handle =
      folder ? openExisting(*folder, 0, FILE_FLAG_BACKUP_SEMANTICS) : OwnedHandle();
  std::optional<std::wstring> final = handle ? finalPath(handle.get()) : std::nullopt;
  if (!final) return std::nullopt;
  if (!final->ends_with(L'\\')) *final += L'\\';
  return *final + toWide(path.ownName()) + stream;
}

// Opens the mark of the file at path for access and tells what is there;
// file is the file open at path, null when there is none.
MarkSlot openWebMark(const ExtendedPath& path, HANDLE file, DWORD access, OwnedHandle& mark) {
  mark = openExisting(path.stream(kWebMarkStream), access | FILE_READ_ATTRIBUTES, 0);
  if (!mark) {
    const DWORD error = GetLastError();
    // No such stream, or a file system without streams (FAT).
    const bool none = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                      error == ERROR_INVALID_NAME;
    return none ? MarkSlot::Empty : MarkSlot::Foreign;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!diskFileInformation(mark.get(), info) || info.nNumberOfLinks != 1 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return MarkSlot::Foreign;
  }
  BY_HANDLE_FILE_INFORMATION fileInfo;
  if (file && GetFileInformationByHandle(file, &fileInfo) && fileId(fileInfo) == fileId(info)) {
    return MarkSlot::Own;
  }
  const std::optional<std::wstring> own = ownMarkPath(path, file);
  const std::optional<std::wstring> final = finalPath(mark.get());
  return own && final && equalIgnoringCase(*final, *own) ? MarkSlot::Own : MarkSlot::Foreign;
}

// False when the file at path, open as file, has a mark that is not its own
// or cannot be read whole.
bool readWebMark(const ExtendedPath& path, HANDLE file, WebMark& mark) {
  mark.reset();
  OwnedHandle stream;
  const MarkSlot slot = openWebMark(path, file, GENERIC_READ, stream);
  if (slot != MarkSlot::Own) return slot == MarkSlot::Empty;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(stream.get(), &size) || size.QuadPart > kMaxWebMark) return false;
  std::string bytes(std::size_t(size.QuadPart), '\0');
  std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (readAll(stream.get(), buffer) != size.QuadPart) return false;
  mark = std::move(bytes);
  return true;
}

// Writes a new mark and tells which file holds it; fails where the file has
// one, or where anything else (a link) is at its name.
std::optional<FileId> writeWebMark(const ExtendedPath& file, const std::string& mark) {
  OwnedHandle stream(CreateFileW(wide(file.stream(kWebMarkStream)).c_str(),
                                 GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(mark.data()),
                                      mark.size());
  BY_HANDLE_FILE_INFORMATION info;
  if (!stream || !writeAll(stream.get(), bytes) ||
      !GetFileInformationByHandle(stream.get(), &info) || !stream.reset()) {
    return std::nullopt;
  }
  return fileId(info);
}

// Deletes the file at path if it is still the file id with its one link: a
// link or another file put at the name meanwhile is left alone. (Under Wine
// a delete through a link removes the link's target.)
void deleteIfStill(const ExtendedPath& path, FileId id) {
  OwnedHandle handle = openExisting(path, DELETE | FILE_READ_ATTRIBUTES, 0);
  BY_HANDLE_FILE_INFORMATION info;
  if (handle && diskFileInformation(handle.get(), info) && info.nNumberOfLinks == 1 &&
      fileId(info) == id) {
    setDeleteOnClose(handle.get(), true);
  }
}

// Gives the file committed at path exactly mark, or no mark. A rename
// carries a file's streams, except under Wine, which keeps a stream as a
// file beside its file. A mark that is not the file's own is left as it is,
// and so is the mark of another file that took the name meanwhile.
void settleWebMark(const ExtendedPath& path, FileId committed, const WebMark& mark) {
  const OwnedHandle file = openExisting(path, FILE_READ_ATTRIBUTES, 0);
  BY_HANDLE_FILE_INFORMATION info;
  if (!file || !GetFileInformationByHandle(file.get(), &info) || fileId(info) != committed) return;
  WebMark now;
  if (readWebMark(path, file.get(), now) && now == mark) return;
  OwnedHandle old;
  if (openWebMark(path, file.get(), DELETE, old) == MarkSlot::Own) {
    setDeleteOnClose(old.get(), true);
    old.reset();
  }
  if (mark) writeWebMark(path, *mark);
}

// A new content for name, beside input (which it may not reach), carrying
// mark; or why none.
OpenedReplacement openReplacementAt(const std::string& name, const std::string& input,
                                    const WebMark& mark);

class DiskInput final : public InputFile {
 public:
  DiskInput(OwnedHandle handle, std::string name, WebMark mark)
      : handle_(std::move(handle)), name_(std::move(name)), mark_(std::move(mark)) {}

  std::int64_t read(std::span<std::uint8_t> buffer) override {
    return readAll(handle_.get(), buffer);
  }

  OpenedReplacement openReplacementBeside(const std::string& leaf, NameChosenBy) override {
    if (leaf.empty() || leaf.find_first_of("/\\") != std::string::npos) {
      return OpenedReplacement::refused(Refusal::UnusableName);
    }
    return openReplacementAt(name_.substr(0, windowsFolderLength(name_)) + leaf, name_, mark_);
  }

 private:
  OwnedHandle handle_;
  std::string name_;  // as typed
  WebMark mark_;      // what its outputs carry
};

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

// Whether someone other than the runner may create files in folder: it
// belongs to another, or its DACL lets another SID add a file or change the
// DACL or owner. A folder without a DACL lets anyone; one whose security
// cannot be read counts as shared.
bool othersMayCreateFiles(const ExtendedPath& folder) {
  const OwnedHandle handle = openExisting(folder, READ_CONTROL, FILE_FLAG_BACKUP_SEMANTICS);
  const std::vector<std::uint8_t> descriptor =
      handle ? securityOf(handle.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)
             : std::vector<std::uint8_t>();
  const PSID owner = sidOf(descriptor, GetSecurityDescriptorOwner);
  if (owner == nullptr || !isRunnerOrSystem(owner)) return true;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(asDescriptor(descriptor), &present, &dacl, &defaulted) ||
      !present || dacl == nullptr) {
    return true;
  }
  constexpr ACCESS_MASK kCreates =
      FILE_ADD_FILE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // An entry that only passes to what the folder holds is not the folder's.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    // The callback entry begins as the plain one does.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kCreates) != 0 && !isRunnerOrSystem(PSID(&allowed->SidStart))) {
      return true;
    }
  }
  return false;
}

// Wine keeps a stream as a file "NAME:STREAM" beside one name of its file,
// so a file with hard links may have its mark beside another of its names:
// read here from the first such name in the folder of final that is the
// file id. False when a mark found cannot be read whole.
bool readWebMarkBesideAnotherName(const ExtendedPath& final, const FileId& id, WebMark& mark) {
  const std::optional<ExtendedPath> folder = final.folder();
  if (!folder) return true;
  const std::u16string suffix = u":" + std::u16string(kWebMarkStream);
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW(wide(folder->child(u"*")).c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return true;
  bool read = true;
  do {
    const std::u16string name = fromWide(entry.cFileName);
    if (name.size() <= suffix.size() ||
        CompareStringOrdinal(entry.cFileName + (name.size() - suffix.size()), int(suffix.size()),
                             toWide(suffix).c_str(), int(suffix.size()), TRUE) != CSTR_EQUAL) {
      continue;
    }
    const ExtendedPath other =
        folder->child(std::u16string_view(name).substr(0, name.size() - suffix.size()));
    const OwnedHandle handle = openExisting(other, 0, FILE_FLAG_BACKUP_SEMANTICS);
    BY_HANDLE_FILE_INFORMATION info;
    if (handle && GetFileInformationByHandle(handle.get(), &info) && fileId(info) == id) {
      read = readWebMark(other, handle.get(), mark);
    }
  } while (read && !mark && FindNextFileW(find, &entry));
  FindClose(find);
  return read;
}

// The mark of the file open as handle, whatever name reached it: the one of
// its own long name, so that a short 8.3 name, a symbolic link and a hard
// link all carry it. The name it was opened by stands in where the system
// gives no such path (a volume without a drive letter). False when the mark
// cannot be read whole.
bool readOpenFilesWebMark(HANDLE handle, const ExtendedPath& openedBy,
                          const BY_HANDLE_FILE_INFORMATION& info, WebMark& mark) {
  const ExtendedPath own = finalExtendedPath(handle).value_or(openedBy);
  if (!readWebMark(own, handle, mark)) return false;
  if (mark || info.nNumberOfLinks < 2) return true;
  return readWebMarkBesideAnotherName(own, fileId(info), mark);
}

// How an existing target can be replaced. Missing: nothing there; the staged
// file takes the name only if it is still free. Replaceable: a writable disk
// file that bears the name as its own. Refused: anything else (read-only, a
// folder, a device, in use without sharing, a file that the name reaches only
// as its short name or another alias).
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

Target probeTarget(const ExtendedPath& path) {
  Target target;
  target.handle = openExisting(path, GENERIC_WRITE | READ_CONTROL, 0);
  if (!target.handle) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
        target.state = TargetState::Missing;
        break;
      case ERROR_PATH_NOT_FOUND:
        target.refusal = Refusal::NoFolder;
        break;
      case ERROR_SHARING_VIOLATION:
        target.refusal = Refusal::InUse;
        break;
      case ERROR_INVALID_NAME:
        target.refusal = Refusal::UnusableName;
        break;
      default: {  // a folder, read-only, no access
        const DWORD attributes = GetFileAttributesW(wide(path).c_str());
        const bool folder =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        target.refusal = folder ? Refusal::NotAFile : Refusal::NotWritable;
        break;
      }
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
  if (!hasOwnName(target.handle.get(), path.ownName())) return refuse(Refusal::NotItsOwnName);
  target.state = TargetState::Replaceable;
  target.id = fileLife(info);
  target.attributes = info.dwFileAttributes;
  const bool runnersOwn =
      info.nNumberOfLinks == 1 &&
      isRunner(sidOf(securityOf(target.handle.get(), OWNER_SECURITY_INFORMATION),
                     GetSecurityDescriptorOwner));
  const std::optional<ExtendedPath> folder = path.folder();
  target.keepsMetadata = runnersOwn || (folder && !othersMayCreateFiles(*folder));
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

// Gives the file open as handle the name path, replacing a file there only
// when replace is set. The rename goes through the handle, never through the
// staged name, so a link put at that name meanwhile is not what moves.
bool renameOpenFile(HANDLE handle, const ExtendedPath& path, bool replace) {
  const std::wstring name = wide(path);
  const std::size_t nameBytes = name.size() * sizeof(wchar_t);
  // FILE_RENAME_INFO ends in the name, which is the caller's to size; the
  // words keep it aligned.
  std::vector<std::uint64_t> buffer(
      (offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t) + 7) / 8);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = DWORD(nameBytes);
  std::memcpy(info->FileName, name.c_str(), nameBytes + sizeof(wchar_t));
  return SetFileInformationByHandle(handle, FileRenameInfo, info,
                                    DWORD(buffer.size() * sizeof(std::uint64_t)));
}

// Writes the rename that gave target its name to disk, where the system lets
// a folder be flushed: NTFS flushes a folder opened for writing, with its
// entries, and then its journal holds the rename. Where the folder cannot
// be opened so (no right to write it, another file system, Wine), the
// rename stays in the journal's lazy writeback: a power cut before that
// brings back the old output, whole, or no output for a new one, since the
// content itself was flushed before the rename.
void flushRename(const ExtendedPath& target) {
  const std::optional<ExtendedPath> folder = target.folder();
  if (!folder) return;
  const OwnedHandle handle = openExisting(*folder, GENERIC_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle) FlushFileBuffers(handle.get());
}

// New content for target, staged in a file beside it that the system deletes
// unless the content is committed.
class ReplacementFile final : public StagedOutput {
 public:
  // replaced: the file that target named at the start; nothing when it was
  // missing.
  // stagedId: the staged file's.
  ReplacementFile(OwnedHandle staged, ExtendedPath stagedPath, FileId stagedId, ExtendedPath target,
                  std::optional<FileLife> replaced, WebMark mark)
      : staged_(std::move(staged)),
        stagedPath_(std::move(stagedPath)),
        stagedId_(stagedId),
        target_(std::move(target)),
        replaced_(replaced),
        mark_(std::move(mark)) {}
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
    } else if (!takeTargetsPlace()) {
      why = Refusal::Changed;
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
    std::optional<FileId> stagedMark;  // the file that holds its mark under Wine
    const auto markStaged = [&] {
      stagedMark = writeWebMark(stagedPath_, *mark_);
      return stagedMark.has_value();
    };
    if (!setDeleteOnClose(staged_.get(), false) || (mark_ && !markStaged()) ||
        !renameOpenFile(staged_.get(), target_, replaced_.has_value())) {
      // The pending delete removes the staged file with its handle; where it
      // cannot be set again, the file is deleted by name if still there.
      const bool deletes = setDeleteOnClose(staged_.get(), true);
      staged_.reset();
      if (!deletes) deleteIfStill(stagedPath_, stagedId_);
      if (stagedMark) deleteIfStill(stagedPath_.stream(kWebMarkStream), *stagedMark);
      return Refusal::NotNamed;
    }
    staged_.reset();
    settleWebMark(target_, stagedId_, mark_);
    flushRename(target_);
    if (stagedMark) deleteIfStill(stagedPath_.stream(kWebMarkStream), *stagedMark);
    return Refusal::None;
  }

  // The pending delete removes the staged file with its handle.
  void discard() override { staged_.reset(); }

 private:
  // The checks of the start, made again on what the target's name reaches
  // now: the new content takes its place only if it is still missing, or
  // still the same replaceable file. It then gets that file's attributes and
  // security descriptor as they are now.
  bool takeTargetsPlace() {
    const Target now = probeTarget(target_);
    // A mark at the target's name that is not its own (a link) is neither
    // followed nor removed, so the output could not carry the right one.
    OwnedHandle mark;
    if (openWebMark(target_, now.handle.get(), 0, mark) == MarkSlot::Foreign) return false;
    if (!replaced_) {
      takeAttributes(staged_.get(), 0);
      return now.state == TargetState::Missing;
    }
    if (now.state != TargetState::Replaceable || now.id != *replaced_) return false;
    // A file that someone else may have put there gives the new content
    // nothing: it is made as a new file would be.
    if (!now.keepsMetadata) {
      takeAttributes(staged_.get(), 0);
      return true;
    }
    takeAttributes(staged_.get(), now.attributes);
    return takeSecurity(staged_.get(), now.handle.get());
  }

  OwnedHandle staged_;
  ExtendedPath stagedPath_;
  FileId stagedId_;
  ExtendedPath target_;
  std::optional<FileLife> replaced_;
  WebMark mark_;         // the input's, for the new content
  bool failed_ = false;  // a write failed: the content is not whole
};

// A new, empty, hidden staging file in folder whose name no other file has;
// it is marked for deletion before anything is written to it. path is its
// path. dacl: the DACL to make it with (stagingDacl); without one it gets
// what a new file in folder gets.
OwnedHandle createStagingFile(const ExtendedPath& folder, std::optional<ExtendedPath>& path,
                              const std::optional<std::vector<std::uint8_t>>& dacl) {
  static std::atomic<unsigned> counter{0};
  constexpr int kAttempts = 100;
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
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
    path = folder.child(fromWide(unique));
    OwnedHandle handle(CreateFileW(wide(*path).c_str(), access, 0, dacl ? &attributes : nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (handle) {
      if (setDeleteOnClose(handle.get(), true)) return handle;
      BY_HANDLE_FILE_INFORMATION info;
      const bool known = GetFileInformationByHandle(handle.get(), &info);
      handle.reset();
      if (known) deleteIfStill(*path, fileId(info));
      return {};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && access != kAccess) {
      access = kAccess;
    } else if (error != ERROR_FILE_EXISTS) {
      return {};
    }
  }
  return {};
}

// The file's identity; a symbolic link is followed to its target. Folders
// open too (backup semantics), so two names of one folder match as well.
bool identify(const std::string& name, BY_HANDLE_FILE_INFORMATION& info) {
  const std::optional<ExtendedPath> path = systemPath(name);
  if (!path) return false;
  OwnedHandle handle = openExisting(*path, 0, FILE_FLAG_BACKUP_SEMANTICS);
  return handle && GetFileInformationByHandle(handle.get(), &info);
}

// Whether both names reach one existing file (hard or symbolic links,
// names that differ only in case).
bool sameFile(const std::string& first, const std::string& second) {
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  return identify(first, a) && identify(second, b) && fileId(a) == fileId(b);
}

// The output carries the input's mark of the web; the permission bits are
// POSIX's.
OpenedReplacement openReplacementAt(const std::string& name, const std::string& input,
                                    const WebMark& mark) {
  if (sameFile(input, name)) return OpenedReplacement::refused(Refusal::OpenInput);
  const std::optional<ExtendedPath> target = systemPath(name);
  if (!target) return OpenedReplacement::refused(Refusal::UnusableName);
  const std::optional<ExtendedPath> folder = target->folder();
  // A path that ends in "\" names a folder.
  if (!folder) return OpenedReplacement::refused(Refusal::NotAFile);
  const Target existing = probeTarget(*target);
  if (existing.state == TargetState::Refused) return OpenedReplacement::refused(existing.refusal);
  // A replaced file whose DACL the new content takes gives it a staged
  // form of that DACL from the start.
  std::optional<std::vector<std::uint8_t>> dacl;
  if (existing.state == TargetState::Replaceable && existing.keepsMetadata) {
    dacl = stagingDacl(existing.handle.get());
  }
  std::optional<ExtendedPath> stagedPath;
  OwnedHandle staged = createStagingFile(*folder, stagedPath, dacl);
  BY_HANDLE_FILE_INFORMATION stagedInfo;
  if (!staged || !GetFileInformationByHandle(staged.get(), &stagedInfo)) {
    return OpenedReplacement::refused(Refusal::NoStagedFile);
  }
  std::optional<FileLife> replaced;
  if (existing.state == TargetState::Replaceable) replaced = existing.id;
  return {std::make_unique<ReplacementFile>(std::move(staged), std::move(*stagedPath),
                                            fileId(stagedInfo), *target, replaced, mark),
          Refusal::None};
}

class Win32FileSystem final : public FileSystem {
 public:
  // An input with a mark of the web that cannot be read is not opened: its
  // output would lose the mark.
  OpenedInput openInput(const std::string& name) override {
    const std::optional<ExtendedPath> path = systemPath(name);
    if (!path) return OpenedInput::refused(Refusal::UnusableName);
    OwnedHandle handle = openExisting(*path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    if (!handle) return OpenedInput::refused(Refusal::Missing);
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER size;
    WebMark mark;
    if (!diskFileInformation(handle.get(), info) || !GetFileSizeEx(handle.get(), &size)) {
      return OpenedInput::refused(Refusal::NotAFile);
    }
    if (!readOpenFilesWebMark(handle.get(), *path, info, mark)) {
      return OpenedInput::refused(Refusal::NotReadable);
    }
    WebMark forOutputs = mark;
    return {std::make_unique<DiskInput>(std::move(handle), name, std::move(forOutputs)),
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
