// The handlers of the signals that end the process, in child processes of
// their own: the death a tracer (or a core file) sees, and the alternate
// stack they run on.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "posix/fatal_signals_posix.h"

namespace flipenc {
namespace {

// The write end of a pipe the cleanup reports on.
int g_cleanupPipe = -1;

void reportCleanup() {
  [[maybe_unused]] const ssize_t written = write(g_cleanupPipe, "c", 1);
}

pid_t waitChild(pid_t pid, int& status) {
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got == -1 && errno == EINTR);
  return got;
}

// A child that registers a cleanup, stops once so that its tracer can act,
// then runs body, which must end it.
struct TracedRun {
  std::vector<siginfo_t> deliveries;  // every signal delivered, in order
  int status = 0;
  bool cleanupRan = false;
};

TracedRun runTraced(const std::function<void()>& body, const std::function<void(pid_t)>& atStop) {
  TracedRun run;
  int report[2];
  if (pipe(report) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    g_cleanupPipe = report[1];
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    // A sanitizer's handler would take the fault first.
    signal(SIGSEGV, SIG_DFL);
    fatal_signals::setCleanup(fatal_signals::Cleanup::StagedFile, &reportCleanup);
    alarm(10);  // a run that never dies ends all the same, by another signal
    raise(SIGSTOP);
    body();
    _exit(99);
  }
  close(report[1]);
  bool first = true;
  int status = 0;
  while (pid > 0 && waitChild(pid, status) == pid && WIFSTOPPED(status)) {
    int passOn = WSTOPSIG(status);
    if (first) {
      first = false;
      passOn = 0;
      atStop(pid);
    } else {
      siginfo_t info{};
      ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info);
      run.deliveries.push_back(info);
    }
    ptrace(PTRACE_CONT, pid, nullptr, passOn);
  }
  run.status = status;
  char byte = 0;
  run.cleanupRan = read(report[0], &byte, 1) == 1 && byte == 'c';
  close(report[0]);
  return run;
}

// Whoever watches the death sees the signal as it first came: a fault's own
// code and address, or the process that sent it and its value, not a
// signal the dying process sent itself.
TEST(FatalSignals, TheDeathCarriesTheSignalsOwnOrigin) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const pid_t self = getpid();
  const struct {
    const char* name;
    int signal;
    std::function<void()> body;
    std::function<void(pid_t)> atStop;
    std::function<void(const siginfo_t&)> expectOrigin;
  } cases[] = {
      {"a read of a page with no access", SIGSEGV,
       [&] { [[maybe_unused]] const char byte = *static_cast<volatile char*>(page); }, [](pid_t) {},
       [&](const siginfo_t& info) {
         EXPECT_EQ(info.si_code, SEGV_ACCERR);
         EXPECT_EQ(info.si_addr, page);
       }},
      {"a signal with a value from another process", SIGUSR1,
       [] {
         for (;;) pause();
       },
       [](pid_t child) { sigqueue(child, SIGUSR1, sigval{.sival_int = 42}); },
       [&](const siginfo_t& info) {
         EXPECT_EQ(info.si_code, SI_QUEUE);
         EXPECT_EQ(info.si_pid, self);
         EXPECT_EQ(info.si_value.sival_int, 42);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TracedRun run = runTraced(c.body, c.atStop);
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), c.signal);
    EXPECT_TRUE(run.cleanupRan);
    ASSERT_FALSE(run.deliveries.empty());
    EXPECT_EQ(run.deliveries.back().si_signo, c.signal);
    c.expectOrigin(run.deliveries.back());
  }
  munmap(page, 4096);
}

// SIGXFSZ: the kernel's own, from a write past the file-size limit, only
// fails the write; the same signal sent by another process ends the run.
TEST(FatalSignals, AFileSizeSignalEndsTheRunOnlyWhenSent) {
  const TracedRun pastTheLimit = runTraced(
      [] {
        char name[] = "/tmp/flipenc-fsize-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) _exit(2);
        unlink(name);
        const rlimit limit{1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        const std::vector<char> bytes(4096, 'x');
        const bool failed = write(fd, bytes.data(), bytes.size()) < ssize_t(bytes.size()) &&
                            write(fd, bytes.data(), bytes.size()) < 0 && errno == EFBIG;
        _exit(failed ? 0 : 4);
      },
      [](pid_t) {});
  EXPECT_TRUE(WIFEXITED(pastTheLimit.status) && WEXITSTATUS(pastTheLimit.status) == 0)
      << "status " << pastTheLimit.status;
  EXPECT_FALSE(pastTheLimit.cleanupRan);

  const TracedRun sent = runTraced(
      [] {
        for (;;) pause();
      },
      [](pid_t child) { kill(child, SIGXFSZ); });
  ASSERT_TRUE(WIFSIGNALED(sent.status));
  EXPECT_EQ(WTERMSIG(sent.status), SIGXFSZ);
  EXPECT_TRUE(sent.cleanupRan);
}

// A handler of the program's own that passes a signal on to dieBy, with no
// mask of its own: a second fatal signal raised by a cleanup waits until
// every cleanup has run, and the process dies by the first.
void reportAfterSecondSignal() {
  raise(SIGUSR2);
  reportCleanup();
}

void passOn(int, siginfo_t* info, void*) {
  fatal_signals::dieBy(*info);
}

TEST(FatalSignals, ASecondSignalWaitsForTheCleanups) {
  const TracedRun run = runTraced(
      [] {
        fatal_signals::setCleanup(fatal_signals::Cleanup::StagedFile, &reportAfterSecondSignal);
        struct sigaction action {};
        action.sa_sigaction = &passOn;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGINT, &action, nullptr);
        raise(SIGINT);
      },
      [](pid_t) {});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGINT);
  EXPECT_TRUE(run.cleanupRan);
}

// The handlers' alternate stack: one already set that is big enough is
// kept; none, or one too small, is replaced by one at least as big.
TEST(FatalSignals, AnAlternateStackBigEnoughIsKept) {
  constexpr std::size_t kBig = 256 * 1024;
  constexpr std::size_t kSmall = 16 * 1024;
  constexpr std::size_t kEnough = 64 * 1024;
  const struct {
    const char* name;
    std::size_t size;  // 0: none
    bool kept;
  } cases[] = {
      {"none", 0, false},
      {"a small one", kSmall, false},
      {"a big one", kBig, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = fork();
    if (pid == 0) {
      std::unique_ptr<char[]> own(new char[c.size + 1]);
      stack_t set{};
      set.ss_sp = own.get();
      set.ss_size = c.size;
      set.ss_flags = c.size == 0 ? SS_DISABLE : 0;
      if (sigaltstack(&set, nullptr) != 0) _exit(2);
      fatal_signals::setCleanup(fatal_signals::Cleanup::StagedFile, &reportCleanup);
      stack_t now{};
      sigaltstack(nullptr, &now);
      const bool enabled = (now.ss_flags & SS_DISABLE) == 0 && now.ss_size >= kEnough;
      const bool same = now.ss_sp == own.get();
      _exit(enabled && same == c.kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitChild(pid, status), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace flipenc
