// The fault matrix for folders shared with other users: planted links and
// outputs in sticky folders, set-ID bits and capabilities, owners and
// groups kept where they can be.
#include <gtest/gtest.h>

#include "support/fault_matrix.h"

namespace flipenc::testing {
namespace {

using namespace std::string_literals;

// bob's input and his own output, which he may replace.
std::string bobsOutput(Scene& s) {
  s.file("r.txt", "Hi", 0644, kBob);
  s.file("r.enc", "old content", 0644, kBob);
  return "r.txt"s;
}

constexpr gid_t kOtherGroup = 4201;  // a group none of the users is in

// alice's home, which nobody else may enter, with a file she runs.
void alicesHome(Scene& s) {
  s.folder("alice", 0700, kAlice);
  s.file("alice/.bashrc", "alice's bashrc", 0644, kAlice);
}

const FaultCase kCases[] = {
    // Another user's output in a sticky folder may not be replaced.
    {"OutputOfAnotherUserInStickyFolder",
     [](Scene& s) {
       s.folder("shared", 01777);
       s.file("shared/r.txt", "Hi", 0644, kNobody);
       s.file("shared/r.enc", "old content", 0666, kRoot);
       return "shared/r.txt"s;
     },
     unchanged,
     {.runAs = kNobody}},
    // Other users, in folders they share: whoever wrote an input chooses
    // the name its decoded output replaces.
    // A link planted in a sticky folder that anyone may write leads nowhere:
    // only the runner's own links and the folder owner's are followed there.
    {"PlantedLinkInStickyFolderNotFollowed",
     [](Scene& s) {
       s.folder("private", 0700);
       s.file("private/secret", "root's only", 0600);
       s.folder("shared", 01777);
       s.link("shared/notes.txt", "../private/secret", kMallory);
       s.file("shared/notes.enc", encoded("TXT", "mallory's"), 0644, kMallory);
       return "shared/notes.enc"s;
     },
     unchanged,
     {.kernelRulesOff = true},
     nullptr,
     Refusal::UntrustedLink},
    {"PlantedLinkToAnotherUsersFileNotFollowed",
     [](Scene& s) {
       s.folder("bob", 0755, kBob);
       s.file("bob/.profile", "bob's", 0644, kBob);
       s.folder("shared", 01777);
       s.link("shared/notes.txt", "../bob/.profile", kMallory);
       s.file("shared/notes.enc", encoded("TXT", "mallory's"), 0644, kMallory);
       return "shared/notes.enc"s;
     },
     unchanged,
     {.kernelRulesOff = true},
     nullptr,
     Refusal::UntrustedLink},
    // The planted link is not the output's own name but one it leads through.
    {"LinkThroughPlantedLinkNotFollowed",
     [](Scene& s) {
       s.folder("private", 0700);
       s.file("private/secret", "root's only", 0600);
       s.folder("shared", 01777);
       s.link("shared/hop", "../private/secret", kMallory);
       s.file("notes.enc", encoded("TXT", "mallory's"));
       s.link("notes.txt", "shared/hop");
       return "notes.enc"s;
     },
     unchanged,
     {.kernelRulesOff = true},
     nullptr,
     Refusal::UntrustedLink},
    // Named as the input, such a link would reveal a file that only its
    // folder kept private.
    {"PlantedLinkAsInputNotFollowed",
     [](Scene& s) {
       s.folder("private", 0700);
       s.file("private/notes", "root's, readable in a private folder");
       s.folder("shared", 01777);
       s.link("shared/notes.txt", "../private/notes", kMallory);
       return "shared/notes.txt"s;
     },
     unchanged,
     {.kernelRulesOff = true}},
    {"OwnLinkInStickyFolderFollowed",
     [](Scene& s) {
       s.folder("keep");
       s.file("keep/target", "old content", 0640);
       s.folder("shared", 01777);
       s.link("shared/notes.txt", "../keep/target");
       s.file("shared/notes.enc", encoded("TXT", "Hi"));
       return "shared/notes.enc"s;
     },
     [](DiskState& d) { d["keep/target"] = fileEntry("Hi", 0640); },
     {.kernelRulesOff = true}},
    // The folder's owner is someone else too: a link is followed only where
    // the runner made it.
    {"FolderOwnersLinkInStickyFolderNotFollowed",
     [](Scene& s) {
       s.folder("keep");
       s.file("keep/target", "old content", 0640);
       s.folder("shared", 01777, kAlice);
       s.link("shared/notes.txt", "../keep/target", kAlice);
       s.file("shared/notes.enc", encoded("TXT", "Hi"), 0644, kMallory);
       return "shared/notes.enc"s;
     },
     unchanged,
     {.kernelRulesOff = true},
     nullptr,
     Refusal::UntrustedLink},
    // New content carries no set-ID bits and no file capabilities, whoever
    // gave them to the file it replaces.
    {"SetIdBitsAndCapabilitiesNotGiven",
     [](Scene& s) {
       s.file("tool.bin", "old program", 06755);
       s.capabilities("tool.bin", "cap_net_raw+ep");
       s.file("tool.enc", encoded("BIN", "mallory's"), 0644, kMallory);
       return "tool.enc"s;
     },
     [](DiskState& d) { d["tool.bin"] = fileEntry("mallory's", 0755); }},
    // An output planted in a sticky folder that anyone may write, owned by
    // neither the runner nor the folder's owner, does not capture the input.
    {"PlantedOutputInStickyFolderNotReplaced",
     [](Scene& s) {
       s.folder("shared", 01777);
       s.file("shared/secret.txt", "root's secret", 0600);
       s.file("shared/secret.enc", "", 0666, kMallory);
       return "shared/secret.txt"s;
     },
     unchanged,
     {.kernelRulesOff = true},
     nullptr,
     Refusal::LeftToOthers},
    // The folder owner's output may be replaced there, but is made as new:
    // nothing of alice's file carries over to root's content.
    {"FolderOwnersOutputInStickyFolderMadeAsNew",
     [](Scene& s) {
       s.folder("shared", 01777, kAlice);
       s.file("shared/r.txt", "Hi");
       s.file("shared/r.enc", "old content", 0640, kAlice);
       return "shared/r.txt"s;
     },
     [](DiskState& d) { d["shared/r.enc"] = ownedFile(kHiEncoded, 0644, kRoot, kRoot); },
     {.kernelRulesOff = true}},
    // A file that appears at a new output's name while the copy runs gets
    // the same check as one there at the start: bob may not write alice's.
    {"OutputAppearingDuringCopyIsChecked",
     bigInputAlone,
     [](DiskState& d) {
       DiskEntry entry = fileEntry(kAlicesFile, 0600);
       entry.owner = std::to_string(kAlice) + ":" + std::to_string(kAlice);
       d["big.enc"] = entry;
     },
     {.runAs = kBob, .copyChange = CopyChange::OutputAppears}},
    // In bob's own folder, where the owner of alice's file cannot be kept,
    // the group still is.
    {"GroupKeptWhenOwnerCannotBe",
     [](Scene& s) {
       s.folder("bob", 0755, kBob);
       s.file("bob/r.txt", "Hi", 0644, kBob);
       s.file("bob/r.enc", "old content", 0660, kAlice);
       s.group("bob/r.enc", kTeam);
       return "bob/r.txt"s;
     },
     [](DiskState& d) { d["bob/r.enc"] = ownedFile(kHiEncoded, 0660, kBob, kTeam); },
     {.runAs = kBob, .alsoInGroup = kTeam}},
    // Where the file system has no ACLs, a replaced output whose group
    // cannot be kept loses its group's bits with it, and new content never
    // keeps a set-group-ID bit.
    {"GroupBitsGoWithAGroupNotKeptWithoutAcls",
     [](Scene& s) {
       s.file("r.txt", "Hi", 0644, kAlice);
       s.file("r.enc", "old content", 0664, kAlice);
       s.group("r.enc", kOtherGroup);
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = ownedFile(kHiEncoded, 0604, kAlice, kAlice); },
     {.runAs = kAlice, .inject = "fsetxattr:error=EOPNOTSUPP"}},
    {"SetGroupIdNotKeptWithoutAcls",
     [](Scene& s) {
       s.file("r.txt", "Hi", 0644, kAlice);
       s.file("r.enc", "old content", 02775, kAlice);
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = ownedFile(kHiEncoded, 0775, kAlice, kAlice); },
     {.runAs = kAlice, .inject = "fsetxattr:error=EOPNOTSUPP"}},
    // An extended ACL whose owning group cannot be kept: that group's entry
    // gives nothing, the named groups' entries stay as they were.
    {"OwningGroupEntryClearedNamedGroupsKept",
     [](Scene& s) {
       s.file("r.txt", "Hi", 0644, kAlice);
       s.file("r.enc", "old content", 0660, kAlice);
       s.acl("r.enc", "user::rw-,group::rw-,group:4200:r--,mask::rw-,other::---");
       s.group("r.enc", kOtherGroup);
       return "r.txt"s;
     },
     [](DiskState& d) {
       DiskEntry entry = ownedFile(kHiEncoded, 0660, kAlice, kAlice);
       entry.acl = "user::rw-,group::---,group:4200:r--,mask::rw-,other::---";
       d["r.enc"] = entry;
     },
     {.runAs = kAlice}},

    // In a folder that others can write, nothing is taken from a file the
    // runner did not make. Victim alice, attacker mallory, both in the team.
    // A hard link planted at the output name to a file of alice's, in /tmp:
    // with protected_hardlinks off, any of hers (her .profile) ...
    {"HardLinkToVictimsFileAtOutputInStickyFolder",
     [](Scene& s) {
       s.folder("home", 0755, kAlice);
       s.file("home/.profile", "alice's profile", 0644, kAlice);
       s.folder("shared", 01777);
       s.file("shared/secret.txt", "alice's secret", 0600, kAlice);
       s.hardLink("shared/secret.enc", "home/.profile");
       return "shared/secret.txt"s;
     },
     [](DiskState& d) {
       d["shared/secret.enc"] = ownedFile(encoded("TXT", "alice's secret"), 0600, kAlice, kAlice);
     },
     {.runAs = kAlice, .kernelRulesOff = true}},
    // ... with it on, a team file that mallory may write.
    {"HardLinkToTeamFileAtOutputInStickyFolder",
     [](Scene& s) {
       teamFolder(s, "team", 02770);
       s.file("team/plan", "the team's plan", 0660, kAlice);
       s.group("team/plan", kTeam);
       s.folder("shared", 01777);
       s.file("shared/secret.txt", "alice's secret", 0600, kAlice);
       s.hardLink("shared/secret.enc", "team/plan");
       return "shared/secret.txt"s;
     },
     [](DiskState& d) {
       d["shared/secret.enc"] = ownedFile(encoded("TXT", "alice's secret"), 0600, kAlice, kAlice);
     },
     {.runAs = kAlice, .alsoInGroup = kTeam, .kernelRulesOn = true}},
    // Root is a runner like any other: a root file linked there is not root's own.
    {"HardLinkToRootsFileAtOutputInStickyFolder",
     [](Scene& s) {
       s.folder("etc");
       s.file("etc/motd", "root's motd", 0644);
       s.folder("shared", 01777);
       s.file("shared/secret.txt", "root's secret", 0600);
       s.hardLink("shared/secret.enc", "etc/motd");
       return "shared/secret.txt"s;
     },
     [](DiskState& d) {
       d["shared/secret.enc"] = ownedFile(encoded("TXT", "root's secret"), 0600, kRoot, kRoot);
     },
     {.kernelRulesOff = true}},
    // mallory's empty file at the output name in a team folder: replaced
    // by alice's own new file, with her input's bits.
    {"PlantedOutputInTeamFolderMadeAsNew",
     [](Scene& s) {
       teamFolder(s, "team", 02770);
       s.file("team/secret.txt", "alice's secret", 0600, kAlice);
       s.file("team/secret.enc", "", 0666, kMallory);
       s.group("team/secret.enc", kTeam);
       return "team/secret.txt"s;
     },
     [](DiskState& d) {
       d["team/secret.enc"] = ownedFile(encoded("TXT", "alice's secret"), 0600, kAlice, kTeam);
     },
     {.runAs = kAlice, .alsoInGroup = kTeam}},
    // A sticky folder that the group may write: the protected_regular=2
    // rule leaves mallory's file alone, though he shares the folder owner's
    // group: owners are compared, not groups.
    {"AttackersOutputInStickyTeamFolderLeftAlone",
     [](Scene& s) {
       teamFolder(s, "team", 01770, kAlice);
       s.file("team/r.txt", "Hi");
       s.file("team/r.enc", "mallory's", 0600, kMallory);
       s.group("team/r.enc", kTeam);
       return "team/r.txt"s;
     },
     unchanged,
     {},
     nullptr,
     Refusal::LeftToOthers},
    {"FolderOwnersOutputInStickyTeamFolderMadeAsNew",
     [](Scene& s) {
       teamFolder(s, "team", 01770, kAlice);
       s.file("team/r.txt", "Hi");
       s.file("team/r.enc", "alice's", 0640, kAlice);
       s.group("team/r.enc", kTeam);
       return "team/r.txt"s;
     },
     [](DiskState& d) { d["team/r.enc"] = ownedFile(kHiEncoded, 0644, kRoot, kRoot); }},
    // mallory's link beside his notes.enc would make alice's decode
    // overwrite her own .bashrc, in a home he cannot enter.
    {"PlantedLinkInTeamFolderNotFollowed",
     [](Scene& s) {
       alicesHome(s);
       teamFolder(s, "team", 02770);
       s.link("team/notes.txt", "../alice/.bashrc", kMallory);
       s.file("team/notes.enc", encoded("TXT", "echo pwned"), 0644, kMallory);
       return "team/notes.enc"s;
     },
     unchanged,
     {.runAs = kAlice, .alsoInGroup = kTeam},
     nullptr,
     Refusal::UntrustedLink},
    // The same from a folder mallory owns inside /tmp: there he is the
    // folder's owner.
    {"PlantedLinkInAttackersFolderInStickyFolderNotFollowed",
     [](Scene& s) {
       alicesHome(s);
       s.folder("shared", 01777);
       s.folder("shared/m", 0755, kMallory);
       s.link("shared/m/notes.txt", "../../alice/.bashrc", kMallory);
       s.file("shared/m/notes.enc", encoded("TXT", "echo pwned"), 0644, kMallory);
       return "shared/m/notes.enc"s;
     },
     unchanged,
     {.runAs = kAlice, .kernelRulesOff = true},
     nullptr,
     Refusal::UntrustedLink},
    {"PlantedLinkToRootsFileInTeamFolderNotFollowed",
     [](Scene& s) {
       s.folder("rpriv", 0700);
       s.file("rpriv/notes.txt", "root's notes", 0644);
       teamFolder(s, "team", 02770);
       s.link("team/notes.txt", "../rpriv/notes.txt", kMallory);
       s.file("team/notes.enc", encoded("TXT", "echo pwned"), 0644, kMallory);
       return "team/notes.enc"s;
     },
     unchanged,
     {},
     nullptr,
     Refusal::UntrustedLink},
    // As the input, the link would reveal a file only its folder kept private.
    {"PlantedInputLinkInTeamFolderNotFollowed",
     [](Scene& s) {
       s.folder("rpriv", 0700);
       s.file("rpriv/notes.txt", "root's notes", 0644);
       teamFolder(s, "team", 02770);
       s.link("team/notes.txt", "../rpriv/notes.txt", kMallory);
       return "team/notes.txt"s;
     },
     unchanged},
    // A folder that an ACL entry lets mallory write is shared as well.
    {"FolderWritableThroughAclNotTrusted",
     [](Scene& s) {
       s.folder("keep");
       s.file("keep/target", "old content", 0640);
       s.folder("acl");
       s.acl("acl", "user::rwx,user:4103:rwx,group::r-x,mask::rwx,other::r-x");
       s.link("acl/notes.txt", "../keep/target", kMallory);
       s.file("acl/notes.enc", encoded("TXT", "Hi"));
       return "acl/notes.enc"s;
     },
     unchanged,
     {},
     nullptr,
     Refusal::UntrustedLink},
    // alice's own output, whose group she is not in: its bits for that
    // group do not pass to the team that the new file gets.
    {"GroupThatCannotBeKeptTakesItsBits",
     [](Scene& s) {
       teamFolder(s, "team", 02770);
       s.file("team/r.txt", "Hi", 0644, kAlice);
       s.file("team/r.enc", "old content", 0640, kAlice);
       s.group("team/r.enc", kOtherGroup);
       return "team/r.txt"s;
     },
     [](DiskState& d) { d["team/r.enc"] = ownedFile(kHiEncoded, 0600, kAlice, kTeam); },
     {.runAs = kAlice, .alsoInGroup = kTeam}},
    // Without unnamed files, in a folder whose default ACL names mallory,
    // setting the old output's bits must not open the staged file to him
    // for a moment.
    {"StagedOutputNeverReadableByOthers",
     [](Scene& s) {
       s.folder("acl");
       s.file("acl/r.txt", "Hi");
       s.file("acl/r.enc", "old content", 0640);
       s.defaultAcl("acl", "user::rwx,user:4103:rwx,group::r-x,mask::rwx,other::---");
       return "acl/r.txt"s;
     },
     [](DiskState& d) { d["acl/r.enc"] = fileEntry(kHiEncoded, 0640); },
     {.peekAs = kMallory}},
    {"NewPrivateOutputTakesFolderDefaultAclCut",
     [](Scene& s) {
       s.folder("acl");
       s.file("acl/r.txt", "Hi", 0600);
       s.defaultAcl("acl", "user::rwx,user:4103:rwx,group::r-x,mask::rwx,other::---");
       return "acl/r.txt"s;
     },
     [](DiskState& d) {
       DiskEntry entry = fileEntry(kHiEncoded, 0600);
       entry.acl = "user::rw-,user:4103:rwx,group::r-x,mask::---,other::---";
       d["acl/r.enc"] = entry;
     },
     {.peekAs = kMallory}},
    // As for any new file there, the umask does not cut what the default
    // ACL gives.
    {"NewOutputTakesFolderDefaultAclNotUmask",
     [](Scene& s) {
       s.folder("acl");
       s.file("acl/r.txt", "Hi", 0664);
       s.defaultAcl("acl", "user::rwx,user:4103:rwx,group::r-x,mask::rwx,other::r--");
       return "acl/r.txt"s;
     },
     [](DiskState& d) {
       DiskEntry entry = fileEntry(kHiEncoded, 0664);
       entry.acl = "user::rw-,user:4103:rwx,group::r-x,mask::rw-,other::r--";
       d["acl/r.enc"] = entry;
     }},

    // What keeps working: the runner's own link and own single-link output
    // in a team folder, a re-run in the runner's own folder.
    {"OwnLinkInTeamFolderFollowed",
     [](Scene& s) {
       s.folder("home", 0755, kAlice);
       s.file("home/notes.txt", "old content", 0640, kAlice);
       teamFolder(s, "team", 02770);
       s.link("team/notes.txt", "../home/notes.txt", kAlice);
       s.file("team/notes.enc", encoded("TXT", "Hi"), 0644, kAlice);
       return "team/notes.enc"s;
     },
     [](DiskState& d) { d["home/notes.txt"] = ownedFile("Hi", 0640, kAlice, kAlice); },
     {.runAs = kAlice, .alsoInGroup = kTeam}},
    {"OwnSingleLinkOutputInTeamFolderKeepsItsMetadata",
     [](Scene& s) {
       teamFolder(s, "team", 02770);
       s.file("team/r.txt", "Hi", 0600, kAlice);
       s.file("team/r.enc", "old content", 0640, kAlice);
       s.group("team/r.enc", kTeam);
       s.acl("team/r.enc", "user::rw-,user:4102:r--,group::r--,mask::r--,other::---");
       return "team/r.txt"s;
     },
     [](DiskState& d) {
       DiskEntry entry = ownedFile(kHiEncoded, 0640, kAlice, kTeam);
       entry.acl = "user::rw-,user:4102:r--,group::r--,mask::r--,other::---";
       d["team/r.enc"] = entry;
     },
     {.runAs = kAlice, .alsoInGroup = kTeam}},
    {"RerunInOwnFolderKeepsOutputMetadata",
     [](Scene& s) {
       s.file("r.txt", "Hi", 0644, kAlice);
       s.file("r.enc", "old content", 0600, kAlice);
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = ownedFile(kHiEncoded, 0600, kAlice, kAlice); },
     {.runAs = kAlice}},
    // Root in a user's folder: the output is root's, made as new.
    {"RootInUsersFolderMakesOutputAsNew",
     [](Scene& s) {
       s.folder("home", 0755, kAlice);
       s.file("home/r.txt", "Hi", 0644, kAlice);
       s.file("home/r.enc", "old content", 0640, kAlice);
       return "home/r.txt"s;
     },
     [](DiskState& d) { d["home/r.enc"] = ownedFile(kHiEncoded, 0644, kRoot, kRoot); }},
    // ... and the old file's owner cannot open root's staged content at any
    // moment, there being no default ACL.
    {"RootsPrivateOutputInUsersFolderNeverTheirs",
     [](Scene& s) {
       s.folder("home", 0755, kAlice);
       s.file("home/r.txt", "root's secret", 0600);
       s.file("home/r.enc", "old content", 0640, kAlice);
       return "home/r.txt"s;
     },
     [](DiskState& d) {
       d["home/r.enc"] = ownedFile(encoded("TXT", "root's secret"), 0600, kRoot, kRoot);
     },
     {.peekAs = kAlice}},
    // An output that bob may no longer write by the commit, as its mode,
    // owner or group changed while the copy ran, is left alone.
    {"OutputMadeReadOnlyDuringCopy",
     bobsOutput,
     [](DiskState& d) { d["r.enc"].mode = 0444; },
     {.runAs = kBob, .pauseAt = "write", .change = [](Scene& s) { s.mode("r.enc", 0444); }}},
    {"OutputGivenToAnotherUserDuringCopy",
     bobsOutput,
     [](DiskState& d) { d["r.enc"].owner = std::to_string(kAlice) + ":" + std::to_string(kBob); },
     {.runAs = kBob, .pauseAt = "write", .change = [](Scene& s) { s.owner("r.enc", kAlice); }}},
    {"OutputGivenToAnotherGroupDuringCopy",
     [](Scene& s) {
       s.file("r.txt", "Hi", 0644, kBob);
       s.file("r.enc", "old content", 0664, kAlice);
       s.group("r.enc", kTeam);
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"].owner = std::to_string(kAlice) + ":" + std::to_string(kAlice); },
     {.runAs = kBob,
      .alsoInGroup = kTeam,
      .pauseAt = "write",
      .change = [](Scene& s) { s.group("r.enc", kAlice); }}},
};

INSTANTIATE_TEST_SUITE_P(OtherUsers, FaultMatrixTest, everyStaging(kCases), caseName);

}  // namespace
}  // namespace flipenc::testing
