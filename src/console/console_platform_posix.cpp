// The console on a POSIX terminal. Console input is standard input when it
// is a terminal; its bytes become key records through TerminalDecoder.
//
// Terminal modes: prepareConsoleInput only makes sure ISIG is on (Ctrl+C and
// Ctrl+\ stay signals, as processed input keeps Ctrl+C a control event).
// The start of the key wait switches to non-canonical, no-echo input without
// output flow control, so that every key, Ctrl+S and Ctrl+Q included,
// arrives at once. The mode found comes back, ISIG as it was at the start,
// on every way out: normal exit, death by any signal that ends the process,
// and while the job is stopped. The pause mode is safe to inherit as it is
// (VMIN 1: a shell left with it after SIGKILL still waits for input).
//
// Only the main thread puts the pause mode on: at the start, after a signal
// that may come with a change of the mode (SIGCONT after a stop), and once a
// second, since a change from elsewhere ("stty sane") sends no signal.
// Signal handlers only give the found mode back. The terminal is never read
// nor its mode changed while the job is in the background.
//
// Between two polls the pause sleeps in ppoll until input or a signal
// arrives, instead of the Windows console's 50 ms pump: an idle pause wakes
// at most once a second.
//
// Control events: SIGHUP and a hang-up of the input terminal are the close
// event, SIGTERM the shut-down event, SIGINT Ctrl+C and SIGQUIT Ctrl+Break.
// Each is passed to the control handler; a signal it declines ends the
// process by the signal's default action, after the terminal is restored.
// Once the handler is removed at exit, SIGHUP and SIGTERM end the process
// at once with status 0, the terminal restored, as the exit would have.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "console/console_platform.h"
#include "console/terminal_decoder.h"
#include "console/us_keyboard.h"
#include "posix/fatal_signals_posix.h"

#if defined(__linux__)
#include <linux/kd.h>
#endif

namespace flipenc {
namespace {

constexpr int kInputFd = STDIN_FILENO;
constexpr int kControlSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
// The longest the pause sleeps without looking at the terminal's mode.
constexpr std::chrono::milliseconds kModeCheckInterval{1000};
// The PC speaker's timer runs at this rate; a tone is given as its divisor.
constexpr std::uint32_t kSpeakerClockHz = 1193180;

// Standard input as a console handle: a plain token, never dereferenced.
ConsoleHandle standardInputHandle() {
  return reinterpret_cast<ConsoleHandle>(std::uintptr_t{1});
}

// State that signal handlers read. leave is written only while the signals
// whose handlers read it are held back (SignalsHeld).
struct SignalShared {
  termios leave{};                   // the mode to give back
  std::atomic<bool> changed{false};  // the terminal is in a mode of ours
  ControlHandler handler;
  std::atomic<bool> handlerActive{false};
  // The handler was removed at exit: the pause is over and the process is
  // on its way out with status 0.
  std::atomic<bool> exiting{false};
  ExitHandler exitHandler;
  // A signal of wakeSignals() was handled: the pause looks at the flag and
  // the mode again instead of sleeping.
  std::atomic<bool> wake{false};
};

SignalShared g_shared;

static_assert(std::atomic<bool>::is_always_lock_free);

using fatal_signals::SignalsHeld;

// Every signal whose handler touches the terminal, so that the main thread
// changes the mode and the record of it together. SIGTTOU stays
// deliverable: held, it would let a background job change the mode.
sigset_t terminalHandlerSignals() {
  sigset_t set;
  sigfillset(&set);
  sigdelset(&set, SIGTTOU);
  sigdelset(&set, SIGTTIN);
  return set;
}

// The signals that end the pause's sleep: the control events, and SIGCONT,
// after which the mode may have changed. Held from the last look at the
// wake flag until ppoll lets them in, so that none is missed in between.
sigset_t wakeSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kControlSignals) sigaddset(&set, signal);
  sigaddset(&set, SIGCONT);
  return set;
}

// Held, SIGTTIN turns a read from the background into a failure instead of
// a stop of the job.
sigset_t backgroundReadSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTTIN);
  return set;
}

// A terminal that is not the controlling one has no foreground group, and
// touching it stops nobody. Async-signal-safe.
bool inForeground() {
  const pid_t foreground = tcgetpgrp(kInputFd);
  return foreground == -1 || foreground == getpgrp();
}

// Gives the found mode back. Only in the foreground: a background job would
// be stopped for it, and the mode then belongs to the foreground's program.
// The fatal signals are held from taking the record to giving the mode
// back: a handler arriving in between would find nothing left to restore.
// Async-signal-safe: atomics, sigprocmask, tcgetpgrp, getpgrp and tcsetattr
// are.
void restoreTerminal() {
  const fatal_signals::Blocked held;
  if (g_shared.changed.exchange(false) && inForeground()) {
    tcsetattr(kInputFd, TCSANOW, &g_shared.leave);
  }
}

void restoreTerminalAtExit() {
  restoreTerminal();
}

