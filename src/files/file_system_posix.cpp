// Files on POSIX systems. Names are bytes, passed to the kernel unchanged.
// An output is written to an unnamed file (O_TMPFILE) where the file system
// allows it, else to a hidden temporary name, in the output's own folder; it
// gets its final name only when committed, once it is whole and on disk.
// Names are walked one folder at a time from descriptors. In a folder that
// others can write, no link and no file that the runner did not make is
// trusted (folder_trust_posix.h); whether an existing output may be
// replaced, and how, is checked at the start and again at the commit, never
// by opening it. The staged file is the runner's alone until the commit.
#include "files/file_system_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/file_metadata_posix.h"
#include "files/folder_trust_posix.h"
#include "files/staged_cleanup_posix.h"
#include "posix/fatal_signals_posix.h"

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

// A file as the kernel knows it.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

FileId idOf(const struct stat& info) {
  return {info.st_dev, info.st_ino};
}

// A file across its life: its device and inode number, which the file system
// hands to a new file as soon as this one is gone (ext4 at once), and when
// it was made, which a new file never shares. That is its birth time where
// the system reports one, else its last status change, which the making of
// a new file sets too (and which any change of the file moves on as well).
struct FileLife {
  std::uint64_t device;
  std::uint64_t inode;
  std::int64_t seconds;
  std::int64_t nanoseconds;
  bool operator==(const FileLife&) const = default;
};

