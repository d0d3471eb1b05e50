// Preloaded into the tool (LD_PRELOAD) to watch its key pause and to hold
// it at one moment of its way out, so that a test can count and order what
// the pause does without measuring time.
//
// - FLIPENC_WATCH_LOG=path: every ppoll (the pause's sleep) and every change
//   of the terminal's mode appends one line to path:
//     "ppoll <timeout in ms, -1 for none> <result> <errno> <entered> <returned>"
//     "mode pause" (a mode without ICANON) or "mode lines"
//   where entered and returned are CLOCK_MONOTONIC in nanoseconds (the
//   clock of the tool's steady_clock) as the call began and as it returned.
//   The lines are written with one write each, from signal handlers too.
// - FLIPENC_HOLD_AT=exit or after-exit-handlers, with FLIPENC_HOLD_FOLDER:
//   at the start of exit (the pause has just returned), or once every exit
//   handler of the tool has run (registered here before the tool's own, so
//   run after them), creates "held" in the folder, then waits until the
//   test writes a byte to the FIFO "go" there (which it made beforehand).
//   Signals that come meanwhile are handled there, as at that very moment.
// - FLIPENC_READ_PLAN=n,n,...: the first reads from a terminal take at most
//   n bytes each, 0 standing for a read that finds nothing yet (EAGAIN),
//   so that a test can split what it typed across reads; each read from a
//   terminal then appends "read <result>" to the log.
// Everything else goes to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using PollFunction = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using SetModeFunction = int (*)(int, int, const termios*);
using ExitFunction = void (*)(int);
using ReadFunction = ssize_t (*)(int, void*, size_t);

// Async-signal-safe: a fixed buffer, open, write, close.
class Line {
 public:
  void text(const char* s) {
    while (*s != '\0' && size_ < sizeof buffer_ - 1) buffer_[size_++] = *s++;
  }
  void number(long long value) {
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) text("-");
    while (count > 0 && size_ < sizeof buffer_ - 1) buffer_[size_++] = digits[--count];
  }
  void append() {
    const char* path = std::getenv("FLIPENC_WATCH_LOG");
    if (path == nullptr) return;
    buffer_[size_++] = '\n';
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = write(fd, buffer_, size_);
    close(fd);
  }

 private:
  char buffer_[96];
  std::size_t size_ = 0;
};

// Async-signal-safe.
long long monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool holdsAt(const char* moment) {
  const char* at = std::getenv("FLIPENC_HOLD_AT");
  return at != nullptr && std::strcmp(at, moment) == 0;
}

void hold() {
  const char* folder = std::getenv("FLIPENC_HOLD_FOLDER");
  if (folder == nullptr) return;
  char path[4096];
  const std::size_t length = std::strlen(folder);
  if (length + 8 > sizeof path) return;
  std::memcpy(path, folder, length);
  std::memcpy(path + length, "/held", 6);
  close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  std::memcpy(path + length, "/go", 4);
  const int go = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (go < 0) return;
  // Until the test writes its byte; signals may cut the wait short.
  for (;;) {
    pollfd watch{go, POLLIN, 0};
    poll(&watch, 1, -1);
    char byte;
    if (read(go, &byte, 1) == 1) break;
  }
  close(go);
}

void holdAfterExitHandlers() {
  hold();
}

// Registered before the tool's main runs, so that it runs after every exit
// handler the tool registers.
__attribute__((constructor)) void registerHold() {
  if (holdsAt("after-exit-handlers")) std::atexit(&holdAfterExitHandlers);
}

}  // namespace

extern "C" {

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  static const auto real = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "ppoll"));
  const long long entered = monotonicNs();
  const int result = real(fds, count, timeout, mask);
  const int saved = errno;
  const long long returned = monotonicNs();
  Line line;
  line.text("ppoll ");
  line.number(timeout == nullptr ? -1L : timeout->tv_sec * 1000L + timeout->tv_nsec / 1000000L);
  line.text(" ");
  line.number(result);
  line.text(" ");
  line.number(result < 0 ? saved : 0);
  line.text(" ");
  line.number(entered);
  line.text(" ");
  line.number(returned);
  line.append();
  errno = saved;
  return result;
}

int tcsetattr(int fd, int when, const termios* mode) {
  static const auto real = reinterpret_cast<SetModeFunction>(dlsym(RTLD_NEXT, "tcsetattr"));
  const int result = real(fd, when, mode);
  const int saved = errno;
  Line line;
  line.text((mode->c_lflag & ICANON) == 0 ? "mode pause" : "mode lines");
  line.append();
  errno = saved;
  return result;
}

ssize_t read(int fd, void* buffer, size_t size) {
  static const auto real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  static const char* plan = std::getenv("FLIPENC_READ_PLAN");
  if (plan == nullptr || !isatty(fd)) return real(fd, buffer, size);
  ssize_t result = 0;
  if (*plan == '\0') {
    result = real(fd, buffer, size);
  } else {
    char* end = nullptr;
    const unsigned long most = std::strtoul(plan, &end, 10);
    plan = *end == ',' ? end + 1 : end;
    if (most == 0) {
      errno = EAGAIN;
      result = -1;
    } else {
      result = real(fd, buffer, size < most ? size : most);
    }
  }
  const int saved = errno;
  Line line;
  line.text("read ");
  line.number(result);
  line.append();
  errno = saved;
  return result;
}

[[noreturn]] void exit(int status) {
  static const auto real = reinterpret_cast<ExitFunction>(dlsym(RTLD_NEXT, "exit"));
  if (holdsAt("exit")) hold();
  real(status);
  _exit(status);
}

}  // extern "C"
