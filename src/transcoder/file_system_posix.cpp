// Files on POSIX systems. Names are bytes, passed to the kernel unchanged.
// An output is written to an unnamed file (O_TMPFILE) where the file system
// allows it, else to a hidden temporary name, in the output's own folder; it
// gets its final name only when committed, once it is whole and on disk.
#include "transcoder/file_system_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/fatal_signals_posix.h"
#include "transcoder/file_metadata_posix.h"
#include "transcoder/staged_cleanup_posix.h"

// Linux adds unnamed files (O_TMPFILE, named later through /proc/self/fd),
// folder descriptors that need no read access (O_PATH) and early writeback
// (sync_file_range). Elsewhere, or built with FLIPENC_PORTABLE_POSIX to
// check that path, outputs are staged under a hidden name.
#if defined(__linux__) && !defined(FLIPENC_PORTABLE_POSIX)
#define FLIPENC_LINUX_FILES 1
#else
#define FLIPENC_LINUX_FILES 0
#endif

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

// A folder opened only to name files in it.
#if FLIPENC_LINUX_FILES
constexpr int kFolderFlags = O_PATH | O_DIRECTORY;
#elif defined(O_SEARCH)
constexpr int kFolderFlags = O_SEARCH | O_DIRECTORY;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY;
#endif

// A descriptor closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and says whether the close succeeded. After a failed close
  // the descriptor is gone all the same; it is never retried.
  bool reset() {
    if (fd_ < 0) return true;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
  }

 private:
  int fd_ = -1;
};

class PosixInput final : public InputFile {
 public:
  explicit PosixInput(UniqueFd fd) : fd_(std::move(fd)) {}

  std::int64_t read(std::span<std::uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t got = ::read(fd_.get(), buffer.data() + done, buffer.size() - done);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      done += std::size_t(got);
    }
    return std::int64_t(done);
  }

 private:
  UniqueFd fd_;
};

bool writeAll(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A write that takes nothing would take nothing again: a failure.
    if (put <= 0) return false;
    done += std::size_t(put);
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A staged file's name, used relative to the output's folder (an open
// descriptor): whenever the output's path fits, so does this. Made without
// allocating or opening anything; O_EXCL settles any collision.
constexpr std::size_t kStagedNameSize = 32;
void temporaryName(char (&name)[kStagedNameSize]) {
  static std::uint64_t state = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::uint64_t(now.tv_nsec) ^ (std::uint64_t(now.tv_sec) << 30) ^
           (std::uint64_t(::getpid()) << 40);
  }();
  // splitmix64
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  std::snprintf(name, kStagedNameSize, ".flipenc-%012llx.tmp",
                static_cast<unsigned long long>(z & 0xffffffffffffULL));
}

static_assert(sizeof ".flipenc-000000000000.tmp" <= StagedFileCleanup::kMaxName);

// Bytes of output between two requests to start writing them to disk.
[[maybe_unused]] constexpr std::int64_t kWritebackChunk = std::int64_t{8} << 20;

constexpr int kNameAttempts = 16;

#if FLIPENC_LINUX_FILES
bool unnamedFilesWork() {
  static const bool works = ::access("/proc/self/fd", X_OK) == 0;
  return works;
}
#endif

// The file that an output replaces: its descriptor (open for writing, which
// proves that the user may replace it) and what it was at the start.
struct ExistingOutput {
  UniqueFd fd;  // none for a new output
  struct stat info {};
};

// The file a replacement must land on: an output name that is a symbolic
// link is written through to the file it points at. Empty when the name
// cannot take a replacement.
std::string replacementTarget(const std::string& name, ExistingOutput& existing) {
  std::string target = name;
  struct stat link;
  if (::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (!resolved) return {};
    target = resolved;
    std::free(resolved);
  }
  if (::stat(target.c_str(), &existing.info) != 0) return errno == ENOENT ? target : std::string{};
  if (!S_ISREG(existing.info.st_mode)) return {};
  // A file the user may not write stays as it is.
  existing.fd = UniqueFd(openRetrying(target.c_str(), O_WRONLY | O_NONBLOCK));
  if (!existing.fd || ::fstat(existing.fd.get(), &existing.info) != 0 ||
      !S_ISREG(existing.info.st_mode)) {
    return {};
  }
  return target;
}

class PosixReplacement final : public StagedOutput {
 public:
  PosixReplacement(std::string target, ExistingOutput existing)
      : target_(std::move(target)), leaf_(leafOf(target_)), existing_(std::move(existing)) {}

  ~PosixReplacement() override { finish(false); }

  // Creates the staged file in the target's folder, with mode less the
  // file-creation mask. False when none can be made.
  bool stage(Staging staging, mode_t mode) {
    folder_ = UniqueFd(openRetrying(folderOf(target_).c_str(), kFolderFlags));
    if (!folder_) return false;
#if FLIPENC_LINUX_FILES
    if (staging == Staging::Unnamed && unnamedFilesWork()) {
      fd_ = UniqueFd(openAtRetrying(folder_.get(), ".", O_TMPFILE | O_WRONLY, mode));
      if (fd_) return true;
    }
#else
    (void)staging;
#endif
    // Created and handed to its cleanup with the fatal signals held back,
    // so that no signal falls in between.
    const fatal_signals::Blocked blocked;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      temporaryName(stagedName_);
      fd_ = UniqueFd(openAtRetrying(folder_.get(), stagedName_, O_WRONLY | O_CREAT | O_EXCL, mode));
      if (fd_) {
        cleanup_.emplace(blocked, folder_.get(), stagedName_);
        return true;
      }
      if (errno != EEXIST) break;
    }
    stagedName_[0] = '\0';
    return false;
  }

  bool write(std::span<const std::uint8_t> data) override {
    // Past a file-size limit the write fails with EFBIG instead of ending
    // the process, and the output can no longer be committed.
    const fatal_signals::Ignored noFileSizeSignal(SIGXFSZ);
    if (failed_ || !fd_ || !writeAll(fd_.get(), data)) {
      failed_ = true;
      return false;
    }
#if FLIPENC_LINUX_FILES && defined(SYNC_FILE_RANGE_WRITE)
    // Hands every few megabytes to the disk while the copy goes on, so that
    // the fsync at commit finds little left to write.
    written_ += std::int64_t(data.size());
    if (written_ - writebackStart_ >= kWritebackChunk) {
      ::sync_file_range(fd_.get(), writebackStart_, written_ - writebackStart_,
                        SYNC_FILE_RANGE_WRITE);
      writebackStart_ = written_;
    }
#endif
    return true;
  }

  bool commit() override {
    return finish(!failed_);
  }

 private:
  // Ends the output: with keep, flushes the staged content and gives it the
  // target's name; without, or when a step fails, removes it and leaves the
  // target as it was. True when the target holds the content.
  bool finish(bool keep) {
    if (!fd_) return false;
    bool ok = keep;
    if (ok && existing_.fd) carryOverMetadata(existing_.fd.get(), existing_.info, fd_.get());
    ok = ok && ::fsync(fd_.get()) == 0;
    // No signal may end the process between the steps below: a named staged
    // file would stay behind, or the cleanup would remove the target.
    const fatal_signals::Blocked blocked;
    cleanup_.reset();
    bool named = false;  // the content is under the output's name already
#if FLIPENC_LINUX_FILES
    if (ok && stagedName_[0] == '\0') {
      // A new output is linked straight onto its name; an existing one is
      // replaced by a rename, for which the content needs a name first.
      if (!existing_.fd) named = linkUnnamed(leaf_.c_str());
      // (A name that appeared meanwhile is replaced like an existing output.)
      if (!named) ok = (existing_.fd || errno == EEXIST) && linkUnnamedAtTemporaryName();
    }
#endif
    ok = fd_.reset() && ok;
    if (named) {
      if (!ok) ::unlinkat(folder_.get(), leaf_.c_str(), 0);
      return ok;
    }
    if (ok) ok = ::renameat(folder_.get(), stagedName_, folder_.get(), leaf_.c_str()) == 0;
    if (!ok && stagedName_[0] != '\0') ::unlinkat(folder_.get(), stagedName_, 0);
    stagedName_[0] = '\0';
    return ok;
  }

#if FLIPENC_LINUX_FILES
  // Gives the unnamed file the name leaf in its folder; errno says why not.
  bool linkUnnamed(const char* leaf) {
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
    return ::linkat(AT_FDCWD, self, folder_.get(), leaf, AT_SYMLINK_FOLLOW) == 0;
  }

  bool linkUnnamedAtTemporaryName() {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      temporaryName(stagedName_);
      if (linkUnnamed(stagedName_)) return true;
      if (errno != EEXIST) break;
    }
    stagedName_[0] = '\0';
    return false;
  }