// Of leaf in folderFd itself, not of a link's target; nothing when it
// cannot be asked.
std::optional<FileLife> lifeAt(int folderFd, const char* leaf) {
#if FLIPENC_LINUX_FILES && defined(STATX_BTIME)
  struct statx info;
  if (::statx(folderFd, leaf, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_INO | STATX_CTIME | STATX_BTIME, &info) != 0) {
    return std::nullopt;
  }
  const statx_timestamp& made =
      (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_ctime;
  return FileLife{(std::uint64_t(info.stx_dev_major) << 32) | info.stx_dev_minor, info.stx_ino,
                  made.tv_sec, made.tv_nsec};
#else
  struct stat info;
  if (::fstatat(folderFd, leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileLife{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino),
                  std::int64_t(info.st_ctim.tv_sec), std::int64_t(info.st_ctim.tv_nsec)};
#endif
}

}  // namespace

// The inputs open now: no output may land on one of them, whatever names
// reach it.
struct OpenInputs {
  std::vector<FileId> ids;
  bool contains(const FileId& id) const {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

namespace {

class PosixInput final : public InputFile {
 public:
  PosixInput(UniqueFd fd, FileId id, std::shared_ptr<OpenInputs> open)
      : fd_(std::move(fd)), id_(id), open_(std::move(open)) {
    open_->ids.push_back(id_);
  }
  ~PosixInput() override {
    const auto found = std::find(open_->ids.begin(), open_->ids.end(), id_);
    if (found != open_->ids.end()) open_->ids.erase(found);
  }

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
  FileId id_;
  std::shared_ptr<OpenInputs> open_;
};

Ownership ownershipOf(const struct stat& info) {
  return {info.st_uid, info.st_mode, info.st_nlink};
}

// The folder open as folderFd, as the trust rule sees it; none when it
// cannot be looked at.
std::optional<Ownership> folderOwnership(int folderFd) {
  struct stat folder;
  if (::fstat(folderFd, &folder) != 0) return std::nullopt;
  return ownershipOf(folder);
}

// Whether the link entry in folderFd may be followed: at the name itself
// (last) only the runner's own where others can write the folder; on the
// way, as the kernel's protected_symlinks rule has it.
bool linkFollowed(const struct stat& entry, int folderFd, bool last) {
  const std::optional<Ownership> folder = folderOwnership(folderFd);
  if (!folder) return false;
  return last ? followsLinkAtName(*folder, entry.st_uid, ::geteuid())
              : followsLinkOnTheWay(*folder, entry.st_uid, ::geteuid());
}

// The target of the link name in folderFd; empty when it cannot be read.
std::string linkTarget(int folderFd, const char* name, off_t size) {
  std::string target(std::size_t(size > 0 ? size : PATH_MAX) + 1, '\0');
  const ssize_t length = ::readlinkat(folderFd, name, target.data(), target.size());
  if (length <= 0 || std::size_t(length) >= target.size()) return {};
  target.resize(std::size_t(length));
  return target;
}

// Where a name leads: a name in an open folder.
struct Place {
  UniqueFd folder;
  std::string leaf;
};

constexpr int kMaxLinks = 40;  // as the kernel follows at most

// The folder and name that path leads to. Walks path one name at a time
// from descriptors, never through a link unchecked: a symbolic link is
// followed only where the trust rule lets the runner follow it.
// A link at the end leads to the file it names, which must exist. Empty,
// with why set, when the walk fails.
std::optional<Place> placeOf(const std::string& path, Refusal& why) {
  const auto refuse = [&why](Refusal reason) -> std::optional<Place> {
    why = reason;
    return std::nullopt;
  };
  if (path.empty()) return refuse(Refusal::UnusableName);
  std::string rest = path;
  UniqueFd folder(openRetrying(rest.front() == '/' ? "/" : ".", kFolderFlags));
  bool throughLeafLink = false;  // the name at the end was a link
  for (int links = 0; folder;) {
    rest.erase(0, rest.find_first_not_of('/'));
    const std::size_t slash = rest.find('/');
    const bool last = slash == std::string::npos;
    const std::string part = rest.substr(0, slash);
    rest = last ? std::string{} : rest.substr(slash + 1);
    // A path that ends in "/" names a folder.
    if (part.empty()) return refuse(Refusal::NotAFile);
    struct stat info;
    if (::fstatat(folder.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last && throughLeafLink) return refuse(Refusal::UntrustedLink);
      if (errno != ENOENT || !last) return refuse(Refusal::NoFolder);
      return Place{std::move(folder), part};
    }
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks || !linkFollowed(info, folder.get(), last)) {
        return refuse(Refusal::UntrustedLink);
      }
      const std::string target = linkTarget(folder.get(), part.c_str(), info.st_size);
      if (target.empty()) return refuse(Refusal::UntrustedLink);
      throughLeafLink = throughLeafLink || last;
      rest = last ? target : target + "/" + rest;
      if (target.front() == '/') folder = UniqueFd(openRetrying("/", kFolderFlags));
      continue;
    }
    if (last) return Place{std::move(folder), part};
    folder = UniqueFd(openAtRetrying(folder.get(), part.c_str(), kFolderFlags | O_NOFOLLOW));
  }
  return refuse(Refusal::NoFolder);
}

// Whether leaf in folderFd may be replaced now, and how: a regular file
// that is no open input, that the trust rule lets the runner replace, and
// that the runner may write. Decided without opening it: an open for
// writing would break another process's lease or wait on its holder, and
// fails on a running program, none of which the rename that replaces it
// cares about. why tells what leaves a file alone.
ExistingOutput inspect(int folderFd, const char* leaf, const OpenInputs& inputs, struct stat& info,
                       Refusal& why) {
  const auto leave = [&why](Refusal reason) {
    why = reason;
    return ExistingOutput::LeftAlone;
  };
  if (::fstatat(folderFd, leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ExistingOutput::None : leave(Refusal::NoFolder);
  }
  const std::optional<Ownership> folder = folderOwnership(folderFd);
  if (!folder) return leave(Refusal::NoFolder);
  if (!S_ISREG(info.st_mode)) return leave(Refusal::NotAFile);
  if (inputs.contains(idOf(info))) return leave(Refusal::OpenInput);
  if (::faccessat(folderFd, leaf, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return leave(Refusal::NotWritable);
  }
  const ExistingOutput found = existingOutput(*folder, ownershipOf(info), ::geteuid());
  return found == ExistingOutput::LeftAlone ? leave(Refusal::LeftToOthers) : found;
}

bool replaces(ExistingOutput found) {
  return found == ExistingOutput::KeepsItsMetadata || found == ExistingOutput::MadeAsNew;
}

// What decides a replacement at the name: the same state at both looks
// means that nothing changed between them.
bool sameState(ExistingOutput found, const struct stat& a, ExistingOutput foundAgain,
               const struct stat& b) {
  if (found != foundAgain) return false;
  if (!replaces(found)) return true;
  return idOf(a) == idOf(b) && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_nlink == b.st_nlink;
}

class PosixReplacement final : public StagedOutput {
 public:
  // replaced: the file found at the name at the start; nothing when none was.
  PosixReplacement(Place place, std::shared_ptr<const OpenInputs> inputs, mode_t forNewFile,
                   std::optional<FileLife> replaced)
      : folder_(std::move(place.folder)),
        leaf_(std::move(place.leaf)),
        inputs_(std::move(inputs)),
        forNewFile_(forNewFile),
        replaced_(replaced) {}

  ~PosixReplacement() override { finish(false); }

  // Creates the staged file in the output's folder, open to the runner
  // alone until the commit gives it its final access. False when none can
  // be made.
  bool stage(Staging staging) {
    constexpr mode_t mode = 0600;
    // A file-size signal that a write past the limit raises must reach the
    // handler that tells it from one sent by another process.
    fatal_signals::installHandlers();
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
        if (cleanup_->armed()) return true;
        // A file that a signal could leave behind is not staged.
        cleanup_.reset();
        fd_.reset();
        ::unlinkat(folder_.get(), stagedName_, 0);
        break;
      }
      if (errno != EEXIST) break;
    }
    stagedName_[0] = '\0';
    return false;
  }

  bool write(std::span<const std::uint8_t> data) override {
    // Past a file-size limit the write fails with EFBIG (the handlers let
    // the kernel's SIGXFSZ pass), and the output can no longer be committed.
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
  // output's name; without, or when a step fails, removes it and leaves the
  // name as it was. True when the name holds the content. The name is
  // checked again here, on what is there now: whatever appeared or changed
  // since the start is left alone unless it could have been replaced then,
  // and the content takes over the metadata of the file it replaces where
  // that is the runner's own, else gets what a new file would.
  bool finish(bool keep) {
    if (!fd_) return false;
    struct stat before {
    }, now{};
    Refusal ignored = Refusal::None;  // a commit that fails tells no one why
    const ExistingOutput found =
        keep ? inspect(folder_.get(), leaf_.c_str(), *inputs_, before, ignored)
             : ExistingOutput::LeftAlone;
    bool ok = found != ExistingOutput::LeftAlone;
    if (ok && found == ExistingOutput::KeepsItsMetadata) ok = takeMetadataOfReplaced(before);
    if (ok && found != ExistingOutput::KeepsItsMetadata)
      giveNewFileAccess(folder_.get(), fd_.get(), forNewFile_);
    ok = ok && ::fsync(fd_.get()) == 0;
    // The flush can take long: the name must still hold what was checked.
    ok = ok && sameState(found, before,
                         inspect(folder_.get(), leaf_.c_str(), *inputs_, now, ignored), now);
    ok = ok && stillTheFileFoundAtStart(found);
    // No signal may end the process between the steps below: a named staged
    // file would stay behind, or the cleanup would remove the target.
    const fatal_signals::Blocked blocked;
    cleanup_.reset();
    bool named = false;  // the content is under the output's name already
#if FLIPENC_LINUX_FILES
    if (ok && stagedName_[0] == '\0') {
      // A new output is linked straight onto its name, which fails if a
      // file appeared there meanwhile; an existing one is replaced by a
      // rename, for which the content needs a name first.
      if (found == ExistingOutput::None) {
        ok = named = linkUnnamed(leaf_.c_str());
      } else {
        ok = linkUnnamedAtTemporaryName();
      }
    }
#endif
    ok = fd_.reset() && ok;
    if (named) {
      if (!ok) ::unlinkat(folder_.get(), leaf_.c_str(), 0);
      return ok;
    }
    if (ok) ok = moveOntoLeaf(found == ExistingOutput::None);
    if (!ok && stagedName_[0] != '\0') ::unlinkat(folder_.get(), stagedName_, 0);
    stagedName_[0] = '\0';
    return ok;
  }

  // An output that existed at the start is replaced only while the name
  // holds that very file, not one made since in its place, even under the
  // same inode number. (A name left empty meanwhile may take the content.)
  bool stillTheFileFoundAtStart(ExistingOutput found) const {
    if (!replaced_ || found == ExistingOutput::None) return true;
    return lifeAt(folder_.get(), leaf_.c_str()) == replaced_;
  }

  // Gives the staged content the metadata of the file it replaces, as
  // inspect found it.
  bool takeMetadataOfReplaced(const struct stat& info) {
#if FLIPENC_LINUX_FILES
    // Read through a descriptor that opens nothing: no lease breaks.
    UniqueFd from(openAtRetrying(folder_.get(), leaf_.c_str(), O_PATH | O_NOFOLLOW));
    struct stat opened;
    if (!from || ::fstat(from.get(), &opened) != 0 || idOf(opened) != idOf(info)) return false;
    copyMetadataOnto(from.get(), info, fd_.get());
#else
    copyMetadataOnto(-1, info, fd_.get());
#endif
    return true;
  }

  // Renames the named staged file onto the leaf; for a new output, only
  // while nothing is there, where the system can say so.
  bool moveOntoLeaf([[maybe_unused]] bool onlyIfAbsent) {
#if FLIPENC_LINUX_FILES && defined(RENAME_NOREPLACE)
    if (onlyIfAbsent) {
      if (::renameat2(folder_.get(), stagedName_, folder_.get(), leaf_.c_str(), RENAME_NOREPLACE) ==
          0) {
        return true;
      }
      // Only a file system without the flag falls back to a plain rename.
      if (errno != EINVAL && errno != ENOSYS) return false;
    }
#endif
    return ::renameat(folder_.get(), stagedName_, folder_.get(), leaf_.c_str()) == 0;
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

  UniqueFd folder_;   // the folder the output lands in
  std::string leaf_;  // the output's name in folder_
  std::shared_ptr<const OpenInputs> inputs_;
  mode_t forNewFile_;                      // the permission bits a new output asks for
  std::optional<FileLife> replaced_;       // the file at the name at the start
  UniqueFd fd_;                            // the staged content; none once the output is finished
  bool failed_ = false;                    // a write failed: the content is not whole
  char stagedName_[kStagedNameSize] = {};  // empty while the content has no name
  std::optional<StagedFileCleanup> cleanup_;
  [[maybe_unused]] std::int64_t written_ = 0;         // bytes written so far
  [[maybe_unused]] std::int64_t writebackStart_ = 0;  // first byte not yet handed to the disk
};

}  // namespace

PosixFileSystem::PosixFileSystem(Staging staging)
    : staging_(staging), inputs_(std::make_shared<OpenInputs>()) {}

PosixFileSystem::~PosixFileSystem() = default;

OpenedInput PosixFileSystem::openInput(const std::string& name) {
  // Reached as the links rule allows; the kernel, opening the name its own
  // way, must reach the same file. Non-blocking, so a FIFO cannot stall the
  // open; only regular files pass.
  Refusal ignored = Refusal::None;  // an input that does not open is not told apart
  const std::optional<Place> place = placeOf(name, ignored);
  struct stat before;
  if (!place ||
      ::fstatat(place->folder.get(), place->leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(before.st_mode)) {
    return {};
  }
  UniqueFd fd(openRetrying(name.c_str(), O_RDONLY | O_NONBLOCK));
  struct stat opened;
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      idOf(opened) != idOf(before)) {
    return {};
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  auto input = std::make_unique<PosixInput>(std::move(fd), idOf(opened), inputs_);
  return {std::move(input),
          std::int64_t(opened.st_size),
          {.permissions = Permissions(opened.st_mode & 07777), .webMark = {}}};
}

OpenedReplacement PosixFileSystem::openReplacement(const std::string& name,
                                                   const Inheritance& from) {
  Refusal why = Refusal::None;
  std::optional<Place> place = placeOf(name, why);
  if (!place) return OpenedReplacement::refused(why);
  struct stat existing;
  const ExistingOutput found =
      inspect(place->folder.get(), place->leaf.c_str(), *inputs_, existing, why);
  if (found == ExistingOutput::LeftAlone) return OpenedReplacement::refused(why);
  // The kernel, following name by its own rules, must reach the same file.
  struct stat followed;
  if (replaces(found) &&
      (::stat(name.c_str(), &followed) != 0 || idOf(followed) != idOf(existing))) {
    return OpenedReplacement::refused(Refusal::Changed);
  }
  // A new output gets its input's permission bits when it is whole, as cp
  // gives a copy; one that replaces a file, that file's or a new file's.
  std::optional<FileLife> replaced;
  if (replaces(found)) {
    replaced = lifeAt(place->folder.get(), place->leaf.c_str());
    if (!replaced) return OpenedReplacement::refused(Refusal::Changed);
  }
  auto replacement = std::make_unique<PosixReplacement>(std::move(*place), inputs_,
                                                        mode_t(from.permissions & 0777), replaced);
  if (!replacement->stage(staging_)) return OpenedReplacement::refused(Refusal::NoStagedFile);
  return {std::move(replacement), Refusal::None};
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
