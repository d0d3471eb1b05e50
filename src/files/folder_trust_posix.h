// Who may have made what a folder holds, and so what the tool trusts there.
// In a folder that someone other than the runner can write, a name may
// have been planted: a link there is followed only when the runner made
// it, and an existing output gives nothing of itself to new content unless
// it is the runner's own. Decided from stat fields alone, so the rule can be
// tested without other users.
#pragma once

#include <sys/types.h>

namespace flipenc {

// What the rule looks at in a folder or in an entry of one.
struct Ownership {
  uid_t owner = 0;
  mode_t mode = 0;
  nlink_t links = 1;
};

// Whether anyone but runner can add, rename or remove names in folder:
// someone else owns it, or its group or other write bit is set. With an
// ACL the group bits show its mask, so a named entry that gives write sets
// them too.
bool othersMayWrite(const Ownership& folder, uid_t runner);

// Whether a symbolic link owned by linkOwner, at the name of an input or an
// output in folder, is followed for runner.
bool followsLinkAtName(const Ownership& folder, uid_t linkOwner, uid_t runner);

// Whether a link owned by linkOwner on the way to that name (a folder of
// the path) is followed: everywhere but in a sticky folder that anyone can
// write, where only the runner's and the folder owner's are.
bool followsLinkOnTheWay(const Ownership& folder, uid_t linkOwner, uid_t runner);

// What an output finds at its name, and what becomes of it.
enum class ExistingOutput {
  None,              // nothing is there: the output is a new file
  LeftAlone,         // not replaced at all
  KeepsItsMetadata,  // replaced; the new content takes its owner, mode, ACL
  MadeAsNew,         // replaced by content made as a new file would be
};

// What becomes of file, an existing output in folder (never None).
ExistingOutput existingOutput(const Ownership& folder, const Ownership& file, uid_t runner);

}  // namespace flipenc
