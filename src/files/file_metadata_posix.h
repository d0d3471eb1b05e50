// What a replacement takes over from the file it replaces, on POSIX systems.
#pragma once

#include <sys/stat.h>

namespace flipenc {

// Copies what the open file from carries onto the open file to: its owner
// and its group, each where allowed, its permission bits, its access ACL and
// its extended attributes; never set-user-ID or set-group-ID bits or file
// capabilities. Where the ACL cannot be copied the bits are made no wider
// than the old file's effective ones, so access never widens; where the
// group cannot be given, the group's rights go with it. from may be
// an O_PATH descriptor (on Linux it is read through /proc); elsewhere it is
// not read. Call after the last write and before the flush. fromInfo is
// from's stat.
void copyMetadataOnto(int from, const struct stat& fromInfo, int to);

// Gives the open file to the access that a file created in folder with
// mode would have: mode less the file-creation mask, or where the folder
// has a default ACL, that ACL cut to mode. to was made private (0600) in
// that folder; it goes straight from that to its final access, never wider
// on the way. folder may be an O_PATH descriptor.
void giveNewFileAccess(int folder, int to, mode_t mode);

}  // namespace flipenc
