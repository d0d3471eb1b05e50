// A named temporary file must not outlive the process. While one exists, a
// signal that ends the process removes it first (posix/fatal_signals_posix).
// An unnamed temporary file, O_TMPFILE, needs none of this: it vanishes with
// the process, even on SIGKILL.
#pragma once

#include <cstddef>
#include <string_view>

#include "posix/fatal_signals_posix.h"

namespace flipenc {

// A staged file that a fatal signal removes, by its name in the folder open
// as folderFd, for as long as this object lives. Every output the channel
// table can hold at once has a place: a signal removes all of them. It is
// made while the fatal signals are held back, so that no signal falls
// between the file's creation and its cleanup; its owner destroys it the
// same way, before the file is renamed or removed. Keeps no memory of its
// own: the name is copied into fixed storage, so the handler allocates
// nothing.
class StagedFileCleanup {
 public:
  static constexpr std::size_t kMaxName = 63;
  // As many staged files as the tool can have outputs open at once: one
  // per numbered channel.
  static constexpr std::size_t kPlaces = 254;

  // name is at most kMaxName bytes.
  StagedFileCleanup(const fatal_signals::Blocked& blocked, int folderFd, std::string_view name);
  ~StagedFileCleanup();
  StagedFileCleanup(const StagedFileCleanup&) = delete;
  StagedFileCleanup& operator=(const StagedFileCleanup&) = delete;

  // False when every place was taken: nothing removes the file then.
  bool armed() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace flipenc
