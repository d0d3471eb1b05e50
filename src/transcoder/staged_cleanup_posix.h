// A named temporary file must not outlive the process. While one exists, a
// signal that ends the process removes it first (common/fatal_signals_posix).
// An unnamed temporary file, O_TMPFILE, needs none of this: it vanishes with
// the process, even on SIGKILL.
#pragma once

#include <string>

#include "common/fatal_signals_posix.h"

namespace flipenc {

// Holds back the fatal signals for its lifetime, so that the process cannot
// end between creating or renaming a staged file and recording the fact.
using CleanupSignalsBlocked = fatal_signals::Blocked;

// Records the one staged file that a fatal signal removes, by its name in
// the folder open as folderFd. Call with the signals blocked.
void armStagedCleanup(int folderFd, const std::string& name);

// Forgets the file. Call with the signals blocked, before the file is
// renamed or removed.
void disarmStagedCleanup();

}  // namespace flipenc
