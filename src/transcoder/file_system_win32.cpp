// Files on Windows, through the byte (ANSI) functions: names are bytes and go
// to the system as they are, with "/" turned into "\".
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "transcoder/file_system.h"
#include "transcoder/names.h"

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

OwnedHandle openExisting(const std::string& name, DWORD access, DWORD flags) {
  return OwnedHandle(CreateFileA(windowsPath(name).c_str(), access, kShareAll, nullptr,
                                 OPEN_EXISTING, flags, nullptr));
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

class InputFile final : public FileHandle {
 public:
  explicit InputFile(OwnedHandle handle) : handle_(std::move(handle)) {}

  std::int64_t read(std::span<std::uint8_t> buffer) override {
    return readAll(handle_.get(), buffer);
  }
  bool write(std::span<const std::uint8_t>) override { return false; }
  bool close(bool) override { return handle_.reset(); }

 private:
  OwnedHandle handle_;
};

// New content for target, staged in a file beside it that the system deletes
// unless the content is committed.
class ReplacementFile final : public FileHandle {
 public:
  ReplacementFile(OwnedHandle staged, std::string stagedName, std::string target)
      : staged_(std::move(staged)),
        stagedName_(std::move(stagedName)),
        target_(std::move(target)) {}
  ~ReplacementFile() override { close(false); }

  std::int64_t read(std::span<std::uint8_t>) override { return -1; }

  bool write(std::span<const std::uint8_t> data) override {
    if (!staged_ || !writeAll(staged_.get(), data)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  bool close(bool keep) override {
    if (!staged_) return false;
    if (!keep || failed_) {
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
      DeleteFileA(stagedName_.c_str());
      return false;
    }
    // One rename within the folder: the target is either the old file or the
    // new one, never a mix or missing. (ReplaceFile is not: when it fails
    // part-way the target can be gone.)
    if (!MoveFileExA(stagedName_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DeleteFileA(stagedName_.c_str());
      return false;
    }
    return true;
  }

 private:
  OwnedHandle staged_;
  std::string stagedName_;
  std::string target_;
  bool failed_ = false;
};

// The folder part of a Windows path, "\" included, as the system splits it
// (so a "\" byte inside a double-byte character is not taken for a separator).
bool folderOf(const std::string& path, std::string& folder) {
  std::string full(MAX_PATH, '\0');
  for (;;) {
    char* filePart = nullptr;
    const DWORD length = GetFullPathNameA(path.c_str(), DWORD(full.size()), full.data(), &filePart);
    if (length == 0) return false;
    if (length < full.size()) {
      if (filePart == nullptr) return false;  // the path names a folder
      folder.assign(full.data(), filePart);
      return true;
    }
    full.resize(length);
  }
}

// How an existing target can be replaced. Missing: nothing to keep, the
// staged file is moved there. Replaceable: a writable disk file. Refused:
// anything else (read-only, a folder, a device, in use without sharing).
enum class TargetState { Missing, Replaceable, Refused };

struct Target {
  TargetState state = TargetState::Refused;
  DWORD attributes = 0;  // of a Replaceable target
};

Target probeTarget(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return {};
  }
  OwnedHandle handle(
      CreateFileA(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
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
OwnedHandle createStagingFile(const std::string& folder, std::string& name) {
  static std::atomic<unsigned> counter{0};
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    char unique[64];
    std::snprintf(unique, sizeof unique, "~flipenc-%lx-%x.tmp", GetCurrentProcessId(),
                  counter.fetch_add(1));
    name = folder + unique;
    OwnedHandle handle(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle) {
      if (setDeleteOnClose(handle.get(), true)) return handle;
      handle.reset();
      DeleteFileA(name.c_str());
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
    return {std::make_unique<InputFile>(std::move(handle)), size.QuadPart};
  }

  std::unique_ptr<FileHandle> openReplacement(const std::string& name) override {
    const std::string target = windowsPath(name);
    const Target existing = probeTarget(target);
    std::string folder;
    if (existing.state == TargetState::Refused || !folderOf(target, folder)) return nullptr;
    std::string stagedName;
    OwnedHandle staged = createStagingFile(folder, stagedName);
    if (!staged) return nullptr;
    if (existing.state == TargetState::Replaceable) {
      takeAttributes(staged.get(), existing.attributes);
    }
    return std::make_unique<ReplacementFile>(std::move(staged), std::move(stagedName), target);
  }

  bool sameFile(const std::string& first, const std::string& second) override {
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    return identify(first, a) && identify(second, b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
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
