// Preloaded into the tool (LD_PRELOAD) to stand for a file system without
// unnamed temporary files: every open with O_TMPFILE fails with EOPNOTSUPP,
// as it does on such a file system, so the tool takes its named-temporary
// path. Everything else goes to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

using OpenAtFunction = int (*)(int, const char*, int, ...);

bool refused(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE) return false;
  errno = EOPNOTSUPP;
  return true;
}

int forward(const char* symbol, const char* path, int flags, mode_t mode) {
  if (refused(flags)) return -1;
  const auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, symbol));
  return real(path, flags, mode);
}

int forwardAt(const char* symbol, int folder, const char* path, int flags, mode_t mode) {
  if (refused(flags)) return -1;
  const auto real = reinterpret_cast<OpenAtFunction>(dlsym(RTLD_NEXT, symbol));
  return real(folder, path, flags, mode);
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

}  // extern "C"
