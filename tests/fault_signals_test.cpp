// The fault matrix for signals: every signal whose default action ends the
// process, sent during the body copy (held there by the preload until the
// signal comes), leaves the output as it was and no temporary file; and an
// inherited signal mask does not hold the pause.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/fault_matrix.h"

namespace flipenc::testing {
namespace {

using namespace std::string_literals;
using std::chrono::seconds;

const FaultCase kCases[] = {
    // Signals during the body copy, with an output to keep: every one whose
    // default action ends the process.
    {"SighupDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGHUP}},
    {"SigintDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGINT}},
    {"SigquitDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGQUIT}},
    {"SigillDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGILL}},
    {"SigtrapDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGTRAP}},
    {"SigabrtDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGABRT}},
    {"SigbusDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGBUS}},
    {"SigfpeDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGFPE}},
    {"Sigusr1DuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGUSR1}},
    {"SigsegvDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGSEGV}},
    {"Sigusr2DuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGUSR2}},
    {"SigpipeDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGPIPE}},
    {"SigalrmDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGALRM}},
    {"SigtermDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGTERM}},
    {"SigstkfltDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGSTKFLT}},
    {"SigxcpuDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGXCPU}},
    {"SigvtalrmDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGVTALRM}},
    {"SigprofDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGPROF}},
    {"SigioDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGIO}},
    {"SigpwrDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGPWR}},
    {"SigsysDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGSYS}},
    {"SigrtminDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGRTMIN}},
    {"Sigrtmin1DuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGRTMIN + 1}},
    {"Sigrtmax1DuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGRTMAX - 1}},
    {"SigrtmaxDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGRTMAX}},
    {"SigkillDuringCopy", stalledInputWithOutput, unchanged, {.signal = SIGKILL}},
    // SIGXFSZ sent by another process, while the tool is in a write, ends
    // it too; only the kernel's own, past the file-size limit, fails the
    // write instead (see the file-size cases of the injected faults).
    {"SigxfszSentDuringWrite",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content");
       return "r.txt"s;
     },
     unchanged,
     {.signal = SIGXFSZ, .holdFirstWrite = true}},
};

INSTANTIATE_TEST_SUITE_P(Signals, FaultMatrixTest, everyStaging(kCases), caseName);

// Started with the signals that end the pause blocked, as a parent can leave
// them, and no terminal on its input, the pause still ends by SIGTERM; a
// signal that was ignored stays ignored.
TEST_F(LimitsTest, InheritedSignalMaskDoesNotHoldThePause) {
  PtyProcess tool(shellRun(
      "trap '' INT\n"
      "exec perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGHUP, SIGINT, SIGQUIT, "
      "SIGTERM)) or die; exec @ARGV' \"$0\" \"$1\" </dev/null"));
  ASSERT_TRUE(tool.started()) << tool.error();
  ASSERT_TRUE(tool.waitFor(
      [&] { return tool.ended() || readDiskState(dir_.path()).contains("big.enc"); }, seconds(60)));
  ASSERT_FALSE(tool.ended()) << "the tool ended before its pause: " << tool.standardError();
  tool.sendSignal(SIGINT);
  EXPECT_FALSE(tool.waitExit(seconds(1))) << "an ignored SIGINT ended the run";
  tool.sendSignal(SIGTERM);
  ASSERT_TRUE(tool.waitExit(seconds(10))) << "SIGTERM, blocked by the parent, did not get through";
  EXPECT_TRUE(tool.status().code == 0 || tool.status().signal == SIGTERM);
  EXPECT_EQ(tool.standardError(), "");
  EXPECT_EQ(diskDifference(expected_, readDiskState(dir_.path())), "");
}

// Each signal that ends the pause, blocked alone by the parent (a closed
// window sends SIGHUP, Ctrl+C SIGINT, Ctrl+\ SIGQUIT), still ends it.
TEST_F(LimitsTest, EachPauseEnderBlockedByTheParentStillEndsThePause) {
  const struct {
    int signal;
    const char* name;  // as perl's POSIX module names it
  } cases[] = {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProcess tool(shellRun("exec perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(" +
                             std::string(c.name) +
                             ")) or die; exec @ARGV' \"$0\" \"$1\" </dev/null"));
    ASSERT_TRUE(tool.started()) << tool.error();
    ASSERT_TRUE(
        tool.waitFor([&] { return tool.ended() || readDiskState(dir_.path()).contains("big.enc"); },
                     seconds(60)));
    ASSERT_FALSE(tool.ended()) << "the tool ended before its pause: " << tool.standardError();
    tool.sendSignal(c.signal);
    ASSERT_TRUE(tool.waitExit(seconds(10)))
        << "the signal, blocked by the parent, did not get through";
    EXPECT_TRUE(tool.status().code == 0 || tool.status().signal == c.signal);
    EXPECT_EQ(tool.standardError(), "");
    EXPECT_EQ(diskDifference(expected_, readDiskState(dir_.path())), "");
    ASSERT_EQ(unlink(dir_.file("big.enc").c_str()), 0);
  }
}

// Sends SIGXFSZ as another process can with rt_sigqueueinfo: queued
// (SI_QUEUE), but claiming to come from the tool itself.
void queueFileSizeSignalAsTheTool(pid_t tool) {
  siginfo_t info{};
  info.si_signo = SIGXFSZ;
  info.si_code = SI_QUEUE;
  info.si_pid = tool;
  info.si_uid = getuid();
  ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, tool, SIGXFSZ, &info), 0) << std::strerror(errno);
}

// Signals that come while the tool is held in its first write to a new
// output: each ends the run there, and nothing is left behind. SIGHUP and
// SIGTERM blocked by the parent still get through during the copy (not only
// in the pause, once the output is written); SIGXFSZ queued by another
// process is not the kernel's own for a write past the limit, whatever
// sender it names.
TEST_F(LimitsTest, SignalsDuringTheCopyEndTheRunAndNothingIsWritten) {
  const struct {
    const char* name;
    const char* blockedByParent;  // as perl's POSIX module names it; null: none
    int signal;
    bool queuedAsTheTool;  // else sent with kill
  } cases[] = {
      {"SIGHUP blocked by the parent", "SIGHUP", SIGHUP, false},
      {"SIGTERM blocked by the parent", "SIGTERM", SIGTERM, false},
      {"SIGXFSZ queued with the tool's own pid", nullptr, SIGXFSZ, true},
  };
  const DiskState before = readDiskState(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {  // an ASSERT ends this row only
      std::string script =
          "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n"
          "exec ";
      if (c.blockedByParent != nullptr) {
        script += "perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new("s +
                  c.blockedByParent + ")) or die; exec @ARGV' ";
      }
      script += "env LD_PRELOAD=\"$2\" FLIPENC_TEST_HOLD_WRITE="s + kWriteHeld + " \"$0\" \"$1\"";
      PtyOptions options = shellRun(script);
      options.args.push_back(openFaultsPreload());
      PtyProcess tool(options);
      ASSERT_TRUE(tool.started()) << tool.error();
      const std::string held = dir_.file(kWriteHeld);
      ASSERT_TRUE(tool.waitFor([&] { return tool.ended() || access(held.c_str(), F_OK) == 0; },
                               seconds(60)));
      ASSERT_FALSE(tool.ended()) << "the tool ended before its first write";
      if (c.queuedAsTheTool) {
        queueFileSizeSignalAsTheTool(tool.pid());
      } else {
        tool.sendSignal(c.signal);
      }
      // The write goes on only if the signal let the tool live.
      ASSERT_EQ(unlink(held.c_str()), 0);
      const bool ended = tool.waitExit(seconds(10));
      EXPECT_TRUE(ended) << "the run went on to its pause";
      EXPECT_EQ(tool.status().signal, c.signal);
      EXPECT_EQ(tool.standardError(), "");
      EXPECT_EQ(diskDifference(before, readDiskState(dir_.path())), "");
      if (!ended) tool.type("x");
      tool.waitExit(seconds(10));
      std::remove(dir_.file("big.enc").c_str());
    }();
  }
}

}  // namespace
}  // namespace flipenc::testing
