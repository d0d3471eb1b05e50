// Standard input, output and error, made safe before the run opens a file.
#pragma once

namespace flipenc {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A file
// the run opens could otherwise take one of these numbers, and whatever the
// runtime writes to standard error (a library's last words) would land in it.
void openClosedStandardDescriptors();

}  // namespace flipenc
