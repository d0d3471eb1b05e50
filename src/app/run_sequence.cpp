#include "app/run_sequence.h"

#include <new>

namespace flipenc {

int runSequence(int argc, const char* const* argv, RunSteps& steps) {
  steps.prepareConsoleInput();
  std::string name;
  try {
    if (argc > 1 && argv[1] != nullptr) name = argv[1];
  } catch (const std::bad_alloc&) {
    name.clear();  // no memory to hold the name: the run without a file name
  }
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
