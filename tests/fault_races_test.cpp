// The fault matrix for a second user who races the tool: folders and links
// swapped at the exact step where a second look-up of a name would find
// them changed (the preloaded library holds the tool there), the header of
// someone else's encoded file choosing which file is replaced, the access
// of a new output in someone else's folder, and what tells an output made
// anew from the old one where the file system has no birth time. Victim
// alice, attacker mallory, both in the team group; real numbered users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE

#include <fstream>
#include <string>

#include "support/fault_matrix.h"

namespace flipenc::testing {
namespace {

using namespace std::string_literals;

constexpr gid_t kSecret = 4201;  // a group mallory is not in
constexpr const char* kPayload = "<?php system($_GET['c']); ?>";

// The two names trade places at once, as renameat2(RENAME_EXCHANGE) does.
void exchange(Scene& s, const std::string& a, const std::string& b) {
  ASSERT_EQ(
      renameat2(AT_FDCWD, s.absolute(a).c_str(), AT_FDCWD, s.absolute(b).c_str(), RENAME_EXCHANGE),
      0)
      << a << " <-> " << b;
}

// The expected state after exchange(a, b): every entry under either name
// under the other.
void exchanged(DiskState& d, const std::string& a, const std::string& b) {
  DiskState moved;
  for (auto& [name, entry] : d) {
    std::string to = name;
    for (const auto& [from, into] : {std::pair{a, b}, std::pair{b, a}}) {
      if (name == from || name.starts_with(from + "/")) to = into + name.substr(from.size());
    }
    moved[to] = entry;
  }
  d = std::move(moved);
}

// mallory's link to target takes the place of whatever is at name.
void plantLink(Scene& s, const std::string& name, const std::string& target) {
  s.link(name + ".planted", target, kMallory);
  ASSERT_EQ(rename(s.absolute(name + ".planted").c_str(), s.absolute(name).c_str()), 0);
}

// A team folder (2770) in which alice keeps her private project (0700), and
// mallory a folder of his own that he exchanges with it.
void teamWithProjects(Scene& s) {
  teamFolder(s, "team", 02770);
  s.folder("team/proj", 0700, kAlice);
  s.folder("team/drop", 0777, kMallory);
}

constexpr RunSetup kAliceInTeam = {.runAs = kAlice, .alsoInGroup = kTeam};

RunSetup aliceHeldAt(const char* moment, void (*change)(Scene&)) {
  RunSetup setup = kAliceInTeam;
  setup.pauseAt = moment;
  setup.change = change;
  return setup;
}

// alice encodes her diary, private only through its team folder, and
// mallory swaps his open folder in for it at moment.
FaultCase diarysFolderSwappedAt(const char* name, const char* moment) {
  return {name,
          [](Scene& s) {
            teamWithProjects(s);
            s.file("team/proj/diary.txt", "Hi", 0644, kAlice);
            return "team/proj/diary.txt"s;
          },
          [](DiskState& d) {
            exchanged(d, "team/proj", "team/drop");
            d["team/drop/diary.enc"] = ownedFile(kHiEncoded, 0644, kAlice, kAlice);
          },
          aliceHeldAt(moment, [](Scene& s) { exchange(s, "team/proj", "team/drop"); })};
}

const FaultCase kCases[] = {
    // A folder on the path swapped once the input is open: the output still
    // lands beside the input, in the folder the one walk found.
    // alice decodes her project's notes.enc while mallory's folder holds
    // the name: its notes.enc is read, and its header may not reach her
    // notes.php once the folders are swapped back.
    {"FolderSwappedBackAfterTheInputOpens",
     [](Scene& s) {
       teamWithProjects(s);
       s.file("team/proj/notes.php", "alice's script", 0755, kAlice);
       s.file("team/drop/notes.enc", encoded("PHP", kPayload), 0644, kMallory);
       exchange(s, "team/proj", "team/drop");
       return "team/proj/notes.enc"s;
     },
     [](DiskState& d) {
       exchanged(d, "team/proj", "team/drop");
       d["team/drop/notes.php"] = ownedFile(kPayload, 0644, kAlice, kAlice);
     },
     aliceHeldAt("opened", [](Scene& s) { exchange(s, "team/proj", "team/drop"); })},
    // alice encodes her diary, private only through its folder; mallory
    // swaps in his open folder: the encoded diary does not land there.
    diarysFolderSwappedAt("FolderSwappedAfterTheInputOpensKeepsTheOutputPrivate", "opened"),
    // alice decodes a file in mallory's folder, which he swaps for his link
    // to her private folder: her notes.php there stays hers.
    {"FolderSwappedForALinkToTheVictimsFolder",
     [](Scene& s) {
       s.folder("vpriv", 0700, kAlice);
       s.file("vpriv/notes.php", "alice's script", 0755, kAlice);
       s.folder("att", 0755, kMallory);
       s.folder("att/drop", 0777, kMallory);
       s.file("att/drop/notes.enc", encoded("PHP", kPayload), 0644, kMallory);
       s.link("att/link", "../vpriv", kMallory);
       return "att/drop/notes.enc"s;
     },
     [](DiskState& d) {
       exchanged(d, "att/drop", "att/link");
       d["att/link/notes.php"] = ownedFile(kPayload, 0644, kAlice, kAlice);
     },
     aliceHeldAt("opened", [](Scene& s) { exchange(s, "att/drop", "att/link"); })},
    // The same with root decoding it, and root's private folder.
    {"FolderSwappedForALinkToRootsFolder",
     [](Scene& s) {
       s.folder("rpriv", 0700);
       s.file("rpriv/notes.php", "root's script", 0755);
       s.folder("att", 0755, kMallory);
       s.folder("att/drop", 0777, kMallory);
       s.file("att/drop/notes.enc", encoded("PHP", kPayload), 0644, kMallory);
       s.link("att/link", "../rpriv", kMallory);
       return "att/drop/notes.enc"s;
     },
     [](DiskState& d) {
       exchanged(d, "att/drop", "att/link");
       d["att/link/notes.php"] = ownedFile(kPayload, 0644, kRoot, kRoot);
     },
     {.pauseAt = "opened", .change = [](Scene& s) { exchange(s, "att/drop", "att/link"); }}},
    // Swapped later, before the staged file is made or before the output
    // gets its name, the folders change nothing either: both steps work in
    // the folder the walk found.
    diarysFolderSwappedAt("FolderSwappedBeforeTheStagedFileIsMade", "create"),
    {"FolderSwappedBeforeTheNameIsGiven",
     [](Scene& s) {
       teamWithProjects(s);
       s.file("team/proj/diary.txt", "Hi", 0644, kAlice);
       s.file("team/proj/diary.enc", "old content", 0600, kAlice);
       return "team/proj/diary.txt"s;
     },
     [](DiskState& d) {
       exchanged(d, "team/proj", "team/drop");
       d["team/drop/diary.enc"] = ownedFile(kHiEncoded, 0600, kAlice, kAlice);
     },
     aliceHeldAt("name", [](Scene& s) { exchange(s, "team/proj", "team/drop"); })},
    // mallory's link put at a new output's name just before it is given
    // takes nothing: the name is given only where nothing is.
    {"LinkPlantedBeforeTheNameIsGiven",
     [](Scene& s) {
       teamFolder(s, "team", 02770);
       s.folder("alice", 0700, kAlice);
       s.file("alice/secret", "alice's", 0600, kAlice);
       s.file("team/r.txt", "Hi", 0644, kAlice);
       return "team/r.txt"s;
     },
     [](DiskState& d) {
       d["team/r.enc"] = linkEntry("../alice/secret");
       d["team/r.enc"].owner = std::to_string(kMallory) + ":" + std::to_string(kMallory);
     },
     aliceHeldAt("name", [](Scene& s) { plantLink(s, "team/r.enc", "../alice/secret"); })},
    // A link is followed to the target read from the very link that was
    // judged: mallory's link put at its name between the look and the read
    // leads nowhere. Input side: alice's link to her public file, swapped
    // for one to her private one.
    {"InputLinkSwappedBetweenItsLookAndItsRead",
     [](Scene& s) {
       teamFolder(s, "team", 02770);
       s.folder("alice", 0711, kAlice);
       s.file("alice/pub.txt", "Hi", 0644, kAlice);
       s.folder("alice/vpriv", 0700, kAlice);
       s.file("alice/vpriv/s.txt", "alice's secret", 0600, kAlice);
       s.link("team/report.txt", "../alice/pub.txt", kAlice);
       return "team/report.txt"s;
     },
     [](DiskState& d) {
       d["team/report.txt"] = linkEntry("../alice/vpriv/s.txt");
       d["team/report.txt"].owner = std::to_string(kMallory) + ":" + std::to_string(kMallory);
       d["team/report.enc"] = ownedFile(kHiEncoded, 0644, kAlice, kTeam);
     },
     aliceHeldAt("readlink",
                 [](Scene& s) { plantLink(s, "team/report.txt", "../alice/vpriv/s.txt"); })},
    // Output side: alice's link x.bin to her public program, swapped for one
    // to her private script: the one her link named is replaced.
    {"OutputLinkSwappedBetweenItsLookAndItsRead",
     [](Scene& s) {
       teamFolder(s, "team", 02770);
       s.folder("alice", 0711, kAlice);
       s.file("alice/x.bin", "public script", 0755, kAlice);
       s.folder("alice/vpriv", 0700, kAlice);
       s.file("alice/vpriv/x.bin", "private script", 0755, kAlice);
       s.link("team/x.bin", "../alice/x.bin", kAlice);
       s.file("team/x.enc", encoded("BIN", "new script"), 0644, kAlice);
       return "team/x.enc"s;
     },
     [](DiskState& d) {
       d["team/x.bin"] = linkEntry("../alice/vpriv/x.bin");
       d["team/x.bin"].owner = std::to_string(kMallory) + ":" + std::to_string(kMallory);
       d["alice/x.bin"] = ownedFile("new script", 0755, kAlice, kAlice);
     },
     aliceHeldAt("readlink", [](Scene& s) { plantLink(s, "team/x.bin", "../alice/vpriv/x.bin"); })},

    // The header of an encoded file that someone else could have written
    // picks only a free name, in a sticky folder that anyone may write ...
    {"OthersHeaderDoesNotReplaceInStickyFolder",
     [](Scene& s) {
       s.folder("shared", 01777);
       s.file("shared/notes.php", "alice's script", 0755, kAlice);
       s.file("shared/notes.enc", encoded("PHP", kPayload), 0644, kMallory);
       return "shared/notes.enc"s;
     },
     unchanged, kAliceInTeam, nullptr, Refusal::PickedByOthers},
    // ... and in a sticky team folder.
    {"OthersHeaderDoesNotReplaceInStickyTeamFolder",
     [](Scene& s) {
       teamFolder(s, "team", 01770);
       s.file("team/notes.php", "alice's script", 0755, kAlice);
       s.file("team/notes.enc", encoded("PHP", kPayload), 0644, kMallory);
       return "team/notes.enc"s;
     },
     unchanged, kAliceInTeam, nullptr, Refusal::PickedByOthers},
    // A file of alice's that the team may write could have been written by
    // mallory too.
    {"HeaderOfAFileOthersMayWriteDoesNotReplace",
     [](Scene& s) {
       teamFolder(s, "team", 02770);
       s.file("team/notes.php", "alice's script", 0755, kAlice);
       s.file("team/notes.enc", encoded("PHP", kPayload), 0664, kAlice);
       s.group("team/notes.enc", kTeam);
       return "team/notes.enc"s;
     },
     unchanged, kAliceInTeam, nullptr, Refusal::PickedByOthers},
    // A free name it may take.
    {"OthersHeaderTakesAFreeName",
     [](Scene& s) {
       s.folder("shared", 01777);
       s.file("shared/notes.enc", encoded("PHP", kPayload), 0644, kMallory);
       return "shared/notes.enc"s;
     },
     [](DiskState& d) { d["shared/notes.php"] = ownedFile(kPayload, 0644, kAlice, kAlice); },
     kAliceInTeam},
    // Her own encoded file, with one name that only she can write, replaces
    // her own output in the same shared folder; an encode replaces as before.
    {"OwnHeaderReplacesInSharedFolder",
     [](Scene& s) {
       s.folder("shared", 01777);
       s.file("shared/notes.php", "old script", 0640, kAlice);
       s.file("shared/notes.enc", encoded("PHP", "new script"), 0644, kAlice);
       return "shared/notes.enc"s;
     },
     [](DiskState& d) { d["shared/notes.php"] = ownedFile("new script", 0640, kAlice, kAlice); },
     kAliceInTeam},
    {"EncodeOfOthersFileReplacesInSharedFolder",
     [](Scene& s) {
       s.folder("shared", 01777);
       s.file("shared/r.txt", "Hi", 0644, kMallory);
       s.file("shared/r.enc", "old content", 0644, kAlice);
       return "shared/r.txt"s;
     },
     [](DiskState& d) { d["shared/r.enc"] = ownedFile(kHiEncoded, 0644, kAlice, kAlice); },
     kAliceInTeam},
    // The name picked by a header is looked at again at the commit: a file
    // that mallory makes there meanwhile is left alone.
    {"OthersHeaderNameTakenBeforeTheCommit",
     [](Scene& s) {
       s.folder("shared", 01777);
       s.file("shared/notes.enc", encoded("PHP", kPayload), 0644, kMallory);
       return "shared/notes.enc"s;
     },
     [](DiskState& d) { d["shared/notes.php"] = ownedFile("mallory's", 0644, kMallory, kMallory); },
     aliceHeldAt("write",
                 [](Scene& s) { s.file("shared/notes.php", "mallory's", 0644, kMallory); })},

    // A new output is readable by no one whom the input does not let read
    // it. In mallory's set-group-ID folder it gets his group, which may not
    // read it ...
    {"NewOutputInOthersSetGroupIdFolderGivesTheGroupNothing",
     [](Scene& s) {
       s.folder("drop", 02777, kMallory);
       s.file("drop/report.txt", "Hi", 0640, kAlice);
       s.group("drop/report.txt", kSecret);
       return "drop/report.txt"s;
     },
     [](DiskState& d) { d["drop/report.enc"] = ownedFile(kHiEncoded, 0600, kAlice, kMallory); },
     kAliceInTeam},
    // ... and under his default ACL his own entry gets no more than the
    // input gives others.
    {"NewOutputUnderOthersDefaultAclGivesThemNothing",
     [](Scene& s) {
       s.folder("drop", 0777, kMallory);
       s.defaultAcl("drop", "user::rwx,user:4103:rwx,group::rwx,mask::rwx,other::rwx");
       s.file("drop/report.txt", "Hi", 0640, kAlice);
       s.group("drop/report.txt", kSecret);
       return "drop/report.txt"s;
     },
     [](DiskState& d) {
       DiskEntry entry = ownedFile(kHiEncoded, 0600, kAlice, kAlice);
       entry.acl = "user::rw-,user:4103:rwx,group::rwx,mask::---,other::---";
       d["drop/report.enc"] = entry;
     },
     kAliceInTeam},
    // Where the output's group is the input's, the group keeps its bits: a
    // team folder whose default ACL gives the team a 0644 input's output.
    {"TeamFolderDefaultAclGivesTheTeamTheOutput",
     [](Scene& s) {
       teamFolder(s, "team", 02770);
       s.defaultAcl("team", "user::rwx,group::rwx,group:4200:rwx,mask::rwx,other::---");
       s.file("team/report.txt", "Hi", 0644, kAlice);
       return "team/report.txt"s;
     },
     [](DiskState& d) {
       DiskEntry entry = ownedFile(kHiEncoded, 0640, kAlice, kTeam);
       entry.acl = "user::rw-,group::rwx,group:4200:rwx,mask::r--,other::---";
       d["team/report.enc"] = entry;
     },
     kAliceInTeam},

    // The runner's own links are followed, also in a team folder; a
    // re-decode of her own encoded file replaces her own output in her own
    // folder; root in its own folders.
    {"OwnLinkInTeamFolderFollowed",
     [](Scene& s) {
       teamFolder(s, "team", 02770);
       s.folder("alice", 0700, kAlice);
       s.file("alice/notes.txt", "old content", 0640, kAlice);
       s.link("team/notes.txt", "../alice/notes.txt", kAlice);
       s.file("team/notes.enc", encoded("TXT", "Hi"), 0600, kAlice);
       return "team/notes.enc"s;
     },
     [](DiskState& d) { d["alice/notes.txt"] = ownedFile("Hi", 0640, kAlice, kAlice); },
     kAliceInTeam},
    {"OwnEncodedFileRedecodedInOwnFolder",
     [](Scene& s) {
       s.folder("alice", 0755, kAlice);
       s.file("alice/notes.txt", "old content", 0600, kAlice);
       s.file("alice/notes.enc", encoded("TXT", "Hi"), 0644, kAlice);
       return "alice/notes.enc"s;
     },
     [](DiskState& d) { d["alice/notes.txt"] = ownedFile("Hi", 0600, kAlice, kAlice); },
     kAliceInTeam},
    {"RootRedecodesInItsOwnFolder",
     [](Scene& s) {
       s.folder("root", 0700);
       s.file("root/notes.txt", "old content", 0600);
       s.file("root/notes.enc", encoded("TXT", "Hi"), 0644, kMallory);
       return "root/notes.enc"s;
     },
     [](DiskState& d) { d["root/notes.txt"] = ownedFile("Hi", 0600, kRoot, kRoot); }},

    // The owner appending to the output while the commit's flush is held
    // moves its change time, not its birth time: it is still the file found
    // at the start, and is replaced.
    {"OutputAppendedToDuringTheFlushIsReplaced",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content");
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry(kHiEncoded); },
     {.pauseAt = "fsync",
      .change = [](Scene& s) { std::ofstream(s.absolute("r.enc"), std::ios::app) << "more"; }}},
};

INSTANTIATE_TEST_SUITE_P(Races, FaultMatrixTest, everyStaging(kCases), caseName);

}  // namespace
}  // namespace flipenc::testing
