// What a replacement takes over from the file it replaces, on POSIX systems.
#pragma once

#include <sys/stat.h>

namespace flipenc {

// Copies what the open file from carries onto the open file to: its owner
// and group where allowed, its permission bits, its access ACL and its
// extended attributes. Where the ACL cannot be copied the bits are made no
// wider than the old file's effective ones, so access never widens. Call
// after the last write (a write may clear set-user-ID bits and file
// capabilities) and before the flush. fromInfo is from's stat.
void carryOverMetadata(int from, const struct stat& fromInfo, int to);

}  // namespace flipenc
