#include "transcoder/staged_cleanup_posix.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>

namespace flipenc {
namespace {

// The signals whose default action ends the process, other than those of a
// fault in the process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT).
constexpr int kFatalSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGALRM,   SIGUSR1,
                                 SIGUSR2, SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// The staged file: its name, and its folder's descriptor.
std::atomic<char*> g_stagedName{nullptr};
std::atomic<int> g_stagedFolder{-1};
struct sigaction g_previous[std::size(kFatalSignals)];
bool g_installed[std::size(kFatalSignals)];

static_assert(std::atomic<char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

sigset_t fatalSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kFatalSignals) sigaddset(&set, signal);
  return set;
}

// Async-signal-safe: unlinkat, sigaction, sigprocmask and raise are.
void removeStagedAndDie(int signal) {
  if (char* name = g_stagedName.exchange(nullptr)) unlinkat(g_stagedFolder.load(), name, 0);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

}  // namespace

CleanupSignalsBlocked::CleanupSignalsBlocked() {
  const sigset_t set = fatalSignalSet();
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() {
  sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

void armStagedCleanup(int folderFd, const std::string& name) {
  disarmStagedCleanup();
  char* copy = new char[name.size() + 1];
  std::memcpy(copy, name.c_str(), name.size() + 1);
  g_stagedFolder.store(folderFd);
  g_stagedName.store(copy);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction current {};
    sigaction(kFatalSignals[i], nullptr, &current);
    // A signal that is ignored or already handled by someone else keeps that.
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) continue;
    struct sigaction cleanup {};
    cleanup.sa_handler = &removeStagedAndDie;
    cleanup.sa_mask = fatalSignalSet();
    sigaction(kFatalSignals[i], &cleanup, &g_previous[i]);
    g_installed[i] = true;
  }
}

void disarmStagedCleanup() {
  delete[] g_stagedName.exchange(nullptr);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (!g_installed[i]) continue;
    sigaction(kFatalSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

}  // namespace flipenc
