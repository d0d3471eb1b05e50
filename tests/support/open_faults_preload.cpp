// Preloaded into the tool (LD_PRELOAD) to give its files the faults of a
// real system, at moments that cannot be reached from outside the process,
// chosen by environment variables:
// - FLIPENC_TEST_REFUSE_TMPFILE=1: every open with O_TMPFILE fails with
//   EOPNOTSUPP, as on a file system without unnamed temporary files, so the
//   tool takes its named-temporary path.
// - FLIPENC_TEST_FIFO_ON_OPEN=name: the first open of name without write
//   access (for reading, or O_PATH) finds a FIFO there, put in place of the
//   file just before the open, as another process could do between the
//   tool's type check and its open.
// - FLIPENC_TEST_SWAP_ON_OPEN=name:other: the first open of name without
//   write access opens other instead: the two are exchanged just before the
//   open and exchanged back just after it, so that only the open sees the
//   other file.
// - FLIPENC_TEST_APPEAR_ON_NAMING=name: just before the tool gives a file
//   the name name (a link or a rename onto it), a file appears there, as
//   another process could make it after the tool's last look.
// - FLIPENC_TEST_PAUSE_AT=moment with FLIPENC_TEST_PAUSE_FOLDER=folder: the
//   first time the tool comes to moment it waits: it makes folder/reached
//   and goes on once folder/go exists, so that the test can change files at
//   that moment. The moments: "opened", the input is open (the tool's
//   read-ahead advice on it, before it reads it or looks at an output); "readlink", the first read
//   of a link's target (after its look); "create", the first open that creates a file (the staged
//   output); "write", the first write to a regular file; "fsync", the first flush; "name", the
//   first link or rename (the output's name given).
// - FLIPENC_TEST_STATX=no-birth: statx reports no birth time, and change
//   times in whole seconds, all in the second of its first call, as a file
//   system with whole-second times shows files changed within the run's
//   own second; no-birth-no-generation: the same, and the inodes' generation
//   numbers cannot be asked (FS_IOC_GETVERSION fails); birth-second: birth
//   times keep their nanoseconds, but all fall in one second.
// - FLIPENC_TEST_STALL_WRITES_AFTER=bytes: once the tool's writes have put
//   that many bytes, its next write waits for ever, as on a disk that has
//   stopped: a signal then reaches the tool in the middle of its copy
//   whatever the input's size.
// - FLIPENC_TEST_PEEK_AS=uid: after each step that writes to a file or sets
//   its access (write, fchmod, fchown, fsetxattr), another user, uid, tries
//   to open that file for reading; where it can, the file kPeeked appears in
//   the working folder. Needs a tool that runs as root.
// - FLIPENC_TEST_HOLD_WRITE=name: the first write to a regular file waits
//   while the file name exists, after creating it, so that a test can act
//   at that moment and then remove it to let the write go on.
// - FLIPENC_TEST_THROW_AT_WRITE=memory|logic: the first write to a regular
//   file throws instead of writing, std::bad_alloc or std::logic_error, as
//   a shortage of memory or a fault in the tool's own logic would in the
//   middle of the copy; the file kThrown appears in the working folder
//   first, the proof that the run got there.
// Everything else goes to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

using OpenAtFunction = int (*)(int, const char*, int, ...);

bool refused(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE) return false;
  const char* refuse = std::getenv("FLIPENC_TEST_REFUSE_TMPFILE");
  if (refuse == nullptr || std::strcmp(refuse, "1") != 0) return false;
  errno = EOPNOTSUPP;
  return true;
}

void swapForFifo(int folder, const char* path, int flags) {
  static bool swapped = false;
  const char* name = std::getenv("FLIPENC_TEST_FIFO_ON_OPEN");
  if (swapped || name == nullptr || std::strcmp(name, path) != 0) return;
  if ((flags & O_ACCMODE) != O_RDONLY) return;
  swapped = true;
  const int saved = errno;
  unlinkat(folder, path, 0);
  mkfifoat(folder, path, 0644);
  errno = saved;
}

// The other file of FLIPENC_TEST_SWAP_ON_OPEN when path is its first name
// and this is the first such open; empty otherwise.
std::string swapPartner(const char* path, int flags) {
  static bool swapped = false;
  const char* setting = std::getenv("FLIPENC_TEST_SWAP_ON_OPEN");
  if (swapped || setting == nullptr || (flags & O_ACCMODE) != O_RDONLY) return {};
  const char* colon = std::strchr(setting, ':');
  if (colon == nullptr || std::string(setting, colon) != path) return {};
  swapped = true;
  return colon + 1;
}

