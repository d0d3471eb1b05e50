#include "transcoder/staged_cleanup_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace flipenc {
namespace {

// The staged file: its name, and its folder's descriptor.
std::atomic<char*> g_stagedName{nullptr};
std::atomic<int> g_stagedFolder{-1};

static_assert(std::atomic<char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Async-signal-safe: unlinkat is.
void removeStaged() {
  if (char* name = g_stagedName.exchange(nullptr)) unlinkat(g_stagedFolder.load(), name, 0);
}

}  // namespace

void armStagedCleanup(int folderFd, const std::string& name) {
  disarmStagedCleanup();
  char* copy = new char[name.size() + 1];
  std::memcpy(copy, name.c_str(), name.size() + 1);
  g_stagedFolder.store(folderFd);
  g_stagedName.store(copy);
  fatal_signals::setCleanup(fatal_signals::Cleanup::StagedFile, &removeStaged);
}

void disarmStagedCleanup() {
  fatal_signals::setCleanup(fatal_signals::Cleanup::StagedFile, nullptr);
  delete[] g_stagedName.exchange(nullptr);
}

}  // namespace flipenc
