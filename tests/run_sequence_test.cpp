/*
 * Runs the sequence against a recorder instead of real steps and compares the logged calls, so
 * their order and number both count. A missing or empty first argument leads to a beep; otherwise
 * that argument alone is transcoded, and closing comes before the key pause.
 */
#include "app/run_sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flipenc {
namespace {

class RecordingSteps : public RunSteps {
 public:
  std::vector<std::string> calls;
  void prepareConsoleInput() override { calls.push_back("prepare"); }
  void soundBeep() override { calls.push_back("beep"); }
  // Logging the name with the step shows which argument was passed on.
  void transcodeFile(const std::string& name) override { calls.push_back("transcode " + name); }
  void closeAll() override { calls.push_back("closeAll"); }
  void keyPause() override { calls.push_back("pause"); }
};

using Calls = std::vector<std::string>;

TEST(RunSequence, StepsFollowTheCommandLine) {
  struct Case {
    std::vector<const char*> argv;
    Calls expected;
  };
  const Calls beepOnly = {"prepare", "beep"};
  const Case cases[] = {
      {{"flipenc"}, beepOnly},
      {{"flipenc", ""}, beepOnly},
      {{"flipenc", "", "other.txt"}, beepOnly},
      {{"flipenc", "report.txt"}, {"prepare", "transcode report.txt", "closeAll", "pause"}},
      {{"flipenc", "a.txt", "b.txt", "c.enc"}, {"prepare", "transcode a.txt", "closeAll", "pause"}},
      {{"flipenc", "-h"}, {"prepare", "transcode -h", "closeAll", "pause"}},
      {{"flipenc", "/?"}, {"prepare", "transcode /?", "closeAll", "pause"}},
  };
  for (const Case& c : cases) {
    std::string commandLine;
    // Brackets keep an empty argument visible in a failure message: the second case reads
    // "[flipenc][]".
    for (const char* argument : c.argv) commandLine += std::string("[") + argument + "]";
    SCOPED_TRACE(commandLine);
    RecordingSteps steps;
    EXPECT_EQ(runSequence(int(c.argv.size()), c.argv.data(), steps), 0);
    EXPECT_EQ(steps.calls, c.expected);
  }
}

// With a count of 0 and a null vector, the count must be tested before any argument is read.
TEST(RunSequence, AnEmptyArgumentVectorBeeps) {
  RecordingSteps steps;
  EXPECT_EQ(runSequence(0, nullptr, steps), 0);
  EXPECT_EQ(steps.calls, (Calls{"prepare", "beep"}));
}

}  // namespace
}  // namespace flipenc
