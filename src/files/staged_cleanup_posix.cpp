#include "files/staged_cleanup_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace flipenc {
namespace {

// One staged file: its name, and its folder's descriptor (-1 while the
// place is free). Written only with the fatal signals held back, read by
// the handler.
struct StagedPlace {
  char name[StagedFileCleanup::kMaxName + 1];
  std::atomic<int> folder{-1};
};

static_assert(std::atomic<int>::is_always_lock_free);

StagedPlace g_staged[StagedFileCleanup::kPlaces];

// Async-signal-safe: unlinkat is, and nothing is allocated.
void removeStaged() {
  for (StagedPlace& place : g_staged) {
    const int folder = place.folder.exchange(-1);
    if (folder >= 0) unlinkat(folder, place.name, 0);
  }
}

}  // namespace

StagedFileCleanup::StagedFileCleanup(const fatal_signals::Blocked&, int folderFd,
                                     std::string_view name) {
  StagedPlace* free = std::find_if(std::begin(g_staged), std::end(g_staged),
                                   [](const StagedPlace& place) { return place.folder < 0; });
  if (free == std::end(g_staged)) return;
  const std::size_t length = std::min(name.size(), kMaxName);
  std::memcpy(free->name, name.data(), length);
  free->name[length] = '\0';
  free->folder.store(folderFd);
  slot_ = int(free - std::begin(g_staged));
  fatal_signals::setCleanup(fatal_signals::Cleanup::StagedFile, &removeStaged);
}

StagedFileCleanup::~StagedFileCleanup() {
  if (slot_ < 0) return;
  g_staged[slot_].folder.store(-1);
  const bool anyLeft = std::any_of(std::begin(g_staged), std::end(g_staged),
                                   [](const StagedPlace& place) { return place.folder >= 0; });
  if (!anyLeft) fatal_signals::setCleanup(fatal_signals::Cleanup::StagedFile, nullptr);
}

}  // namespace flipenc
