// A named temporary file must not outlive the process. While one exists,
// the signals that would end the process remove it first, then end the
// process by their default action all the same. (An unnamed temporary file,
// O_TMPFILE, needs none of this: it vanishes with the process, even on
// SIGKILL.)
#pragma once

#include <signal.h>

#include <string>

namespace flipenc {

// Holds back those signals for its lifetime, so that the process cannot end
// between creating or renaming a staged file and recording the fact.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked();
  ~CleanupSignalsBlocked();
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Records the one staged file that a fatal signal removes, by its name in
// the folder open as folderFd, and installs the handlers for the signals
// still at their default action. Call with the signals blocked.
void armStagedCleanup(int folderFd, const std::string& name);

// Forgets the file and puts the signals' previous actions back. Call with
// the signals blocked, before the file is renamed or removed.
void disarmStagedCleanup();

}  // namespace flipenc
