// Preloaded into the tool (LD_PRELOAD) to give its opens the faults of a
// real system, chosen by environment variables:
// - FLIPENC_TEST_REFUSE_TMPFILE=1: every open with O_TMPFILE fails with
//   EOPNOTSUPP, as on a file system without unnamed temporary files, so the
//   tool takes its named-temporary path.
// - FLIPENC_TEST_FIFO_ON_OPEN=name: the first open of name without write
//   access (for reading, or O_PATH) finds a FIFO there, put in place of the
//   file just before the open, as another process could do between the
//   tool's type check and its open.
// - FLIPENC_TEST_STALL_WRITES_AFTER=bytes: once the tool's writes have put
//   that many bytes, its next write waits for ever, as on a disk that has
//   stopped: a signal then reaches the tool in the middle of its copy
//   whatever the input's size.
// Everything else goes to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

int forward(const char* symbol, const char* path, int flags, mode_t mode) {
  if (refused(flags)) return -1;
  swapForFifo(AT_FDCWD, path, flags);
  const auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, symbol));
  return real(path, flags, mode);
}

int forwardAt(const char* symbol, int folder, const char* path, int flags, mode_t mode) {
  if (refused(flags)) return -1;
  swapForFifo(folder, path, flags);
  const auto real = reinterpret_cast<OpenAtFunction>(dlsym(RTLD_NEXT, symbol));
  return real(folder, path, flags, mode);
}

using WriteFunction = ssize_t (*)(int, const void*, size_t);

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

}  // namespace

extern "C" {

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

ssize_t write(int fd, const void* data, size_t count) {
  if (stallAfter() != 0 && written >= stallAfter()) {
    // Only a signal can end the wait, and the ones sent end the process.
    for (;;) pause();
  }
  const auto real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  const ssize_t put = real(fd, data, count);
  if (put > 0) written += std::uint64_t(put);
  return put;
}

}  // extern "C"
