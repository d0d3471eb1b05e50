// flipenc: writes an encoded copy of the file named on the command line, or
// decodes a ".enc" file back, then waits for a key. Prints nothing; exits 0.
#include <cstdlib>

#include "app/run_sequence.h"
#include "app/tool_main.h"
#include "console/console_services.h"
#include "transcode/channel_table.h"
#include "transcode/file_system.h"
#include "transcode/transcode.h"

#ifndef _WIN32
#include <signal.h>

#include <exception>

#include "posix/fatal_signals_posix.h"
#include "posix/standard_descriptors_posix.h"
#endif

namespace {

// The process's table, on the platform's file system. Built on first use, so
// that its destructor (the exit-time close, which discards any output not
// committed) runs after the exit handlers registered later in the run.
flipenc::ChannelTable& systemChannelTable() {
  static flipenc::ChannelTable table(flipenc::systemFileSystem());
  return table;
}

class SystemRunSteps : public flipenc::RunSteps {
 public:
  void prepareConsoleInput() override { console().prepareConsoleInput(); }
  void soundBeep() override { console().soundBeep(); }
  void transcodeFile(const std::string& name) override {
    // Short of memory, the run writes nothing and still pauses: closeAll
    // drops an output that was not finished.
    try {
      flipenc::transcodeFile(systemChannelTable(), name);
    } catch (...) {
    }
  }
  void closeAll() override { systemChannelTable().closeAll(); }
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
  flipenc::openClosedStandardDescriptors();
  // The signals that end the pause get through even where the parent left
  // them blocked; their actions, ignored ones included, stay as inherited.
  sigset_t pauseEnders;
  sigemptyset(&pauseEnders);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&pauseEnders, signal);
  sigprocmask(SIG_UNBLOCK, &pauseEnders, nullptr);
  // Where memory is so short that the runtime cannot even throw, the run
  // ends with nothing printed and nothing left behind, instead of aborting.
  std::set_terminate([] { flipenc::fatal_signals::exitAfterCleanups(0); });
  runTool(argc, argv);
}
#endif
