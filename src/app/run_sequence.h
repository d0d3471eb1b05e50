// The tool's run from the command line to the exit status.
#pragma once

#include <string>

namespace flipenc {

// What a run does, step by step; main binds it to the console and the files.
class RunSteps {
 public:
  virtual ~RunSteps() = default;
  virtual void prepareConsoleInput() = 0;
  virtual void soundBeep() = 0;
  virtual void transcodeFile(const std::string& name) = 0;
  virtual void closeAll() = 0;
  virtual void keyPause() = 0;
};

// Runs the tool on its argument vector and gives the exit status, always 0.
// Only argument 1 is read; a missing or empty one means no file name.
int runSequence(int argc, const char* const* argv, RunSteps& steps);

}  // namespace flipenc
