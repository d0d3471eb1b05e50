// Preloaded into the tool (LD_PRELOAD) to make it crash for real in the
// middle of its key pause: once the file named by FLIPENC_CRASH_TRIGGER
// exists, the next sleep of the pause (a ppoll, at most a second away) writes through
// a null pointer (FLIPENC_CRASH=segv) or calls abort (FLIPENC_CRASH=abort)
// on the tool's own thread. With FLIPENC_SIGNAL_AT_MODE_CHANGE set to a
// signal's number instead, each change of the terminal's mode once the
// trigger exists first raises that signal: a second signal while the
// terminal is being given back. Everything else goes to the C library unchanged.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using PollFunction = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using SetModeFunction = int (*)(int, int, const termios*);

bool triggered() {
  const char* trigger = std::getenv("FLIPENC_CRASH_TRIGGER");
  return trigger != nullptr && access(trigger, F_OK) == 0;
}

void crashIfTriggered() {
  const char* how = std::getenv("FLIPENC_CRASH");
  if (how == nullptr || !triggered()) return;
  if (std::strcmp(how, "abort") == 0) std::abort();
  *static_cast<volatile int*>(nullptr) = 1;
}

}  // namespace

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  crashIfTriggered();
  static const auto real = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "ppoll"));
  return real(fds, count, timeout, mask);
}

extern "C" int tcsetattr(int fd, int when, const termios* mode) {
  const char* signal = std::getenv("FLIPENC_SIGNAL_AT_MODE_CHANGE");
  if (signal != nullptr && triggered()) raise(std::atoi(signal));
  static const auto real = reinterpret_cast<SetModeFunction>(dlsym(RTLD_NEXT, "tcsetattr"));
  return real(fd, when, mode);
}