// Exchanges the two names in folder, keeping errno.
void exchange(int folder, const char* path, const std::string& other) {
  const int saved = errno;
  // The C library's own: this file's renameat2 would watch the names.
  using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<RenameAt2>(dlsym(RTLD_NEXT, "renameat2"));
  real(folder, path, folder, other.c_str(), RENAME_EXCHANGE);
  errno = saved;
}

// Opens path in folder with the faults asked for; open does the real open.
void pauseAt(const char* moment);

template <typename Open>
int openWithFaults(int folder, const char* path, int flags, Open open) {
  if (refused(flags)) return -1;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) pauseAt("create");
  swapForFifo(folder, path, flags);
  const std::string partner = swapPartner(path, flags);
  if (partner.empty()) return open();
  exchange(folder, path, partner);
  const int fd = open();
  exchange(folder, path, partner);
  return fd;
}

int forward(const char* symbol, const char* path, int flags, mode_t mode) {
  const auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, symbol));
  return openWithFaults(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int forwardAt(const char* symbol, int folder, const char* path, int flags, mode_t mode) {
  const auto real = reinterpret_cast<OpenAtFunction>(dlsym(RTLD_NEXT, symbol));
  return openWithFaults(folder, path, flags, [&] { return real(folder, path, flags, mode); });
}

// Makes a file appear at path in folder, once, when path is the name of
// FLIPENC_TEST_APPEAR_ON_NAMING.
void appearBeforeNaming(int folder, const char* path) {
  static bool appeared = false;
  const char* name = std::getenv("FLIPENC_TEST_APPEAR_ON_NAMING");
  if (appeared || name == nullptr || std::strcmp(name, path) != 0) return;
  appeared = true;
  const int saved = errno;
  using OpenAt = int (*)(int, const char*, int, ...);
  const auto realOpenAt = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, "openat"));
  const int fd = realOpenAt(folder, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    static const char kContent[] = "appeared";
    using Write = ssize_t (*)(int, const void*, size_t);
    const auto realWrite = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    (void)!realWrite(fd, kContent, sizeof kContent - 1);
    close(fd);
  }
  errno = saved;
}

