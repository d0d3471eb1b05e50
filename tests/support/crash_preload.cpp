// Preloaded into the tool (LD_PRELOAD) to make it crash for real in the
// middle of its key pause: once the file named by FLIPENC_CRASH_TRIGGER
// exists, the next wait of the pause (a poll with a time-out) writes through
// a null pointer (FLIPENC_CRASH=segv) or calls abort (FLIPENC_CRASH=abort)
// on the tool's own thread. Everything else goes to the C library unchanged.
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using PollFunction = int (*)(pollfd*, nfds_t, int);

void crashIfTriggered() {
  const char* trigger = std::getenv("FLIPENC_CRASH_TRIGGER");
  const char* how = std::getenv("FLIPENC_CRASH");
  if (trigger == nullptr || how == nullptr || access(trigger, F_OK) != 0) return;
  if (std::strcmp(how, "abort") == 0) std::abort();
  *static_cast<volatile int*>(nullptr) = 1;
}

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  if (timeout > 0) crashIfTriggered();
  static const auto real = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
  return real(fds, count, timeout);
}
