#include "transcoder/staged_cleanup_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace flipenc {
namespace {

// The staged file: its name, and its folder's descriptor. Written only with
// the fatal signals held back, read by the handler.
char g_stagedName[StagedFileCleanup::kMaxName + 1];
std::atomic<int> g_stagedFolder{-1};

static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: unlinkat is.
void removeStaged() {
  const int folder = g_stagedFolder.exchange(-1);
  if (folder >= 0) unlinkat(folder, g_stagedName, 0);
}

}  // namespace

StagedFileCleanup::StagedFileCleanup(const fatal_signals::Blocked&, int folderFd,
                                     std::string_view name) {
  const std::size_t length = std::min(name.size(), kMaxName);
  std::memcpy(g_stagedName, name.data(), length);
  g_stagedName[length] = '\0';
  g_stagedFolder.store(folderFd);
  fatal_signals::setCleanup(fatal_signals::Cleanup::StagedFile, &removeStaged);
}

StagedFileCleanup::~StagedFileCleanup() {
  fatal_signals::setCleanup(fatal_signals::Cleanup::StagedFile, nullptr);
  g_stagedFolder.store(-1);
}

}  // namespace flipenc
