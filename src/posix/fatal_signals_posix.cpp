#include "posix/fatal_signals_posix.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iterator>

namespace flipenc::fatal_signals {
namespace {

// The signals whose default action ends the process (with or without a core
// file), by the POSIX and Linux tables; SIGKILL cannot be caught.
constexpr int kFixedFatalSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGIO) && (!defined(SIGPOLL) || SIGIO == SIGPOLL) && defined(__linux__)
    SIGIO,  // on Linux, unlike the BSDs, its default action ends the process
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGEMT)
    SIGEMT,
#endif
#if defined(SIGLOST) && (!defined(SIGPWR) || SIGLOST != SIGPWR)
    SIGLOST,
#endif
};

constexpr auto kSlots = static_cast<std::size_t>(Cleanup::kCount);
std::atomic<void (*)()> g_cleanups[kSlots];
std::atomic<bool> g_installed{false};

static_assert(std::atomic<void (*)()>::is_always_lock_free);

// A stack for the handlers, so that a fault from a stack overflow still
// cleans up.
alignas(16) char g_alternateStack[64 * 1024];

template <typename Visit>
void forEachFatal(Visit visit) {
  for (int signal : kFixedFatalSignals) visit(signal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) visit(signal);
#endif
}

sigset_t fatalSet() {
  sigset_t set;
  sigemptyset(&set);
  forEachFatal([&](int signal) { sigaddset(&set, signal); });
  return set;
}

// Async-signal-safe throughout: atomics, sigaction, sigprocmask, syscall,
// raise. The fatal signals stay held for good: the process is ending, and
// a cleanup cut short by a second one would never run again.
void runCleanupsHeld() {
  const sigset_t set = fatalSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  for (auto& slot : g_cleanups) {
    if (void (*cleanup)() = slot.exchange(nullptr)) cleanup();
  }
}

// To this thread, with info as it came; raise() where the system has no way
// to pass it on.
void sendAgain(const siginfo_t& info) {
#if defined(__linux__) && defined(SYS_rt_tgsigqueueinfo)
  siginfo_t copy = info;
  if (syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), info.si_signo, &copy) == 0) {
    return;
  }
#endif
  raise(info.si_signo);
}

// The kernel's own SIGXFSZ, from a write past the file-size limit: no
// other process can send SI_USER with this process's id.
bool raisedByOwnWrite(const siginfo_t& info) {
  return info.si_signo == SIGXFSZ && info.si_code == SI_USER && info.si_pid == getpid();
}

void onFatalSignal(int, siginfo_t* info, void*) {
  if (raisedByOwnWrite(*info)) return;
  dieBy(*info);
}

// Keeps a stack already set that is at least as big (a sanitizer's, or one
// of the program's own).
void ensureAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_size >= sizeof g_alternateStack) {
    return;
  }
  stack_t alternate{};
  alternate.ss_sp = g_alternateStack;
  alternate.ss_size = sizeof g_alternateStack;
  sigaltstack(&alternate, nullptr);
}

}  // namespace

void installHandlers() {
  if (g_installed.exchange(true)) return;
  ensureAlternateStack();
  struct sigaction handler {};
  handler.sa_sigaction = &onFatalSignal;
  handler.sa_mask = fatalSet();
  handler.sa_flags = SA_ONSTACK | SA_SIGINFO;
  forEachFatal([&](int signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) return;
    // Ignored stays ignored; a handler of someone else's stays theirs.
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) return;
    sigaction(signal, &handler, nullptr);
  });
}

void setCleanup(Cleanup slot, void (*cleanup)()) {
  g_cleanups[static_cast<std::size_t>(slot)].store(cleanup);
  if (cleanup != nullptr) installHandlers();
}

void takeDefaultAction(const siginfo_t& info) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(info.si_signo, &fallback, nullptr);
  // Sent while still held (as in its own handler), it arrives at the unblock.
  sendAgain(info);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, info.si_signo);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void dieBy(const siginfo_t& info) {
  runCleanupsHeld();
  takeDefaultAction(info);
  // Not reached for a signal that ends the process; never return to a fault.
  _exit(128 + info.si_signo);
}

void exitAfterCleanups(int status) {
  runCleanupsHeld();
  _exit(status);
}

SignalsHeld::SignalsHeld(const sigset_t& set) {
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld() {
  sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

Blocked::Blocked() : SignalsHeld(fatalSet()) {}

}  // namespace flipenc::fatal_signals
