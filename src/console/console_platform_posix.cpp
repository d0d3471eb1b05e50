// The console on a POSIX terminal. Console input is standard input when it
// is a terminal; its bytes become key records through TerminalDecoder.
//
// Terminal modes: prepareConsoleInput only makes sure ISIG is on (Ctrl+C and
// Ctrl+\ stay signals, as processed input keeps Ctrl+C a control event).
// The first poll of the pause saves the mode and switches to non-canonical,
// no-echo input without output flow control, so that every key, Ctrl+S and
// Ctrl+Q included, arrives at once. The saved mode comes back on every way
// out: normal exit, death by a signal, and while the job is stopped.
//
// Control events: SIGHUP is the close event, SIGTERM the shut-down event,
// SIGINT Ctrl+C and SIGQUIT Ctrl+Break. Each is passed to the control
// handler; one it declines ends the process by the signal's default action,
// after the terminal is restored.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/fatal_signals_posix.h"
#include "console/console_platform.h"
#include "console/terminal_decoder.h"
#include "console/us_keyboard.h"

#if defined(__linux__)
#include <linux/kd.h>
#endif

namespace flipenc {
namespace {

constexpr int kInputFd = STDIN_FILENO;
constexpr int kControlSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
// The PC speaker's timer runs at this rate; a tone is given as its divisor.
constexpr std::uint32_t kSpeakerClockHz = 1193180;

// State that signal handlers read. Plain fields are written before the
// handlers that read them are installed and never again.
struct SignalShared {
  termios saved{};                        // the mode found at the first poll
  termios paused{};                       // the mode of the pause
  std::atomic<bool> pauseWanted{false};   // the pause has begun
  std::atomic<bool> pauseApplied{false};  // the terminal is in the pause mode
  ControlHandler handler;
  std::atomic<bool> handlerActive{false};
  ExitHandler exitHandler;
};

SignalShared g_shared;

static_assert(std::atomic<bool>::is_always_lock_free);

// A terminal that is not the controlling one has no foreground group, and
// changing its mode stops nobody.
bool inForeground() {
  const pid_t foreground = tcgetpgrp(kInputFd);
  return foreground == -1 || foreground == getpgrp();
}

// Async-signal-safe: tcsetattr, tcgetpgrp and getpgrp are.
void restoreTerminal() {
  if (g_shared.pauseApplied.exchange(false)) tcsetattr(kInputFd, TCSANOW, &g_shared.saved);
}

// Only in the foreground: a background job changing the mode would be
// stopped by SIGTTOU. A job sent to the background gets its mode back when
// it returns (SIGCONT).
void applyPauseMode() {
  if (!g_shared.pauseWanted.load() || !inForeground()) return;
  // Marked first, so that a signal arriving meanwhile restores.
  g_shared.pauseApplied.store(true);
  tcsetattr(kInputFd, TCSANOW, &g_shared.paused);
}

void setHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // A continue handled in the middle of a handler could put the pause mode
  // back between the restore and the stop or end that it prepares.
  sigaddset(&action.sa_mask, SIGCONT);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// Takes the signal's default action now, with the terminal restored: for
// Ctrl+Z, a stop that the handler returns from when the job continues.
void stopBy(int signal) {
  restoreTerminal();
  setHandler(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

std::uint32_t controlTypeOf(int signal) {
  switch (signal) {
    case SIGHUP:
      return kCtrlCloseEvent;
    case SIGTERM:
      return kCtrlShutdownEvent;
    case SIGQUIT:
      return kCtrlBreakEvent;
    default:
      return kCtrlCEvent;
  }
}

void onControlSignal(int signal) {
  const int savedErrno = errno;
  const bool handled = g_shared.handlerActive.load() &&
                       g_shared.handler.function(g_shared.handler.context, controlTypeOf(signal));
  if (!handled) fatal_signals::dieBy(signal);
  errno = savedErrno;
}

// Ctrl+Z: stop with the terminal as the shell expects it, resume in the
// pause mode.
void onStop(int) {
  const int savedErrno = errno;
  stopBy(SIGTSTP);
  setHandler(SIGTSTP, &onStop);
  applyPauseMode();
  errno = savedErrno;
}

void onContinue(int) {
  const int savedErrno = errno;
  if (!g_shared.pauseApplied.load()) applyPauseMode();
  errno = savedErrno;
}

void installControlSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : kControlSignals) setHandler(signal, &onControlSignal);
}

void restoreTerminalAtExit() {
  restoreTerminal();
}

void runExitHandler() {
  g_shared.exitHandler.function(g_shared.exitHandler.context);
}

void sleepMs(std::uint32_t milliseconds) {
  timespec duration{};
  duration.tv_sec = static_cast<time_t>(milliseconds / 1000);
  duration.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  nanosleep(&duration, nullptr);
}

// Records decoded and not yet read; filled only when empty, so one read's
// worth of records always fits.
class RecordQueue : public RecordSink {
 public:
  void emit(const InputRecord& record) override {
    if (count_ < records_.size()) records_[(head_ + count_++) % records_.size()] = record;
  }
  bool empty() const { return count_ == 0; }
  const InputRecord& front() const { return records_[head_]; }
  void pop() {
    head_ = (head_ + 1) % records_.size();
    --count_;
  }

