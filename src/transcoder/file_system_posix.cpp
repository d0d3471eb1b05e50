// Files on POSIX systems. Names are bytes, passed to the kernel unchanged.
// A new output is written to an unnamed file (O_TMPFILE) where the file
// system allows it, else to a hidden temporary name, in the output's own
// folder; it gets its final name only once it is whole and on disk.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "transcoder/file_system.h"
#include "transcoder/staged_cleanup_posix.h"

namespace flipenc {

namespace {

int openAtRetrying(int folderFd, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(folderFd, path, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  return openAtRetrying(AT_FDCWD, path, flags, mode);
}

class PosixFile : public FileHandle {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { closeDescriptor(); }

  std::int64_t read(std::span<std::uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t got = ::read(fd_, buffer.data() + done, buffer.size() - done);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      done += std::size_t(got);
    }
    return std::int64_t(done);
  }

  bool write(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t put = ::write(fd_, data.data() + done, data.size() - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += std::size_t(put);
    }
    return true;
  }

  bool close(bool) override { return closeDescriptor(); }

 protected:
  bool closeDescriptor() {
    if (fd_ < 0) return true;
    // After close() fails the descriptor is gone all the same; never retry it.
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
  }

  int fd_;
};

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A short name for the staged file, used relative to the output's folder
// (an open descriptor): whenever the output's path fits, so does this.
std::string temporaryName() {
  static std::mt19937_64 random{std::random_device{}()};
  char name[32];
  std::snprintf(name, sizeof name, ".flipenc-%012llx.tmp",
                static_cast<unsigned long long>(random() & 0xffffffffffffULL));
  return name;
}

// Bytes of output between two requests to start writing them to disk.
constexpr std::int64_t kWritebackChunk = std::int64_t{8} << 20;

constexpr int kNameAttempts = 16;

class PosixReplacement : public PosixFile {
 public:
  // Takes both descriptors. stagedName is relative to folderFd; with an
  // empty one the content is in an unnamed file of that folder.
  PosixReplacement(int fd, int folderFd, std::string stagedName, std::string target)
      : PosixFile(fd),
        folderFd_(folderFd),
        stagedName_(std::move(stagedName)),
        target_(std::move(target)) {}

  ~PosixReplacement() override {
    close(false);
    ::close(folderFd_);
  }

  bool close(bool keep) override {
    if (fd_ < 0) return false;
    bool ok = keep && ::fsync(fd_) == 0;
    // No signal may end the process between the steps below: a named staged
    // file would stay behind, or the cleanup would remove the target.
    CleanupSignalsBlocked blocked;
    if (armed_) disarmStagedCleanup();
    armed_ = false;
    if (ok && stagedName_.empty()) ok = linkUnnamed();
    ok = closeDescriptor() && ok;
    if (ok) ok = ::renameat(folderFd_, stagedName_.c_str(), AT_FDCWD, target_.c_str()) == 0;
    if (!ok && !stagedName_.empty()) ::unlinkat(folderFd_, stagedName_.c_str(), 0);
    stagedName_.clear();
    return ok;
  }

#if defined(SYNC_FILE_RANGE_WRITE)
  // Hands every few megabytes to the disk while the copy goes on, so that
  // the fsync at close finds little left to write.
  bool write(std::span<const std::uint8_t> data) override {
    if (!PosixFile::write(data)) return false;
    written_ += std::int64_t(data.size());
    if (written_ - writebackStart_ >= kWritebackChunk) {
      ::sync_file_range(fd_, writebackStart_, written_ - writebackStart_, SYNC_FILE_RANGE_WRITE);
      writebackStart_ = written_;
    }
    return true;
  }
#endif

  // A fatal signal removes the named staged file before the process ends.
  void armCleanup() {
    armStagedCleanup(folderFd_, stagedName_);
    armed_ = true;
  }

 private:
  // Gives the unnamed file a temporary name, to be renamed onto the target.
  bool linkUnnamed() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = temporaryName();
      if (::linkat(AT_FDCWD, self.c_str(), folderFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        stagedName_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  int folderFd_;
  std::string stagedName_;
  std::string target_;
  bool armed_ = false;
  std::int64_t written_ = 0;         // bytes written so far
  std::int64_t writebackStart_ = 0;  // first byte not yet handed to the disk
};

// The file a replacement must land on: an output name that is a symbolic
// link is written through to the file it points at. Empty when the name
// cannot take a replacement.
std::string replacementTarget(const std::string& name, struct stat& existing, bool& exists) {
  std::string target = name;
  struct stat link;
  if (::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (!resolved) return {};
    target = resolved;
    std::free(resolved);
  }
  exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists) return errno == ENOENT ? target : std::string{};
  if (!S_ISREG(existing.st_mode)) return {};
  // A file the user may not write stays as it is.
  const int probe = openRetrying(target.c_str(), O_WRONLY | O_NONBLOCK);
  if (probe < 0) return {};
  ::close(probe);
  return target;
}

bool unnamedFilesWork() {
  static const bool works = ::access("/proc/self/fd", X_OK) == 0;
  return works;
}

class PosixFileSystem : public FileSystem {
 public:
  OpenedInput openInput(const std::string& name) override {
    // Non-blocking, so a FIFO cannot stall the open; only regular files pass.
    struct stat before;
    if (::stat(name.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return {};
    const int fd = openRetrying(name.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return {};
    auto file = std::make_unique<PosixFile>(fd);
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return {};
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return {std::move(file), std::int64_t(opened.st_size)};
  }

  std::unique_ptr<FileHandle> openReplacement(const std::string& name) override {
    struct stat existing;
    bool exists = false;
    const std::string target = replacementTarget(name, existing, exists);
    if (target.empty()) return nullptr;
    const std::string folder = folderOf(target);

    // The staged file is named relative to its folder, so that its name
    // fits wherever the output's does.
    const int folderFd = openRetrying(folder.c_str(), O_PATH | O_DIRECTORY);
    if (folderFd < 0) return nullptr;
    int fd = -1;
    std::string stagedName;
    if (unnamedFilesWork()) fd = openRetrying(folder.c_str(), O_TMPFILE | O_WRONLY, 0666);
    // A named staged file is created and handed to its cleanup with the
    // fatal signals held back, so that no signal falls in between.
    std::optional<CleanupSignalsBlocked> blocked;
    if (fd < 0) blocked.emplace();
    for (int attempt = 0; fd < 0 && attempt < kNameAttempts; ++attempt) {
      stagedName = temporaryName();
      fd = openAtRetrying(folderFd, stagedName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      ::close(folderFd);
      return nullptr;
    }

    if (exists) {
      // The new file takes the place of the old one: keep its permissions
      // and, where allowed, its owner (a failed chown leaves the user's own).
      [[maybe_unused]] const int owned = ::fchown(fd, existing.st_uid, existing.st_gid);
      ::fchmod(fd, existing.st_mode & 07777);
    }
    auto replacement = std::make_unique<PosixReplacement>(fd, folderFd, stagedName, target);
    if (!stagedName.empty()) replacement->armCleanup();
    return replacement;
  }

  bool sameFile(const std::string& first, const std::string& second) override {
    struct stat a, b;
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static PosixFileSystem fileSystem;
  return fileSystem;
}

}  // namespace flipenc
