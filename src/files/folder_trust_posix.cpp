#include "files/folder_trust_posix.h"

#include <sys/stat.h>

namespace flipenc {
namespace {

// A sticky folder that others can write: there the kernel's
// protected_regular=2 rule lets a name be reused only by its owner or the
// folder's owner.
bool stickyAndShared(const Ownership& folder) {
  return (folder.mode & S_ISVTX) != 0 && (folder.mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

bool othersMayWrite(const Ownership& folder, uid_t runner) {
  return folder.owner != runner || (folder.mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool followsLinkAtName(const Ownership& folder, uid_t linkOwner, uid_t runner) {
  return !othersMayWrite(folder, runner) || linkOwner == runner;
}

bool followsLinkOnTheWay(const Ownership& folder, uid_t linkOwner, uid_t runner) {
  const bool anyoneMayWrite = (folder.mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return !anyoneMayWrite || linkOwner == runner || linkOwner == folder.owner;
}

ExistingOutput existingOutput(const Ownership& folder, const Ownership& file, uid_t runner) {
  if (!othersMayWrite(folder, runner)) return ExistingOutput::KeepsItsMetadata;
  if (stickyAndShared(folder) && file.owner != runner && file.owner != folder.owner) {
    return ExistingOutput::LeftAlone;
  }
  // A second name may be anyone's, so a file with one is nobody's own.
  if (file.owner == runner && file.links == 1) return ExistingOutput::KeepsItsMetadata;
  return ExistingOutput::MadeAsNew;
}

}  // namespace flipenc
