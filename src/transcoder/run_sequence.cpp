/*
 * After preparing console input, beeps for a missing or empty name; otherwise transcodes and
 * closes all before the key pause.
 */
#include "transcoder/run_sequence.h"

namespace flipenc {

int runSequence(int argc, const char* const* argv, RunSteps& steps) {
  steps.prepareConsoleInput();
  const std::string name = (argc > 1 && argv[1] != nullptr) ? argv[1] : "";
  if (name.empty()) {
    steps.soundBeep();
    return 0;
  }
  steps.transcodeFile(name);
  steps.closeAll();
  steps.keyPause();
  return 0;
}

}  // namespace flipenc
