// The fault matrix for an output deleted and made anew during the copy
// under its old inode number, which the file system hands out again at
// once: another file, which must be told from the one found at the start,
// whatever the file system reports of when each was made. Getting the
// number back depends on no other process making a file in the meantime,
// so these cases run alone (RUN_SERIAL in CMakeLists.txt).
#include <gtest/gtest.h>

#include "support/fault_matrix.h"

namespace flipenc::testing {
namespace {

const FaultCase kCases[] = {
    // With birth times: another file, which was never checked, and is left
    // alone.
    {"OutputRecreatedWithItsInodeNumber",
     bigInputWithOutput,
     [](DiskState& d) { d["big.enc"] = fileEntry(kRecreatedFile); },
     {.copyChange = CopyChange::OutputRecreated}},
    // Without birth times, an output deleted and made anew under its inode
    // number during the copy is told apart by the inode's generation ...
    {"OutputRecreatedWithoutBirthTimeByGeneration",
     bigInputWithOutput,
     [](DiskState& d) { d["big.enc"] = fileEntry(kRecreatedFile); },
     {.copyChange = CopyChange::OutputRecreated, .statx = "no-birth"}},
    // ... and where nothing tells them apart, an output changed in the run's
    // own second is left alone.
    {"OutputRecreatedWithoutBirthTimeOrGeneration",
     bigInputWithOutput,
     [](DiskState& d) { d["big.enc"] = fileEntry(kRecreatedFile); },
     {.copyChange = CopyChange::OutputRecreated, .statx = "no-birth-no-generation"}},
    // Birth times in one second still differ in their nanoseconds.
    {"OutputRecreatedInTheSameSecond",
     bigInputWithOutput,
     [](DiskState& d) { d["big.enc"] = fileEntry(kRecreatedFile); },
     {.copyChange = CopyChange::OutputRecreated, .statx = "birth-second"}},
};

INSTANTIATE_TEST_SUITE_P(Recreated, FaultMatrixTest, everyStaging(kCases), caseName);

}  // namespace
}  // namespace flipenc::testing
