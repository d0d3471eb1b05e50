// The fault matrix for signals: every signal whose default action ends the
// process, sent during the body copy of a big file, leaves the output as it
// was and no temporary file; and an inherited signal mask does not hold the
// pause.
#include <gtest/gtest.h>

#include "support/fault_matrix.h"

namespace flipenc::testing {
namespace {

const FaultCase kCases[] = {
    // Signals during the body copy of a big file, with an output to keep:
    // every one whose default action ends the process (SIGXFSZ aside, which
    // the copy ignores while it writes).
    {"SighupDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGHUP}},
    {"SigintDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGINT}},
    {"SigquitDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGQUIT}},
    {"SigillDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGILL}},
    {"SigtrapDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGTRAP}},
    {"SigabrtDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGABRT}},
    {"SigbusDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGBUS}},
    {"SigfpeDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGFPE}},
    {"Sigusr1DuringCopy", bigInputWithOutput, unchanged, {.signal = SIGUSR1}},
    {"SigsegvDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGSEGV}},
    {"Sigusr2DuringCopy", bigInputWithOutput, unchanged, {.signal = SIGUSR2}},
    {"SigpipeDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGPIPE}},
    {"SigalrmDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGALRM}},
    {"SigtermDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGTERM}},
    {"SigstkfltDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGSTKFLT}},
    {"SigxcpuDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGXCPU}},
    {"SigvtalrmDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGVTALRM}},
    {"SigprofDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGPROF}},
    {"SigioDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGIO}},
    {"SigpwrDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGPWR}},
    {"SigsysDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGSYS}},
    {"SigrtminDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGRTMIN}},
    {"Sigrtmin1DuringCopy", bigInputWithOutput, unchanged, {.signal = SIGRTMIN + 1}},
    {"Sigrtmax1DuringCopy", bigInputWithOutput, unchanged, {.signal = SIGRTMAX - 1}},
    {"SigrtmaxDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGRTMAX}},
    {"SigkillDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGKILL}},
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

}  // namespace
}  // namespace flipenc::testing
