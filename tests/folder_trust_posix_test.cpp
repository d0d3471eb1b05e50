// The trust rule for folders that others can write, on stat fields alone.
#include "files/folder_trust_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>

namespace flipenc {
namespace {

// These ids are only compared as numbers inside hand-built stat fields. No file is created, so the
// accounts need not exist and the tests need not run as root.
constexpr uid_t kRunner = 1000;
constexpr uid_t kOther = 1001;
constexpr uid_t kRoot = 0;

// One case for othersMayWrite. The runner is a column here because root's own cases need a
// different one, while the later tables fix it to kRunner.
struct FolderRow {
  const char* name;
  // Filled in order with the owner and the full mode, file type bits included. File entries in
  // kOutputs add a third value, the link count, which folder entries leave out.
  Ownership folder;
  uid_t runner;
  bool othersMayWrite;
};

// Either of two things makes the answer true: an owner other than the runner, whatever the mode,
// or a write bit for group or others. For a folder the runner owns, 0775 & 0022 leaves 0020 and
// gives true, while 0755 & 0022 leaves 0 and gives false. The sticky bit does not change the
// answer, as 01777 for root shows.
const FolderRow kFolders[] = {
    {"OwnPrivate", {kRunner, S_IFDIR | 0700}, kRunner, false},
    {"OwnReadable", {kRunner, S_IFDIR | 0755}, kRunner, false},
    {"OwnGroupWritable", {kRunner, S_IFDIR | 0775}, kRunner, true},
    {"OwnOtherWritableOnly", {kRunner, S_IFDIR | 0757}, kRunner, true},
    {"OwnSetgidTeam", {kRunner, S_IFDIR | 02770}, kRunner, true},
    {"AnotherUsersReadOnly", {kOther, S_IFDIR | 0755}, kRunner, true},
    {"AnotherUsersPrivate", {kOther, S_IFDIR | 0700}, kRunner, true},
    // Root is a runner like any other: a user's folder is someone else's.
    {"UsersFolderForRoot", {kOther, S_IFDIR | 0755}, kRoot, true},
    {"RootsOwnForRoot", {kRoot, S_IFDIR | 0755}, kRoot, false},
    {"TmpForRoot", {kRoot, S_IFDIR | 01777}, kRoot, true},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as FolderRow. Without it a failure would show the row as raw bytes.
void PrintTo(const FolderRow& row, std::ostream* out) {
  *out << row.name;
}

class OthersMayWrite : public ::testing::TestWithParam<FolderRow> {};

TEST_P(OthersMayWrite, FromOwnerAndWriteBits) {
  const FolderRow& row = GetParam();
  EXPECT_EQ(othersMayWrite(row.folder, row.runner), row.othersMayWrite);
}

// The row's name becomes the last part of the test's name, so it must be unique within the table
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Folders, OthersMayWrite, ::testing::ValuesIn(kFolders),
                         [](const auto& info) { return std::string(info.param.name); });

struct LinkRow {
  const char* name;
  Ownership folder;
  uid_t linkOwner;
  // Picks the function under test: true for a link at the final name, false for one met earlier in
  // the path.
  bool atName;
  bool followed;
};

// The same link can get different answers by position. In a 01777 folder owned by kOther, a link
// of kOther is refused at the name but followed on the way. In a 02770 folder, which has no sticky
// bit, kOther's link is likewise refused only at the name.
const LinkRow kLinks[] = {
    {"OwnFolderAnyLink", {kRunner, S_IFDIR | 0755}, kOther, true, true},
    {"TeamFolderOwnLink", {kRunner, S_IFDIR | 02770}, kRunner, true, true},
    {"TeamFolderOthersLink", {kRunner, S_IFDIR | 02770}, kOther, true, false},
    // The folder's owner is someone else too, at the name.
    {"FolderOwnersLinkAtName", {kOther, S_IFDIR | 01777}, kOther, true, false},
    {"AttackersFolderInTmp", {kOther, S_IFDIR | 0755}, kOther, true, false},
    // On the way, only the sticky folder that anyone can write is guarded,
    // and there the folder owner's links count as the runner's.
    {"FolderOwnersLinkOnTheWay", {kOther, S_IFDIR | 01777}, kOther, false, true},
    {"OthersLinkOnTheWayInTmp", {kRoot, S_IFDIR | 01777}, kOther, false, false},
    {"OthersLinkOnTheWayInTeamFolder", {kRunner, S_IFDIR | 02770}, kOther, false, true},
};

void PrintTo(const LinkRow& row, std::ostream* out) {
  *out << row.name;
}

class LinkFollowed : public ::testing::TestWithParam<LinkRow> {};

TEST_P(LinkFollowed, AtTheNameOnlyTheRunnersWhereOthersMayWrite) {
  const LinkRow& row = GetParam();
  // The link's owner and the runner are both uid_t, so swapping them would still compile. Keep the
  // order folder, link owner, runner.
  const bool followed = row.atName ? followsLinkAtName(row.folder, row.linkOwner, kRunner)
                                   : followsLinkOnTheWay(row.folder, row.linkOwner, kRunner);
  EXPECT_EQ(followed, row.followed);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkFollowed, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

struct OutputRow {
  const char* name;
  Ownership folder;
  Ownership file;
  ExistingOutput expected;
};

// Where others may write, a file keeps its metadata only if the runner owns it and its link count
// is 1; with a count of 2 the same file is made as new. Where only the runner writes, neither
// owner nor count matters. In a sticky folder that others can write, the file's owner is also
// compared with the folder's: kOther's file is left alone under root's 01777, but made as new
// under kOther's own 01770.
const OutputRow kOutputs[] = {
    // A folder only the runner writes: as it always was.
    {"OwnFolderOthersFile",
     {kRunner, S_IFDIR | 0755},
     {kOther, S_IFREG | 0644, 1},
     ExistingOutput::KeepsItsMetadata},
    {"OwnFolderHardLinked",
     {kRunner, S_IFDIR | 0755},
     {kRunner, S_IFREG | 0644, 2},
     ExistingOutput::KeepsItsMetadata},
    {"TeamFolderOwnSingleLink",
     {kRoot, S_IFDIR | 02770},
     {kRunner, S_IFREG | 0640, 1},
     ExistingOutput::KeepsItsMetadata},
    {"TeamFolderOwnHardLinked",
     {kRoot, S_IFDIR | 02770},
     {kRunner, S_IFREG | 0640, 2},
     ExistingOutput::MadeAsNew},
    {"TeamFolderOthersFile",
     {kRoot, S_IFDIR | 02770},
     {kOther, S_IFREG | 0666, 1},
     ExistingOutput::MadeAsNew},
    {"UsersFolderTheirFile",
     {kOther, S_IFDIR | 0755},
     {kOther, S_IFREG | 0640, 1},
     ExistingOutput::MadeAsNew},
    // Sticky and writable by the group or by anyone: protected_regular=2.
    {"StickyTeamFolderOthersFile",
     {kRoot, S_IFDIR | 01770},
     {kOther, S_IFREG | 0600, 1},
     ExistingOutput::LeftAlone},
    {"StickyTmpOthersFile",
     {kRoot, S_IFDIR | 01777},
     {kOther, S_IFREG | 0666, 1},
     ExistingOutput::LeftAlone},
    {"StickyFolderOwnersFile",
     {kOther, S_IFDIR | 01770},
     {kOther, S_IFREG | 0640, 1},
     ExistingOutput::MadeAsNew},
    {"StickyOwnHardLinked",
     {kRoot, S_IFDIR | 01777},
     {kRunner, S_IFREG | 0644, 2},
     ExistingOutput::MadeAsNew},
    {"StickyOwnSingleLink",
     {kRoot, S_IFDIR | 01777},
     {kRunner, S_IFREG | 0644, 1},
     ExistingOutput::KeepsItsMetadata},
    // Sticky but writable by its owner alone: no one else can plant there.
    {"StickyPrivateFolderOthersFile",
     {kRunner, S_IFDIR | 01755},
     {kOther, S_IFREG | 0644, 1},
     ExistingOutput::KeepsItsMetadata},
};

void PrintTo(const OutputRow& row, std::ostream* out) {
  *out << row.name;
}

class ExistingOutputRule : public ::testing::TestWithParam<OutputRow> {};

TEST_P(ExistingOutputRule, TakesNothingFromAFileTheRunnerDidNotMake) {
  const OutputRow& row = GetParam();
  EXPECT_EQ(existingOutput(row.folder, row.file, kRunner), row.expected);
}

// A new row in kOutputs is enough to add a test, which can be run alone by a name such as
// Outputs/ExistingOutputRule.TakesNothingFromAFileTheRunnerDidNotMake/StickyTmpOthersFile.
INSTANTIATE_TEST_SUITE_P(Outputs, ExistingOutputRule, ::testing::ValuesIn(kOutputs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flipenc
