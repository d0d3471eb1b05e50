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
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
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
// hands to a new file as soon as this one is gone (ext4 at once), and what
// tells a new file under that number from the old one: its birth time where
// the system reports one; else the inode's generation number where the file
// system keeps one; else only its last status change, which the making of a
// new file sets too (and which any change of the file moves on as well).
struct FileLife {
  std::uint64_t device;
  std::uint64_t inode;
  std::int64_t seconds;
  std::int64_t nanoseconds;
  std::optional<std::uint32_t> generation;  // where there is no birth time
  // Neither a birth time nor a generation: a file made anew within the
  // second of the change time seen cannot be told from the old one.
  bool byChangeTime = false;
  bool operator==(const FileLife&) const = default;
};

#if FLIPENC_LINUX_FILES && defined(FS_IOC_GETVERSION)
// The inode's generation number, which a file made anew under the same
// number does not share; nothing where the file system keeps none. Needs
// an open of the file itself (an O_PATH descriptor takes no ioctl): for
// reading, non-blocking, without following a link.
std::optional<std::uint32_t> generationAt(int folderFd, const char* leaf, std::uint64_t inode) {
  UniqueFd fd(openAtRetrying(folderFd, leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
  struct stat info;
  if (!fd || ::fstat(fd.get(), &info) != 0 || std::uint64_t(info.st_ino) != inode) {
    return std::nullopt;
  }
  int generation = 0;
  if (::ioctl(fd.get(), FS_IOC_GETVERSION, &generation) != 0) return std::nullopt;
  return std::uint32_t(generation);
}
#endif

// Of leaf in folderFd itself, not of a link's target; nothing when it
// cannot be asked.
std::optional<FileLife> lifeAt(int folderFd, const char* leaf) {
#if FLIPENC_LINUX_FILES && defined(STATX_BTIME)
  struct statx info;
  if (::statx(folderFd, leaf, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_INO | STATX_CTIME | STATX_BTIME, &info) != 0) {
    return std::nullopt;
  }
  const std::uint64_t device = (std::uint64_t(info.stx_dev_major) << 32) | info.stx_dev_minor;
  if ((info.stx_mask & STATX_BTIME) != 0) {
    return FileLife{device, info.stx_ino, info.stx_btime.tv_sec, info.stx_btime.tv_nsec, {}};
  }
  FileLife life{device, info.stx_ino, info.stx_ctime.tv_sec, info.stx_ctime.tv_nsec, {}};
#if defined(FS_IOC_GETVERSION)
  if (S_ISREG(info.stx_mode)) life.generation = generationAt(folderFd, leaf, info.stx_ino);
#endif
  life.byChangeTime = !life.generation;
  return life;
#else
  struct stat info;
  if (::fstatat(folderFd, leaf, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileLife{std::uint64_t(info.st_dev),
                  std::uint64_t(info.st_ino),
                  std::int64_t(info.st_ctim.tv_sec),
                  std::int64_t(info.st_ctim.tv_nsec),
                  {},
                  true};
#endif
}

// The second it is now.
std::int64_t currentSecond() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t(now.tv_sec);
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

// A second descriptor of the same open folder.
UniqueFd duplicate(const UniqueFd& fd) {
  return UniqueFd(fd ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
}

// One entry of a folder, looked at once: what it is, and for a link what
// it leads to, both of the same entry, whatever is put at its name later.
struct Entry {
  UniqueFd fd;  // the entry itself (O_PATH), where the system has such descriptors
  struct stat info {};
  std::string target;  // a link's; empty when it cannot be read
};

// The entry name in folderFd; false with errno set when there is none.
bool lookAt(int folderFd, const char* name, Entry& entry) {
#if FLIPENC_LINUX_FILES
  // Judged and followed from one descriptor: its owner from fstat of it,
  // its target from readlinkat on it.
  entry.fd = UniqueFd(openAtRetrying(folderFd, name, O_PATH | O_NOFOLLOW));
  if (!entry.fd || ::fstat(entry.fd.get(), &entry.info) != 0) return false;
  if (!S_ISLNK(entry.info.st_mode)) return true;
  std::string target(std::size_t(entry.info.st_size > 0 ? entry.info.st_size : PATH_MAX) + 1, '\0');
  const ssize_t length = ::readlinkat(entry.fd.get(), "", target.data(), target.size());
#else
  // Without such descriptors the link is looked at again after its read:
  // a link put in its place meanwhile is another file.
  if (::fstatat(folderFd, name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(entry.info.st_mode)) return true;
  std::string target(std::size_t(entry.info.st_size > 0 ? entry.info.st_size : PATH_MAX) + 1, '\0');
  const ssize_t length = ::readlinkat(folderFd, name, target.data(), target.size());
  struct stat again;
  if (::fstatat(folderFd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      idOf(again) != idOf(entry.info) || again.st_uid != entry.info.st_uid ||
      again.st_ctim.tv_sec != entry.info.st_ctim.tv_sec ||
      again.st_ctim.tv_nsec != entry.info.st_ctim.tv_nsec) {
    return true;  // with no target: not followed
  }
#endif
  if (length > 0 && std::size_t(length) < target.size()) {
    target.resize(std::size_t(length));
    entry.target = std::move(target);
  }
  return true;
}

// The entry, a folder, as the folder to go on from.
UniqueFd enter(int folderFd, const char* name, Entry& entry) {
#if FLIPENC_LINUX_FILES
  (void)folderFd;
  (void)name;
  return std::move(entry.fd);
#else
  UniqueFd next(openAtRetrying(folderFd, name, kFolderFlags | O_NOFOLLOW));
  struct stat opened;
  if (next && (::fstat(next.get(), &opened) != 0 || idOf(opened) != idOf(entry.info))) {
    return UniqueFd();
  }
  return next;
#endif
}

// Where a name leads: a name in an open folder.
struct Place {
  UniqueFd folder;
  std::string leaf;
};

constexpr int kMaxLinks = 40;  // as the kernel follows at most

// The folder and name that rest leads to from folder. Walks rest one name
// at a time from descriptors, each entry looked at once, never through a
// link unchecked: a symbolic link is followed only where the trust rule
// lets the runner follow it, to the target read from the entry that was
// judged. A link at the end leads to the file it names, which must exist.
// Empty, with why set, when the walk fails. named, when given, gets the
// folder where rest's own last part was found, before a link there is
// followed.
std::optional<Place> walkFrom(UniqueFd folder, std::string rest, Refusal& why,
                              UniqueFd* named = nullptr) {
  const auto refuse = [&why](Refusal reason) -> std::optional<Place> {
    why = reason;
    return std::nullopt;
  };
  bool throughLeafLink = false;  // the name at the end was a link
  for (int links = 0; folder;) {
    rest.erase(0, rest.find_first_not_of('/'));
    const std::size_t slash = rest.find('/');
    const bool last = slash == std::string::npos;
    const std::string part = rest.substr(0, slash);
    rest = last ? std::string{} : rest.substr(slash + 1);
    // A path that ends in "/" names a folder.
    if (part.empty()) return refuse(Refusal::NotAFile);
    if (last && !throughLeafLink && named != nullptr) *named = duplicate(folder);
    // The name at the end is opened only when it is a link: what is there
    // is looked at again by whoever uses the place, and a link put there
    // meanwhile is refused then.
    struct stat peek;
    if (last && ::fstatat(folder.get(), part.c_str(), &peek, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISLNK(peek.st_mode)) {
      return Place{std::move(folder), part};
    }
    Entry entry;
    if (!lookAt(folder.get(), part.c_str(), entry)) {
      if (errno == ENOENT && last && throughLeafLink) return refuse(Refusal::UntrustedLink);
      if (errno != ENOENT || !last) return refuse(Refusal::NoFolder);
      return Place{std::move(folder), part};
    }
    if (S_ISLNK(entry.info.st_mode)) {
      if (++links > kMaxLinks || !linkFollowed(entry.info, folder.get(), last)) {
        return refuse(Refusal::UntrustedLink);
      }
      if (entry.target.empty()) return refuse(Refusal::UntrustedLink);
      throughLeafLink = throughLeafLink || last;
      rest = last ? entry.target : entry.target + "/" + rest;
      if (entry.target.front() == '/') folder = UniqueFd(openRetrying("/", kFolderFlags));
      continue;
    }
    if (last) return Place{std::move(folder), part};
    if (!S_ISDIR(entry.info.st_mode)) return refuse(Refusal::NoFolder);
    folder = enter(folder.get(), part.c_str(), entry);
  }
  return refuse(Refusal::NoFolder);
}

// The same walk of a typed path, from the root or the working folder.
std::optional<Place> placeOf(const std::string& path, Refusal& why, UniqueFd* named) {
  if (path.empty()) {
    why = Refusal::UnusableName;
    return std::nullopt;
  }
  return walkFrom(UniqueFd(openRetrying(path.front() == '/' ? "/" : ".", kFolderFlags)), path, why,
                  named);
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

// What a replacement needs to know of the input it is made from.
struct MadeFrom {
  mode_t permissions;  // the bits a new output asks for
  gid_t group;         // the input's group
  // Someone other than the runner could have written the input: a name its
  // content chooses takes only a free name.
  bool writableByOthers;
};

class PosixReplacement final : public StagedOutput {
 public:
  // replaced: the file found at the name at the start; nothing when none was.
  // startSecond: the second of the first look at the name.
  PosixReplacement(Place place, std::shared_ptr<const OpenInputs> inputs, MadeFrom from,
                   bool onlyFreeName, std::optional<FileLife> replaced, std::int64_t startSecond)
      : folder_(std::move(place.folder)),
        leaf_(std::move(place.leaf)),
        inputs_(std::move(inputs)),
        from_(from),
        onlyFreeName_(onlyFreeName),
        replaced_(replaced),
        startSecond_(startSecond) {}

  ~PosixReplacement() override { discard(); }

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

  // The name is checked again here, on what is there now: whatever
  // appeared or changed since the start is left alone unless it could have
  // been replaced then, and the content takes over the metadata of the
  // file it replaces where that is the runner's own, else gets what a new
  // file would. Each step says why it stops the commit.
  Refusal commit() override {
    if (!fd_) return Refusal::Finished;
    ExistingOutput found = ExistingOutput::LeftAlone;
    struct stat before {};
    Refusal why = failed_ ? Refusal::WriteFailed : lookAgain(found, before);
    if (why == Refusal::None) why = giveAccess(found, before);
    if (why == Refusal::None) why = flushContent();
    if (why == Refusal::None) why = checkUnchanged(found, before);
    // No signal may end the process between the steps below: a named staged
    // file would stay behind, or the cleanup would remove the target.
    const fatal_signals::Blocked blocked;
    cleanup_.reset();
    if (why == Refusal::None) why = giveName(found);
    // The folder's new entry would be flushed here, once the name is given.
    if (why != Refusal::None) removeStaged();
    return why;
  }

  void discard() override {
    if (!fd_ && stagedName_[0] == '\0') return;
    const fatal_signals::Blocked blocked;
    cleanup_.reset();
    removeStaged();
  }

 private:
  // What is at the name now, and whether the content may take its place.
  Refusal lookAgain(ExistingOutput& found, struct stat& info) const {
    Refusal why = Refusal::None;
    found = inspect(folder_.get(), leaf_.c_str(), *inputs_, info, why);
    if (found == ExistingOutput::LeftAlone) return why;
    if (onlyFreeName_ && found != ExistingOutput::None) return Refusal::PickedByOthers;
    return Refusal::None;
  }

  // The content's owner, permissions and attributes: the replaced file's
  // where it is the runner's own, else what a new file would get.
  Refusal giveAccess(ExistingOutput found, const struct stat& info) {
    if (found == ExistingOutput::KeepsItsMetadata) {
      return takeMetadataOfReplaced(info) ? Refusal::None : Refusal::NoMetadata;
    }
    giveNewFileAccess(folder_.get(), fd_.get(), newFileBits());
    return Refusal::None;
  }

  // A new output is readable by no one whom the input does not let read
  // it: its group class gets the input's group bits only where its group
  // (the folder's, in a set-group-ID folder) is the input's; otherwise no
  // more than the input's bits for others. A folder's default ACL is cut
  // to that group class, so its named entries keep within it too.
  mode_t newFileBits() const {
    struct stat staged;
    const mode_t bits = from_.permissions & 0777;
    if (::fstat(fd_.get(), &staged) == 0 && staged.st_gid == from_.group) return bits;
    return (bits & ~mode_t(S_IRWXG)) | ((bits & S_IRWXO) << 3);
  }

  Refusal flushContent() const {
    return ::fsync(fd_.get()) == 0 ? Refusal::None : Refusal::FlushFailed;
  }

  // The flush can take long: the name must still hold what was checked,
  // and an output that existed at the start must still be that very file.
  Refusal checkUnchanged(ExistingOutput found, const struct stat& before) const {
    struct stat now {};
    Refusal ignored = Refusal::None;
    const ExistingOutput foundAgain = inspect(folder_.get(), leaf_.c_str(), *inputs_, now, ignored);
    if (!sameState(found, before, foundAgain, now) || !stillTheFileFoundAtStart(found)) {
      return Refusal::Changed;
    }
    return Refusal::None;
  }

  // Gives the content the output's name: a new output only while nothing
  // is there, an existing one by a rename over it. The staged file is
  // closed on the way; a close that fails means the content may not be on
  // disk.
  Refusal giveName(ExistingOutput found) {
    const bool isNew = found == ExistingOutput::None;
#if FLIPENC_LINUX_FILES
    if (stagedName_[0] == '\0') {
      // A new output is linked straight onto its name, which fails if a
      // file appeared there meanwhile; an existing one is replaced by a
      // rename, for which the content needs a name first.
      if (isNew) {
        if (!linkUnnamed(leaf_.c_str())) {
          return errno == EEXIST ? Refusal::Changed : Refusal::NotNamed;
        }
        if (!fd_.reset()) {
          ::unlinkat(folder_.get(), leaf_.c_str(), 0);
          return Refusal::FlushFailed;
        }
        return Refusal::None;
      }
      if (!linkUnnamedAtTemporaryName()) return Refusal::NotNamed;
    }
#endif
    if (!fd_.reset()) return Refusal::FlushFailed;
    if (!moveOntoLeaf(isNew)) return errno == EEXIST ? Refusal::Changed : Refusal::NotNamed;
    stagedName_[0] = '\0';
    return Refusal::None;
  }

  // Closes the staged content and removes its name, if it has one.
  void removeStaged() {
    fd_.reset();
    if (stagedName_[0] != '\0') ::unlinkat(folder_.get(), stagedName_, 0);
    stagedName_[0] = '\0';
  }

  // An output that existed at the start is replaced only while the name
  // holds that very file, not one made since in its place, even under the
  // same inode number. (A name left empty meanwhile may take the content.)
  // Where only the change time tells them apart, a file changed in the
  // second the run began could be a new one: it is left alone.
  bool stillTheFileFoundAtStart(ExistingOutput found) const {
    if (!replaced_ || found == ExistingOutput::None) return true;
    if (replaced_->byChangeTime && replaced_->seconds >= startSecond_) return false;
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
  // while nothing is there.
  bool moveOntoLeaf(bool onlyIfAbsent) {
    if (onlyIfAbsent) {
#if FLIPENC_LINUX_FILES && defined(RENAME_NOREPLACE)
      if (::renameat2(folder_.get(), stagedName_, folder_.get(), leaf_.c_str(), RENAME_NOREPLACE) ==
          0) {
        return true;
      }
      // Only a file system without the flag falls back.
      if (errno != EINVAL && errno != ENOSYS) return false;
#endif
      // A second name fails where a file is there already; the staged name
      // then goes.
      if (::linkat(folder_.get(), stagedName_, folder_.get(), leaf_.c_str(), 0) != 0) return false;
      ::unlinkat(folder_.get(), stagedName_, 0);
      return true;
    }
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
  MadeFrom from_;
  bool onlyFreeName_;                      // may not replace a file at the name
  std::optional<FileLife> replaced_;       // the file at the name at the start
  std::int64_t startSecond_;               // when the name was first looked at
  UniqueFd fd_;                            // the staged content; none once the output is finished
  bool failed_ = false;                    // a write failed: the content is not whole
  char stagedName_[kStagedNameSize] = {};  // empty while the content has no name
  std::optional<StagedFileCleanup> cleanup_;
  [[maybe_unused]] std::int64_t written_ = 0;         // bytes written so far
  [[maybe_unused]] std::int64_t writebackStart_ = 0;  // first byte not yet handed to the disk
};

// Whether leaf can be a name in a folder: not empty, no folders, not the
// folder itself or its parent.
bool isLeaf(const std::string& leaf) {
  return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string::npos;
}

// A new content for leaf in folder, or why none.
OpenedReplacement openReplacementIn(UniqueFd folder, const std::string& leaf,
                                    const std::shared_ptr<OpenInputs>& inputs, Staging staging,
                                    MadeFrom from, NameChosenBy chosenBy) {
  if (!isLeaf(leaf)) return OpenedReplacement::refused(Refusal::UnusableName);
  const std::int64_t startSecond = currentSecond();
  Refusal why = Refusal::None;
  std::optional<Place> place = walkFrom(std::move(folder), leaf, why);
  if (!place) return OpenedReplacement::refused(why);
  struct stat existing;
  const ExistingOutput found =
      inspect(place->folder.get(), place->leaf.c_str(), *inputs, existing, why);
  if (found == ExistingOutput::LeftAlone) return OpenedReplacement::refused(why);
  // Outside input does not choose which existing file is replaced.
  const bool onlyFreeName = chosenBy == NameChosenBy::InputContent && from.writableByOthers;
  if (onlyFreeName && found != ExistingOutput::None) {
    return OpenedReplacement::refused(Refusal::PickedByOthers);
  }
  std::optional<FileLife> replaced;
  if (replaces(found)) {
    replaced = lifeAt(place->folder.get(), place->leaf.c_str());
    if (!replaced) return OpenedReplacement::refused(Refusal::Changed);
  }
  auto replacement = std::make_unique<PosixReplacement>(std::move(*place), inputs, from,
                                                        onlyFreeName, replaced, startSecond);
  if (!replacement->stage(staging)) return OpenedReplacement::refused(Refusal::NoStagedFile);
  return {std::move(replacement), Refusal::None};
}

class PosixInput final : public InputFile {
 public:
  PosixInput(UniqueFd fd, FileId id, UniqueFd folder, std::shared_ptr<OpenInputs> open,
             Staging staging, MadeFrom from)
      : fd_(std::move(fd)),
        id_(id),
        folder_(std::move(folder)),
        open_(std::move(open)),
        staging_(staging),
        from_(from) {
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

  OpenedReplacement openReplacementBeside(const std::string& leaf, NameChosenBy chosenBy) override {
    return openReplacementIn(duplicate(folder_), leaf, open_, staging_, from_, chosenBy);
  }

 private:
  UniqueFd fd_;
  FileId id_;
  UniqueFd folder_;  // where the input's name was found
  std::shared_ptr<OpenInputs> open_;
  Staging staging_;
  MadeFrom from_;
};

// Whether the file open as info, reached in folder, may have been written
// by someone other than the runner: it sits where others can make names,
// and it is not the runner's own file with one name that only the runner
// can write.
bool writableByOthers(const struct stat& info, int folder) {
  const std::optional<Ownership> ownership = folderOwnership(folder);
  if (ownership && !othersMayWrite(*ownership, ::geteuid())) return false;
  return info.st_uid != ::geteuid() || info.st_nlink != 1 || (info.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

PosixFileSystem::PosixFileSystem(Staging staging)
    : staging_(staging), inputs_(std::make_shared<OpenInputs>()) {}

PosixFileSystem::~PosixFileSystem() = default;

OpenedInput PosixFileSystem::openInput(const std::string& name) {
  // Opened in the folder the walk found, by the name there; non-blocking,
  // so a FIFO cannot stall the open; only regular files pass.
  Refusal why = Refusal::None;
  UniqueFd named;
  const std::optional<Place> place = placeOf(name, why, &named);
  if (!place) return OpenedInput::refused(why);
  struct stat before;
  if (::fstatat(place->folder.get(), place->leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return OpenedInput::refused(errno == ENOENT ? Refusal::Missing : Refusal::NoFolder);
  }
  if (!S_ISREG(before.st_mode)) return OpenedInput::refused(Refusal::NotAFile);
  UniqueFd fd(
      openAtRetrying(place->folder.get(), place->leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return OpenedInput::refused(errno == EACCES ? Refusal::NotReadable : Refusal::Changed);
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || idOf(opened) != idOf(before)) {
    return OpenedInput::refused(Refusal::Changed);
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  const Permissions permissions = Permissions(opened.st_mode & 07777);
  // Either folder may have let someone else put the file there.
  const MadeFrom from{
      mode_t(permissions & 0777), opened.st_gid,
      writableByOthers(opened, named.get()) || writableByOthers(opened, place->folder.get())};
  auto input = std::make_unique<PosixInput>(std::move(fd), idOf(opened), std::move(named), inputs_,
                                            staging_, from);
  return {std::move(input),
          std::int64_t(opened.st_size),
          {.permissions = permissions, .webMark = {}},
          Refusal::None};
}

FileSystem& systemFileSystem() {
  static PosixFileSystem fileSystem;
  return fileSystem;
}

}  // namespace flipenc