 private:
  std::array<InputRecord, 2 * TerminalDecoder::kMaxPending> records_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

class PosixConsolePlatform final : public ConsolePlatform {
 public:
  ConsoleHandle stdInputHandle() override {
    return fcntl(kInputFd, F_GETFD) == -1 ? nullptr : static_cast<ConsoleHandle>(&g_shared);
  }

  bool getConsoleMode(ConsoleHandle input, std::uint32_t& mode) override {
    termios mode_{};
    if (input == nullptr || !isatty(kInputFd) || tcgetattr(kInputFd, &mode_) != 0) return false;
    mode = (mode_.c_lflag & ISIG) != 0 ? kEnableProcessedInput : 0;
    return true;
  }

  // Only processed input has a terminal counterpart here: ISIG.
  void setConsoleMode(ConsoleHandle input, std::uint32_t mode) override {
    termios current{};
    if (input == nullptr || tcgetattr(kInputFd, &current) != 0) return;
    const bool wanted = (mode & kEnableProcessedInput) != 0;
    if (((current.c_lflag & ISIG) != 0) == wanted) return;
    if (wanted) {
      current.c_lflag |= ISIG;
    } else {
      current.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    }
    tcsetattr(kInputFd, TCSANOW, &current);
  }

  bool peekInput(ConsoleHandle input, InputRecord& record) override {
    if (input == nullptr || !isatty(kInputFd)) return false;
    beginPause();
    if (queue_.empty()) fill();
    if (queue_.empty()) return false;
    record = queue_.front();
    return true;
  }

  std::uint32_t readInput(ConsoleHandle, InputRecord& record) override {
    if (queue_.empty()) return 0;
    record = queue_.front();
    queue_.pop();
    return 1;
  }

  void installControlHandler(ControlHandler handler) override {
    g_shared.handler = handler;
    g_shared.handlerActive.store(true);
    installControlSignals();
  }

  void removeControlHandler(ControlHandler) override { g_shared.handlerActive.store(false); }

  std::uint32_t virtualKeyChar(std::uint16_t virtualKey) override {
    return usVirtualKeyChar(virtualKey);
  }

  void sleep(std::uint32_t milliseconds) override {
    // A sequence still unfinished after a whole interval gets no more bytes.
    pendingAtSleep_ = decoder_.hasPending();
    if (g_shared.pauseApplied.load()) {
      pollfd watch{kInputFd, POLLIN, 0};
      const int ready = poll(&watch, 1, static_cast<int>(milliseconds));
      // A hung-up or failed terminal is always "ready": sleep instead of spinning.
      if (ready <= 0 || (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return;
    }
    sleepMs(milliseconds);
  }

  void beep(std::uint32_t frequency, std::uint32_t milliseconds) override {
    // The controlling terminal, never standard output or standard error.
    const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
      if (!linuxConsoleTone(tty, frequency, milliseconds)) {
        [[maybe_unused]] const ssize_t written = write(tty, "\a", 1);
      }
      close(tty);
    }
    // The call lasts as long as the tone, as on the Windows console.
    sleepMs(milliseconds);
  }

  void registerAtExit(ExitHandler handler) override {
    g_shared.exitHandler = handler;
    std::atexit(&runExitHandler);
  }

 private:
  // The tone request of a Linux virtual terminal; false anywhere else.
  static bool linuxConsoleTone(int tty, std::uint32_t frequency, std::uint32_t milliseconds) {
#if defined(__linux__)
    if (frequency == 0) return false;
    const unsigned long request =
        (static_cast<unsigned long>(milliseconds) << 16) | (kSpeakerClockHz / frequency & 0xFFFF);
    return ioctl(tty, KDMKTONE, request) == 0;
#else
    (void)tty;
    (void)frequency;
    (void)milliseconds;
    return false;
#endif
  }

  // The first poll: save the mode and switch to the pause mode.
  void beginPause() {
    if (g_shared.pauseWanted.load()) return;
    if (tcgetattr(kInputFd, &g_shared.saved) != 0) return;
    g_shared.paused = g_shared.saved;
    g_shared.paused.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    g_shared.paused.c_iflag &= ~static_cast<tcflag_t>(IXON);
    g_shared.paused.c_cc[VMIN] = 0;  // reads return at once, with what is there
    g_shared.paused.c_cc[VTIME] = 0;
    fatal_signals::setCleanup(fatal_signals::Cleanup::Terminal, &restoreTerminal);
    installControlSignals();
    setHandler(SIGTSTP, &onStop);
    setHandler(SIGCONT, &onContinue);
    std::atexit(&restoreTerminalAtExit);
    g_shared.pauseWanted.store(true);
    applyPauseMode();
  }

  void fill() {
    std::array<std::uint8_t, 32> bytes{};
    bool gotBytes = false;
    while (queue_.empty()) {
      const ssize_t count = read(kInputFd, bytes.data(), bytes.size());
      if (count <= 0) break;
      gotBytes = true;
      decoder_.feed(std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(count)),
                    queue_);
    }
    if (gotBytes) {
      pendingAtSleep_ = false;
    } else if (pendingAtSleep_ && decoder_.hasPending()) {
      decoder_.flush(queue_);
    }
  }

  TerminalDecoder decoder_;
  RecordQueue queue_;
  bool pendingAtSleep_ = false;
};

}  // namespace

ConsolePlatform& systemConsolePlatform() {
  static PosixConsolePlatform platform;
  return platform;
}

}  // namespace flipenc
