// Files on Windows, through the wide (W) functions only: the byte functions
// would turn a character that the ANSI code page lacks into a look-alike and
// reach another file. Names arrive as WTF-8 (windows_names.h) and go to the
// system as full, extended-length paths, with "/" turned into "\".
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <iterator>
#include <optional>
#include <utility>

#include "transcoder/file_system.h"
#include "transcoder/names.h"
#include "transcoder/windows_names.h"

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

// The path the system is given for a name: "/" turned into "\", made full as
// the system would make it (current folder, "." and "..", trailing dots and
// spaces), then extended-length so that no length limit applies. Nothing for
// a name that reaches no file (not WTF-8, a zero character, empty).
std::optional<std::wstring> systemPath(const std::string& name) {
  std::optional<std::u16string> wide = utf16FromWtf8(name);
  if (!wide || wide->empty() || wide->find(u'\0') != std::u16string::npos) return std::nullopt;
  std::replace(wide->begin(), wide->end(), u'/', u'\\');
  if (wide->starts_with(u"\\\\?\\")) return toWide(*wide);
  const std::wstring relative = toWide(*wide);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(relative.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (length == 0) return std::nullopt;
    if (length < full.size()) {
      full.resize(length);
      return toWide(extendedLengthPath(fromWide(full)));
    }
    full.resize(length);
  }
}