// Waits, the first time it is asked at moment, until the test has done what
// it does at that moment (see the top of the file). Gives up after a minute.
void pauseAt(const char* moment) {
  static bool paused = false;
  const char* wanted = std::getenv("FLIPENC_TEST_PAUSE_AT");
  const char* folder = std::getenv("FLIPENC_TEST_PAUSE_FOLDER");
  if (paused || wanted == nullptr || folder == nullptr || std::strcmp(wanted, moment) != 0) {
    return;
  }
  paused = true;
  const int saved = errno;
  const std::string reached = std::string(folder) + "/reached";
  const std::string go = std::string(folder) + "/go";
  using Open = int (*)(const char*, int, ...);
  const auto realOpen = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  const int fd = realOpen(reached.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  const timespec tick{0, 10 * 1000 * 1000};
  for (int wait = 0; wait < 6000 && access(go.c_str(), F_OK) != 0; ++wait) {
    nanosleep(&tick, nullptr);
  }
  errno = saved;
}

bool isRegularFile(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Bytes put so far, and the count after which writes stall (0: never).
std::uint64_t written = 0;
std::uint64_t stallAfter() {
  static const std::uint64_t bytes = [] {
    const char* value = std::getenv("FLIPENC_TEST_STALL_WRITES_AFTER");
    return value != nullptr ? std::strtoull(value, nullptr, 10) : 0;
  }();
  return bytes;
}

mode_t modeArgument(int flags, va_list arguments) {
  const bool takesMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return takesMode ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

constexpr const char* kPeeked = "read-by-another-user";

// Whether the user FLIPENC_TEST_PEEK_AS names could open fd's file for
// reading now; the answer is left as kPeeked in the working folder.
void peek(int fd) {
  const char* as = std::getenv("FLIPENC_TEST_PEEK_AS");
  if (as == nullptr || !isRegularFile(fd)) return;
  const int saved = errno;
  const auto uid = static_cast<uid_t>(std::strtoul(as, nullptr, 10));
  const pid_t child = fork();
  if (child == 0) {
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(2);
    }
    _exit(open(self, O_RDONLY) >= 0 ? 1 : 0);
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
      WEXITSTATUS(status) != 0) {
    close(open(kPeeked, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  errno = saved;
}

void holdFirstWrite(int fd) {
  static bool held = false;
  const char* marker = std::getenv("FLIPENC_TEST_HOLD_WRITE");
  if (held || marker == nullptr || !isRegularFile(fd)) return;
  held = true;
  const int saved = errno;
  close(open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  for (int wait = 0; wait < 3000 && access(marker, F_OK) == 0; ++wait) usleep(10000);
  errno = saved;
}

constexpr const char* kThrown = "threw-at-write";

void throwAtFirstWrite(int fd) {
  static bool thrown = false;
  const char* what = std::getenv("FLIPENC_TEST_THROW_AT_WRITE");
  if (thrown || what == nullptr || !isRegularFile(fd)) return;
  thrown = true;
  close(open(kThrown, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (std::strcmp(what, "memory") == 0) throw std::bad_alloc();
  throw std::logic_error("thrown at the first write");
}

template <typename Function>
Function next(const char* symbol) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

// The tool advises sequential reading of its input as soon as it is open,
// before it reads it or looks at any output.
int posix_fadvise(int fd, off_t offset, off_t length, int advice) {
  pauseAt("opened");
  return next<int (*)(int, off_t, off_t, int)>("posix_fadvise")(fd, offset, length, advice);
}

// Where off_t is 32 bits (i386, arm), a tool built with 64-bit offsets calls
// this one.
int posix_fadvise64(int fd, off64_t offset, off64_t length, int advice) {
  pauseAt("opened");
  return next<int (*)(int, off64_t, off64_t, int)>("posix_fadvise64")(fd, offset, length, advice);
}

ssize_t readlinkat(int folder, const char* path, char* buffer, size_t size) {
  pauseAt("readlink");
  return next<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat")(folder, path, buffer,
                                                                          size);
}

int statx(int folder, const char* path, int flags, unsigned int mask, struct statx* info) {
  const int result = next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx")(
      folder, path, flags, mask, info);
  const char* fault = std::getenv("FLIPENC_TEST_STATX");
  if (result != 0 || fault == nullptr) return result;
  static const std::int64_t firstSecond = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec);
  }();
  if (std::strcmp(fault, "birth-second") == 0) {
    info->stx_btime.tv_sec = firstSecond;
  } else {
    info->stx_mask &= ~unsigned(STATX_BTIME);
    info->stx_btime = {};
    info->stx_ctime.tv_sec = firstSecond;
    info->stx_ctime.tv_nsec = 0;
  }
  return result;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  const char* fault = std::getenv("FLIPENC_TEST_STATX");
  if (request == FS_IOC_GETVERSION && fault != nullptr &&
      std::strcmp(fault, "no-birth-no-generation") == 0) {
    errno = ENOTTY;
    return -1;
  }
  return next<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, argument);
}

ssize_t write(int fd, const void* data, size_t size) {
  holdFirstWrite(fd);
  throwAtFirstWrite(fd);
  static const bool watched = std::getenv("FLIPENC_TEST_PAUSE_AT") != nullptr;
  if (watched && isRegularFile(fd)) pauseAt("write");
  if (stallAfter() != 0 && written >= stallAfter()) {
    // Only a signal can end the wait, and the ones sent end the process.
    for (;;) pause();
  }
  const ssize_t put = next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
  if (put > 0) written += std::uint64_t(put);
  peek(fd);
  return put;
}

int fchmod(int fd, mode_t mode) {
  const int result = next<int (*)(int, mode_t)>("fchmod")(fd, mode);
  peek(fd);
  return result;
}

int fchown(int fd, uid_t owner, gid_t group) {
  const int result = next<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
  peek(fd);
  return result;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  const int result = next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(
      fd, name, value, size, flags);
  peek(fd);
  return result;
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return forward("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return forward("open64", path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return forwardAt("openat", folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return forwardAt("openat64", folder, path, flags, mode);
}

int fsync(int fd) {
  pauseAt("fsync");
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  pauseAt("name");
  appearBeforeNaming(toFolder, to);
  using LinkAt = int (*)(int, const char*, int, const char*, int);
  static const auto real = reinterpret_cast<LinkAt>(dlsym(RTLD_NEXT, "linkat"));
  return real(fromFolder, from, toFolder, to, flags);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  pauseAt("name");
  appearBeforeNaming(toFolder, to);
  using RenameAt = int (*)(int, const char*, int, const char*);
  static const auto real = reinterpret_cast<RenameAt>(dlsym(RTLD_NEXT, "renameat"));
  return real(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
  pauseAt("name");
  appearBeforeNaming(toFolder, to);
  using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<RenameAt2>(dlsym(RTLD_NEXT, "renameat2"));
  return real(fromFolder, from, toFolder, to, flags);
}

}  // extern "C"