// Registers the ways back once, before the first change of the mode.
void armRestore() {
  static bool armed = false;
  if (armed) return;
  armed = true;
  fatal_signals::setCleanup(fatal_signals::Cleanup::Terminal, &restoreTerminal);
  std::atexit(&restoreTerminalAtExit);
}

// With the signal's own info, which it keeps when it is passed on to its
// default action.
void setHandler(int signal, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(signal, &action, nullptr);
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

bool raiseControlEvent(std::uint32_t controlType) {
  return g_shared.handlerActive.load() &&
         g_shared.handler.function(g_shared.handler.context, controlType);
}

// A close or shut-down that comes once the handler is gone, at exit, only
// hurries the way out: closing an emulator's window hangs the terminal up,
// which ends the pause, and then sends SIGHUP to the job while it is still
// exiting.
bool endsTheExit(int signal) {
  return g_shared.exiting.load() && (signal == SIGHUP || signal == SIGTERM);
}

void onControlSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (!raiseControlEvent(controlTypeOf(signal))) {
    if (endsTheExit(signal)) fatal_signals::exitAfterCleanups(0);
    fatal_signals::dieBy(*info);
  }
  g_shared.wake.store(true);
  errno = savedErrno;
}

// Continued, perhaps by a shell that put its own mode back meanwhile.
void onContinue(int, siginfo_t*, void*) {
  g_shared.wake.store(true);
}

// Ctrl+Z: stop with the terminal as the shell expects it. The pause mode
// comes back once the job continues in the foreground (onContinue).
void onStop(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  restoreTerminal();
  fatal_signals::takeDefaultAction(*info);
  setHandler(SIGTSTP, &onStop);
  errno = savedErrno;
}

// A signal the process was started with ignored stays ignored, as with
// "nohup" or a background job of a shell without job control.
void installControlSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : kControlSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    setHandler(signal, &onControlSignal);
  }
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