OwnedHandle openExisting(const std::wstring& path, DWORD access, DWORD flags) {
  return OwnedHandle(
      CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

OwnedHandle openExisting(const std::string& name, DWORD access, DWORD flags) {
  const std::optional<std::wstring> path = systemPath(name);
  return path ? openExisting(*path, access, flags) : OwnedHandle();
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

// The name's bytes in the ANSI code page, when they give back exactly the
// same name: no character is missing or replaced by a look-alike.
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

// A disk file that is not a folder: anything else (console, pipe, device)
// could block or has no size.
bool isRegularDiskFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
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

class DiskInput final : public InputFile {
 public:
  explicit DiskInput(OwnedHandle handle) : handle_(std::move(handle)) {}

  std::int64_t read(std::span<std::uint8_t> buffer) override {
    return readAll(handle_.get(), buffer);
  }

 private:
  OwnedHandle handle_;
};

// New content for target, staged in a file beside it that the system deletes
// unless the content is committed.
class ReplacementFile final : public StagedOutput {
 public:
  ReplacementFile(OwnedHandle staged, std::wstring stagedName, std::wstring target)
      : staged_(std::move(staged)),
        stagedName_(std::move(stagedName)),
        target_(std::move(target)) {}
  // The pending delete removes the staged file with its handle.
  ~ReplacementFile() override = default;

  bool write(std::span<const std::uint8_t> data) override {
    if (failed_ || !staged_ || !writeAll(staged_.get(), data)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  bool commit() override {
    if (!staged_) return false;
    if (failed_) {
      staged_.reset();  // the pending delete removes the staged file
      return false;
    }
    // The content reaches the disk before it takes the target's name, and
    // the delete is cancelled only after that, just before the move.
    if (!FlushFileBuffers(staged_.get()) || !setDeleteOnClose(staged_.get(), false)) {
      staged_.reset();
      return false;
    }
    if (!staged_.reset()) {
      DeleteFileW(stagedName_.c_str());
      return false;
    }
    // One rename within the folder: the target is either the old file or the
    // new one, never a mix or missing. (ReplaceFile is not: when it fails
    // part-way the target can be gone.)
    if (!MoveFileExW(stagedName_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DeleteFileW(stagedName_.c_str());
      return false;
    }
    return true;
  }

 private:
  OwnedHandle staged_;
  std::wstring stagedName_;
  std::wstring target_;
  bool failed_ = false;  // a write failed: the content is not whole
};

// How an existing target can be replaced. Missing: nothing to keep, the
// staged file is moved there. Replaceable: a writable disk file. Refused:
// anything else (read-only, a folder, a device, in use without sharing).
enum class TargetState { Missing, Replaceable, Refused };

struct Target {
  TargetState state = TargetState::Refused;
  DWORD attributes = 0;  // of a Replaceable target
};

Target probeTarget(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return {};
  }
  OwnedHandle handle = openExisting(path, GENERIC_WRITE, 0);
  if (!handle) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return {TargetState::Missing};
    return {};
  }
  if (!isRegularDiskFile(handle.get())) return {};
  return {TargetState::Replaceable, attributes};
}

// The new content takes the old file's place: it keeps the attributes that a
// user sets (hidden, system, archive, not indexed).
void takeAttributes(HANDLE staged, DWORD attributes) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO basic{};  // zero times: leave them as they are
  basic.FileAttributes = (attributes & kKept) != 0 ? (attributes & kKept) : FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(staged, FileBasicInfo, &basic, sizeof basic);
}

// A new, empty staging file in folder whose name no other file has; it is
// marked for deletion before anything is written to it.
OwnedHandle createStagingFile(const std::wstring& folder, std::wstring& name) {
  static std::atomic<unsigned> counter{0};
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    wchar_t unique[64];
    std::swprintf(unique, std::size(unique), L"~flipenc-%lx-%x.tmp", GetCurrentProcessId(),
                  counter.fetch_add(1));
    name = folder + unique;
    OwnedHandle handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle) {
      if (setDeleteOnClose(handle.get(), true)) return handle;
      handle.reset();
      DeleteFileW(name.c_str());
      return {};
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return {};
  }
  return {};
}

class Win32FileSystem final : public FileSystem {
 public:
  OpenedInput openInput(const std::string& name) override {
    OwnedHandle handle = openExisting(name, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    LARGE_INTEGER size;
    if (!handle || !isRegularDiskFile(handle.get()) || !GetFileSizeEx(handle.get(), &size)) {
      return {};
    }
    return {std::make_unique<DiskInput>(std::move(handle)), size.QuadPart};
  }

  std::unique_ptr<StagedOutput> openReplacement(const std::string& name, Permissions) override {
    const std::optional<std::wstring> target = systemPath(name);
    if (!target) return nullptr;
    const Target existing = probeTarget(*target);
    const std::optional<std::u16string> folder = folderOfPath(fromWide(*target));
    if (existing.state == TargetState::Refused || !folder) return nullptr;
    std::wstring stagedName;
    OwnedHandle staged = createStagingFile(toWide(*folder), stagedName);
    if (!staged) return nullptr;
    if (existing.state == TargetState::Replaceable) {
      takeAttributes(staged.get(), existing.attributes);
    }
    return std::make_unique<ReplacementFile>(std::move(staged), std::move(stagedName), *target);
  }

  bool sameFile(const std::string& first, const std::string& second) override {
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    return identify(first, a) && identify(second, b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  }

  // A name that the ANSI code page holds exactly keeps the byte rules on its
  // ANSI bytes, as the byte functions saw it; any other name is counted in
  // characters.
  RuleName ruleName(const std::string& name) override {
    if (const std::optional<std::u16string> wide = utf16FromWtf8(name)) {
      if (std::optional<std::string> bytes = exactAnsiBytes(toWide(*wide))) {
        return {std::move(*bytes), NameUnits::Bytes};
      }
    }
    return {name, NameUnits::CodePoints};
  }

  std::string systemName(const RuleName& name) override {
    if (name.units == NameUnits::CodePoints) return name.text;
    return wtf8FromUtf16(fromWide(ansiToWide(name.text)));
  }

 private:
  // The file's identity; a symbolic link is followed to its target. Folders
  // open too (backup semantics), so two names of one folder match as well.
  static bool identify(const std::string& name, BY_HANDLE_FILE_INFORMATION& info) {
    OwnedHandle handle = openExisting(name, 0, FILE_FLAG_BACKUP_SEMANTICS);
    return handle && GetFileInformationByHandle(handle.get(), &info);
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static Win32FileSystem fileSystem;
  return fileSystem;
}

}  // namespace flipenc
