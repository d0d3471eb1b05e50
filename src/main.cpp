// flipenc: writes an encoded copy of the file named on the command line, or
// decodes a ".enc" file back, then waits for a key. Prints nothing; exits 0.
#include <cstdlib>

#include "console/console_services.h"
#include "tool_main.h"
#include "transcoder/channel_table.h"
#include "transcoder/run_sequence.h"
#include "transcoder/transcode.h"

namespace {

class SystemRunSteps : public flipenc::RunSteps {
 public:
  void prepareConsoleInput() override { console().prepareConsoleInput(); }
  void soundBeep() override { console().soundBeep(); }
  void transcodeFile(const std::string& name) override {
    flipenc::transcodeFile(flipenc::systemChannelTable(), flipenc::systemFileSystem(), name);
  }
  void closeAll() override { flipenc::systemChannelTable().closeAll(); }
  void keyPause() override { console().keyPause(); }

 private:
  static flipenc::ConsoleServices& console() { return flipenc::systemConsole(); }
};

}  // namespace

void runTool(int argc, const char* const* argv) {
  SystemRunSteps steps;
  std::exit(flipenc::runSequence(argc, argv, steps));
}

#ifndef _WIN32
int main(int argc, char** argv) {
  runTool(argc, argv);
}
#endif
