// The fault matrix for one user's own folders: awkward inputs, names at
// and past the path limits, permissions carried to new outputs, and the
// existing outputs a run may or may not replace.
#include <gtest/gtest.h>

#include "support/fault_matrix.h"

namespace flipenc::testing {
namespace {

const FaultCase kCases[] = {
    // Inputs.
    {"MissingInput", [](Scene&) { return "absent.txt"s; }, unchanged},
    {"EmptyInput",
     [](Scene& s) {
       s.file("e.txt", "");
       return "e.txt"s;
     },
     [](DiskState& d) { d["e.enc"] = fileEntry("TXT"); }},
    {"OneByteInput",
     [](Scene& s) {
       s.file("o.txt", "A");
       return "o.txt"s;
     },
     [](DiskState& d) { d["o.enc"] = fileEntry(encoded("TXT", "A")); }},
    {"TwoByteInput",
     [](Scene& s) {
       s.file("t.txt", "Hi");
       return "t.txt"s;
     },
     [](DiskState& d) { d["t.enc"] = fileEntry("TXT\xB7\x96"); }},
    {"EmptyEncodedInput",
     [](Scene& s) {
       s.file("x.enc", "");
       return "x.enc"s;
     },
     [](DiskState& d) { d["x.asc"] = fileEntry(""); }},
    {"OneByteEncodedInput",
     [](Scene& s) {
       s.file("x.enc", "T");
       return "x.enc"s;
     },
     [](DiskState& d) { d["x.asc"] = fileEntry(""); }},
    {"TwoByteEncodedInput",
     [](Scene& s) {
       s.file("x.enc", "TX");
       return "x.enc"s;
     },
     [](DiskState& d) { d["x.asc"] = fileEntry(""); }},
    {"HeaderOnlyEncodedInput",
     [](Scene& s) {
       s.file("x.enc", "TXT");
       return "x.enc"s;
     },
     [](DiskState& d) { d["x.txt"] = fileEntry(""); }},
    {"EncodedInput",
     [](Scene& s) {
       s.file("r.ENC", "TXT\xB7\x96");
       return "r.ENC"s;
     },
     [](DiskState& d) { d["r.txt"] = fileEntry("Hi"); }},
    // A short own name: the output stays in the file's folder, and the file
    // that cutting the whole path would name, in the folder above, is left
    // alone.
    {"ShortNameInAFolder",
     [](Scene& s) {
       s.folder("Reports");
       s.file("Reports/ab", "Hi");
       s.file("Report.enc", "unrelated");
       return "Reports/ab"s;
     },
     [](DiskState& d) { d["Reports/.enc"] = fileEntry(encoded("AB\0"s, "Hi")); }},
    {"ShortNameByFullPath",
     [](Scene& s) {
       s.folder("src");
       s.file("src/a.c", "Hi");
       s.file("src.enc", "from an earlier src.zip");
       return s.absolute("src/a.c");
     },
     [](DiskState& d) { d["src/.enc"] = fileEntry(encoded("A.C", "Hi")); }},
    {"ShortEncodedNameInAFolder",
     [](Scene& s) {
       s.folder("Reports");
       s.file("Reports/enc", "TXT\xB7\x96");
       s.file("Reports.txt", "unrelated");
       return "Reports/enc"s;
     },
     [](DiskState& d) { d["Reports/.txt"] = fileEntry("Hi"); }},
    {"FolderInput",
     [](Scene& s) {
       s.folder("dir.txt");
       s.file("dir.txt/inside", "kept");
       return "dir.txt"s;
     },
     unchanged},
    {"FifoInput",
     [](Scene& s) {
       s.fifo("pipe.txt");
       return "pipe.txt"s;
     },
     unchanged},
    {"CharacterDeviceInput",
     [](Scene& s) {
       s.link("zero.txt", "/dev/zero");
       return "zero.txt"s;
     },
     unchanged},
    {"SymlinkToFileInput",
     [](Scene& s) {
       s.file("data.bin", "Hi");
       s.link("link.txt", "data.bin");
       return "link.txt"s;
     },
     [](DiskState& d) { d["link.enc"] = fileEntry("TXT\xB7\x96"); }},
    {"DanglingLinkInput",
     [](Scene& s) {
       s.link("gone.txt", "nowhere.txt");
       return "gone.txt"s;
     },
     unchanged},
    {"LinkLoopInput",
     [](Scene& s) {
       s.link("loop.txt", "loop2.txt");
       s.link("loop2.txt", "loop.txt");
       return "loop.txt"s;
     },
     unchanged},
    {"UnreadableInput",
     [](Scene& s) {
       s.file("secret.txt", "Hi", 0000);
       return "secret.txt"s;
     },
     unchanged,
     {.runAs = kNobody}},
    {"NameOf255Bytes",
     [](Scene& s) {
       s.file(std::string(251, 'n') + ".txt", "Hi");
       return std::string(251, 'n') + ".txt";
     },
     [](DiskState& d) { d[std::string(251, 'n') + ".enc"] = fileEntry("TXT\xB7\x96"); }},
    {"PathJustUnderPathMax",
     [](Scene& s) {
       const std::string path = s.deepFolder(3800) + "/in.txt";
       s.file(path, "Hi");
       return path;
     },
     [](DiskState& d) { d[deepPath(3800) + "/in.enc"] = fileEntry("TXT\xB7\x96"); }},
    // Output names that fit while any longer temporary name in their folder
    // would not.
    {"ShortNameAtPathMax",
     [](Scene& s) {
       const std::string path = s.deepFolder(PATH_MAX - 1 - 6) + "/a.txt";
       s.file(path, "Hi");
       return path;
     },
     [](DiskState& d) { d[deepPath(PATH_MAX - 1 - 6) + "/a.enc"] = fileEntry("TXT\xB7\x96"); }},
    {"PathLongerThanPathMax",
     [](Scene& s) {
       const std::string path = s.deepFolder(PATH_MAX + 100) + "/in.txt";
       s.file(path, "Hi");
       return path;
     },
     // Walked one folder at a time, a path of any length reaches its file.
     [](DiskState& d) { d[deepPath(PATH_MAX + 100) + "/in.enc"] = fileEntry("TXT\xB7\x96"); }},
    {"AbsolutePath",
     [](Scene& s) {
       s.file("a.txt", "Hi");
       return s.absolute("a.txt");
     },
     [](DiskState& d) { d["a.enc"] = fileEntry("TXT\xB7\x96"); }},
    {"NameWithSpaces",
     [](Scene& s) {
       s.file("my report.txt", "Hi");
       return "my report.txt"s;
     },
     [](DiskState& d) { d["my report.enc"] = fileEntry("TXT\xB7\x96"); }},
    {"NameWithNewline",
     [](Scene& s) {
       s.file("line\nbreak.txt", "Hi");
       return "line\nbreak.txt"s;
     },
     [](DiskState& d) { d["line\nbreak.enc"] = fileEntry("TXT\xB7\x96"); }},
    {"NameWithHighBytes",
     [](Scene& s) {
       s.file("caf\xC3\xA9.txt", "Hi");
       return "caf\xC3\xA9.txt"s;
     },
     [](DiskState& d) { d["caf\xC3\xA9.enc"] = fileEntry("TXT\xB7\x96"); }},
    {"NameWithInvalidUtf8",
     [](Scene& s) {
       s.file("bad\xFF\xFE.dat", "Hi");
       return "bad\xFF\xFE.dat"s;
     },
     [](DiskState& d) { d["bad\xFF\xFE.enc"] = fileEntry("DAT\xB7\x96"); }},
    {"ExtensionOfHighBytes",
     [](Scene& s) {
       s.file("x.\xE9t\xFF", "Hi");
       return "x.\xE9t\xFF"s;
     },
     [](DiskState& d) { d["x.enc"] = fileEntry("\xE9T\xFF\xB7\x96"); }},
    {"NameWithLeadingDash",
     [](Scene& s) {
       s.file("-rf.txt", "Hi");
       return "-rf.txt"s;
     },
     [](DiskState& d) { d["-rf.enc"] = fileEntry("TXT\xB7\x96"); }},
    {"NameWithBackslashes",
     [](Scene& s) {
       s.file("C:\\tmp\\a.c", "Hi");
       return "C:\\tmp\\a.c"s;
     },
     [](DiskState& d) { d["C:\\tmp.enc"] = fileEntry("A.C\xB7\x96"); }},

    // A new output's permission bits are its input's, less the umask (022
    // here), without the set-user-ID, set-group-ID and sticky bits.
    {"PrivateInputGivesPrivateOutput",
     [](Scene& s) {
       s.file("p.txt", "Hi", 0600);
       return "p.txt"s;
     },
     [](DiskState& d) { d["p.enc"] = fileEntry("TXT\xB7\x96", 0600); }},
    {"PrivateEncodedInputGivesPrivateOutput",
     [](Scene& s) {
       s.file("p.enc", "TXT\xB7\x96", 0640);
       return "p.enc"s;
     },
     [](DiskState& d) { d["p.txt"] = fileEntry("Hi", 0640); }},
    {"InputBitsLessTheUmask",
     [](Scene& s) {
       s.file("w.txt", "Hi", 0666);
       return "w.txt"s;
     },
     [](DiskState& d) { d["w.enc"] = fileEntry("TXT\xB7\x96", 0644); }},
    {"ReadOnlyInputGivesReadOnlyOutput",
     [](Scene& s) {
       s.file("r.txt", "Hi", 0444);
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96", 0444); }},
    {"SpecialBitsOfInputNotGiven",
     [](Scene& s) {
       s.file("x.txt", "Hi", 07755);
       return "x.txt"s;
     },
     [](DiskState& d) { d["x.enc"] = fileEntry("TXT\xB7\x96", 0755); }},

    // Outputs.
    {"ExistingLongerOutput",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", std::string(100, 'Z'), 0640);
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96", 0640); }},
    // The old output's ACL (its group bits show the ACL's mask, wider than
    // the owning group's own rights) and attributes carry over.
    {"ExistingOutputKeepsAclAndAttributes", outputWithAcl,
     [](DiskState& d) {
       DiskEntry entry = fileEntry("TXT\xB7\x96", 0664);
       entry.acl = kOutputAcl;
       entry.attributes = "user.note=kept";
       d["r.enc"] = entry;
     }},
    // Where the ACL cannot be set, no one gets more than before: the owning
    // group keeps its own r--, not the mask's rw-.
    {"AclThatCannotBeCopiedNarrowsTheBits",
     outputWithAcl,
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96", 0644); },
     {.inject = "fsetxattr:error=EOPNOTSUPP"}},
    // A new file takes the default ACL of its folder, here one that gives
    // nobody everything: a replaced output that had no ACL gets none, and
    // where the ACL cannot be made plain, its group bits go, and with them
    // the rights of every named entry.
    {"PlainOutputStaysPlainInFolderWithDefaultAcl", outputInFolderWithDefaultAcl,
     [](DiskState& d) { d["acl/r.enc"] = fileEntry("TXT\xB7\x96", 0640); }},
    {"DefaultAclThatCannotBeRemovedGivesNoRights",
     outputInFolderWithDefaultAcl,
     [](DiskState& d) {
       DiskEntry entry = fileEntry("TXT\xB7\x96", 0600);
       entry.acl = kFolderDefaultAclOnPrivateFile;
       d["acl/r.enc"] = entry;
     },
     {.inject = "fsetxattr:error=EOPNOTSUPP"}},
    // Where the file system has no ACLs the group bits are plain permission
    // bits and are kept; where an ACL is there but cannot be read, they may
    // be its mask, and are taken away.
    {"FileSystemWithoutAclsKeepsTheGroupBits",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content", 0664);
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96", 0664); },
     {.inject = "getxattr:error=EOPNOTSUPP"}},
    {"UnreadableAclTakesTheGroupBits",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content", 0664);
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96", 0604); },
     {.inject = "getxattr:error=EIO"}},
    {"ReadOnlyOutput",
     [](Scene& s) {
       s.file("r.txt", "Hi", 0644, kNobody);
       s.file("r.enc", "old content", 0444, kNobody);
       return "r.txt"s;
     },
     unchanged,
     {.runAs = kNobody},
     nullptr,
     Refusal::NotWritable},
    {"OutputIsFolder",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.folder("r.enc");
       s.file("r.enc/inside", "kept");
       return "r.txt"s;
     },
     unchanged,
     {},
     nullptr,
     Refusal::NotAFile},
    {"OutputIsFifo",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.fifo("r.enc");
       return "r.txt"s;
     },
     unchanged,
     {},
     nullptr,
     Refusal::NotAFile},
    {"ReadOnlyFolder",
     [](Scene& s) {
       s.folder("ro", 0555, kNobody);
       s.file("ro/r.txt", "Hi", 0644, kNobody);
       return "ro/r.txt"s;
     },
     unchanged,
     {.runAs = kNobody},
     nullptr,
     Refusal::NoStagedFile},
    // The output could only be overwritten in place, which a failure could
    // leave half written: it is left alone.
    {"WritableOutputInReadOnlyFolder",
     [](Scene& s) {
       s.folder("ro", 0555, kNobody);
       s.file("ro/r.txt", "Hi", 0644, kNobody);
       s.file("ro/r.enc", "old content", 0644, kNobody);
       return "ro/r.txt"s;
     },
     unchanged,
     {.runAs = kNobody},
     nullptr,
     Refusal::NoStagedFile},
    {"OutputIsInput",
     [](Scene& s) {
       s.file("notes.enc", "eNc body");
       return "notes.enc"s;
     },
     unchanged},
    {"OutputIsHardLinkToInput",
     [](Scene& s) {
       s.file("h.enc", "TXT\xB7\x96");
       s.hardLink("h.txt", "h.enc");
       return "h.enc"s;
     },
     unchanged},
    {"OutputIsSymlinkToInput",
     [](Scene& s) {
       s.file("a.txt", "Hi");
       s.link("a.enc", "a.txt");
       return "a.txt"s;
     },
     unchanged},
    {"SymlinkedOutputWrittenThrough",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.folder("keep");
       s.file("keep/target.bin", std::string(100, 'Z'), 0600);
       s.link("r.enc", "keep/target.bin");
       return "r.txt"s;
     },
     [](DiskState& d) { d["keep/target.bin"] = fileEntry("TXT\xB7\x96", 0600); }},
    // A link at the output's name that leads nowhere: nothing is made where
    // it points.
    {"DanglingLinkAsOutput",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.folder("keep");
       s.link("r.enc", "keep/missing.bin");
       return "r.txt"s;
     },
     unchanged,
     {},
     nullptr,
     Refusal::UntrustedLink},
};

INSTANTIATE_TEST_SUITE_P(Folders, FaultMatrixTest, everyStaging(kCases), caseName);

}  // namespace
}  // namespace flipenc::testing