#endif

  std::string target_;
  std::string leaf_;  // the target's name in folder_
  ExistingOutput existing_;
  UniqueFd folder_;
  UniqueFd fd_;                            // the staged content; none once the output is finished
  bool failed_ = false;                    // a write failed: the content is not whole
  char stagedName_[kStagedNameSize] = {};  // empty while the content has no name
  std::optional<StagedFileCleanup> cleanup_;
  [[maybe_unused]] std::int64_t written_ = 0;         // bytes written so far
  [[maybe_unused]] std::int64_t writebackStart_ = 0;  // first byte not yet handed to the disk
};

}  // namespace

OpenedInput PosixFileSystem::openInput(const std::string& name) {
  // Non-blocking, so a FIFO cannot stall the open; only regular files pass.
  struct stat before;
  if (::stat(name.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return {};
  UniqueFd fd(openRetrying(name.c_str(), O_RDONLY | O_NONBLOCK));
  struct stat opened;
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return {};
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return {std::make_unique<PosixInput>(std::move(fd)), std::int64_t(opened.st_size),
          Permissions(opened.st_mode & 07777)};
}

std::unique_ptr<StagedOutput> PosixFileSystem::openReplacement(const std::string& name,
                                                               Permissions forNewFile) {
  ExistingOutput existing;
  std::string target = replacementTarget(name, existing);
  if (target.empty()) return nullptr;
  // A new output starts with its input's permission bits, as cp gives a
  // copy; one that replaces a file takes that file's when it is whole, and
  // is private to its user until then.
  const mode_t mode = existing.fd ? 0600 : mode_t(forNewFile & 0777);
  auto replacement = std::make_unique<PosixReplacement>(std::move(target), std::move(existing));
  if (!replacement->stage(staging_, mode)) return nullptr;
  return replacement;
}

bool PosixFileSystem::sameFile(const std::string& first, const std::string& second) {
  struct stat a, b;
  return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FileSystem& systemFileSystem() {
  static PosixFileSystem fileSystem;
  return fileSystem;
}

}  // namespace flipenc
