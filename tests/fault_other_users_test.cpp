// The fault matrix for folders shared with other users: planted links and
// outputs in sticky folders, set-ID bits and capabilities, owners and
// groups kept where they can be.
#include <gtest/gtest.h>

#include "support/fault_matrix.h"

namespace flipenc::testing {
namespace {

// bob's input and his own output, which he may replace.
std::string bobsOutput(Scene& s) {
  s.file("r.txt", "Hi", 0644, kBob);
  s.file("r.enc", "old content", 0644, kBob);
  return "r.txt"s;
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
     {.kernelRulesOff = true}},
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
     {.kernelRulesOff = true}},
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
     {.kernelRulesOff = true}},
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
    {"FolderOwnersLinkInStickyFolderFollowed",
     [](Scene& s) {
       s.folder("keep");
       s.file("keep/target", "old content", 0640);
       s.folder("shared", 01777, kAlice);
       s.link("shared/notes.txt", "../keep/target", kAlice);
       s.file("shared/notes.enc", encoded("TXT", "Hi"), 0644, kMallory);
       return "shared/notes.enc"s;
     },
     [](DiskState& d) { d["keep/target"] = fileEntry("Hi", 0640); },
     {.kernelRulesOff = true}},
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
     {.kernelRulesOff = true}},
    {"FolderOwnersOutputInStickyFolderReplaced",
     [](Scene& s) {
       s.folder("shared", 01777, kAlice);
       s.file("shared/r.txt", "Hi");
       s.file("shared/r.enc", "old content", 0640, kAlice);
       return "shared/r.txt"s;
     },
     [](DiskState& d) {
       DiskEntry entry = fileEntry("TXT\xB7\x96", 0640);
       entry.owner = std::to_string(kAlice) + ":" + std::to_string(kAlice);
       d["shared/r.enc"] = entry;
     },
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
    // Where the owner cannot be kept, the group still is.
    {"GroupKeptWhenOwnerCannotBe",
     [](Scene& s) {
       s.folder("team", 0770, kAlice);
       s.group("team", kTeam);
       s.file("team/r.txt", "Hi", 0644, kBob);
       s.file("team/r.enc", "old content", 0660, kAlice);
       s.group("team/r.enc", kTeam);
       return "team/r.txt"s;
     },
     [](DiskState& d) {
       DiskEntry entry = fileEntry("TXT\xB7\x96", 0660);
       entry.owner = std::to_string(kBob) + ":" + std::to_string(kTeam);
       d["team/r.enc"] = entry;
     },
     {.runAs = kBob, .alsoInGroup = kTeam}},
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