// The pause mode derived from a mode: single keys as they come (VMIN 1,
// read only once poll shows bytes), no echo, no output flow control, and
// ISIG on so that Ctrl+C stays a signal.
termios pauseModeOf(termios mode) {
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_lflag |= ISIG;
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

bool inPauseMode(const termios& mode) {
  const termios wanted = pauseModeOf(mode);
  return mode.c_lflag == wanted.c_lflag && mode.c_iflag == wanted.c_iflag &&
         mode.c_cc[VMIN] == wanted.c_cc[VMIN] && mode.c_cc[VTIME] == wanted.c_cc[VTIME];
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
    return fcntl(kInputFd, F_GETFD) == -1 ? nullptr : standardInputHandle();
  }

  bool getConsoleMode(ConsoleHandle input, std::uint32_t& mode) override {
    termios current{};
    if (input != standardInputHandle() || !isatty(kInputFd) || tcgetattr(kInputFd, &current) != 0) {
      return false;
    }
    mode = (current.c_lflag & ISIG) != 0 ? kEnableProcessedInput : 0;
    return true;
  }

  // Only processed input has a terminal counterpart here: ISIG. What it
  // changes is put back at exit.
  void setConsoleMode(ConsoleHandle input, std::uint32_t mode) override {
    if (input != standardInputHandle()) return;
    SignalsHeld held(terminalHandlerSignals());
    termios current{};
    if (!inForeground() || tcgetattr(kInputFd, &current) != 0) return;
    const bool wanted = (mode & kEnableProcessedInput) != 0;
    if (((current.c_lflag & ISIG) != 0) == wanted) return;
    foundIsig_ = (current.c_lflag & ISIG) != 0;
    isigChanged_ = true;
    if (wanted) {
      current.c_lflag |= ISIG;
    } else {
      current.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    }
    setMode(current);
  }

  void beginKeyWait(ConsoleHandle input) override {
    if (input != standardInputHandle() || waiting_ || !isatty(kInputFd)) return;
    waiting_ = true;
    if (const char* name = ttyname(kInputFd)) {
      const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) readFd_ = fd;
    }
    installControlSignals();
    setHandler(SIGTSTP, &onStop);
    setHandler(SIGCONT, &onContinue);
    keepPauseMode();
    nextModeCheck_ = Clock::now() + kModeCheckInterval;
  }

  // Reads only what poll shows is there, and only in the foreground.
  bool peekInput(ConsoleHandle input, InputRecord& record) override {
    if (input != standardInputHandle() || !waiting_) return false;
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

  void removeControlHandler(ControlHandler) override {
    g_shared.exiting.store(true);
    g_shared.handlerActive.store(false);
  }

  std::uint32_t virtualKeyChar(std::uint16_t virtualKey) override {
    return usVirtualKeyChar(virtualKey);
  }

  // Between two polls: sleeps until input or a signal arrives, or until
  // the mode is due to be looked at again; an unfinished sequence waits at
  // most milliseconds for the rest of its bytes.
  void sleep(std::uint32_t milliseconds) override {
    // A sequence still unfinished after a whole interval gets no more bytes.
    pendingAtSleep_ = decoder_.hasPending();
    std::chrono::milliseconds timeout = kModeCheckInterval;
    if (waiting_) {
      const Clock::time_point now = Clock::now();
      if (now >= nextModeCheck_) {
        keepPauseMode();
        nextModeCheck_ = now + kModeCheckInterval;
      }
      timeout = std::chrono::ceil<std::chrono::milliseconds>(nextModeCheck_ - now);
    }
    if (pendingAtSleep_) timeout = std::min(timeout, std::chrono::milliseconds{milliseconds});
    const bool watchInput = waiting_ && !hungUp_ && inForeground();
    pollfd watch{kInputFd, POLLIN, 0};
    const int ready = waitForWake(watchInput ? &watch : nullptr, timeout);
    if (ready < 0) {
      nextModeCheck_ = Clock::now();  // a signal: SIGCONT may come with a new mode
      return;
    }
    if (ready == 0) return;
    if ((watch.revents & POLLIN) != 0) inputReady_ = true;
    if ((watch.revents & POLLHUP) != 0) {
      // A hung-up terminal gives no more keys: that is the close event.
      hungUp_ = true;
      raiseControlEvent(kCtrlCloseEvent);
    }
    // A failed terminal is always "ready": sleep instead of spinning.
    if ((watch.revents & (POLLERR | POLLNVAL)) != 0 && !hungUp_) {
      waitForWake(nullptr, timeout);
    }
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

  // Switches to mode, first keeping the mode found as the one to give back
  // when the terminal is not already in a mode of ours. Called with the
  // signals held and in the foreground.
  void setMode(const termios& mode) {
    if (!g_shared.changed.load()) {
      termios current{};
      if (tcgetattr(kInputFd, &current) != 0) return;
      if (isigChanged_) {
        current.c_lflag = foundIsig_ ? (current.c_lflag | ISIG)
                                     : (current.c_lflag & ~static_cast<tcflag_t>(ISIG));
      }
      g_shared.leave = current;
      armRestore();
      g_shared.changed.store(true);
    }
    tcsetattr(kInputFd, TCSANOW, &mode);
  }

  // The pause mode, applied again whenever it is found changed: "stty sane"
  // from elsewhere, or a shell that put its own mode back after the job was
  // stopped with SIGSTOP and continued.
  void keepPauseMode() {
    SignalsHeld held(terminalHandlerSignals());
    termios current{};
    if (!inForeground() || tcgetattr(kInputFd, &current) != 0) return;
    if (g_shared.changed.load() && inPauseMode(current)) return;
    setMode(pauseModeOf(current));
  }

  // Waits in ppoll on watch (none when null) for at most timeout, with the
  // wake signals let in only there. Returns ppoll's count, or -1 when a wake
  // signal came.
  static int waitForWake(pollfd* watch, std::chrono::milliseconds timeout) {
    const sigset_t wake = wakeSignals();
    sigset_t before{};
    sigprocmask(SIG_BLOCK, &wake, &before);
    int ready = -1;
    if (!g_shared.wake.exchange(false)) {
      sigset_t during = before;
      for (int signal : kControlSignals) sigdelset(&during, signal);
      sigdelset(&during, SIGCONT);
      timespec limit{};
      limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
      limit.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
      ready = ppoll(watch, watch != nullptr ? 1 : 0, &limit, &during);
      if (ready < 0 && errno != EINTR) {
        // Not a signal: wait without ppoll rather than spin.
        sleepMs(static_cast<std::uint32_t>(timeout.count()));
        ready = 0;
      }
      g_shared.wake.store(false);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return ready;
  }

  // Reads what poll shows is there, only in the foreground, from a
  // non-blocking file of its own when the terminal can be opened again (the
  // shell's standard input stays blocking): the read can never wait.
  ssize_t readReady(std::uint8_t* bytes, std::size_t size) const {
    SignalsHeld held(backgroundReadSignals());
    pollfd watch{readFd_, POLLIN, 0};
    if (!inForeground() || poll(&watch, 1, 0) != 1 || (watch.revents & POLLIN) == 0) return 0;
    return read(readFd_, bytes, size);
  }

  // Reads only after the sleep saw input (or before the first sleep: keys
  // typed ahead), until a read finds none.
  void fill() {
    std::array<std::uint8_t, 32> bytes{};
    bool gotBytes = false;
    while (queue_.empty() && inputReady_) {
      const ssize_t count = readReady(bytes.data(), bytes.size());
      if (count <= 0) {
        inputReady_ = false;
        break;
      }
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

  using Clock = std::chrono::steady_clock;

  TerminalDecoder decoder_;
  RecordQueue queue_;
  bool pendingAtSleep_ = false;
  bool inputReady_ = true;           // the terminal may have bytes to read
  Clock::time_point nextModeCheck_;  // when the sleep looks at the mode again
  bool waiting_ = false;
  bool hungUp_ = false;
  int readFd_ = kInputFd;
  bool isigChanged_ = false;  // prepareConsoleInput changed ISIG
  bool foundIsig_ = false;    // ISIG as the run found it
};

}  // namespace

ConsolePlatform& systemConsolePlatform() {
  static PosixConsolePlatform platform;
  return platform;
}

}  // namespace flipenc
