// The fault matrix: end-to-end runs of the real tool against awkward inputs,
// outputs, a full disk, limits, injected system-call errors and signals,
// each followed by a check of the whole folder, byte for byte: the names,
// kinds, permission bits, ACLs, attributes and contents of every entry, so
// that a lost input, a damaged output or a temporary file left behind all
// fail. A run that should end normally must reach its key pause, which only
// the tool gives, so a tool that never started fails too.
//
// Every case runs twice: with the output staged in an unnamed temporary
// file, and with that refused (a preloaded library makes O_TMPFILE fail, as
// on a file system without it) so that the named temporary file is used.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/disk_state.h"
#include "support/pty_run.h"

namespace flipenc::testing {
namespace {

using namespace std::string_literals;
using std::chrono::seconds;

constexpr uid_t kNobody = 65534;
constexpr uid_t kRoot = 0;
constexpr auto kOwnUser = static_cast<uid_t>(-1);  // chown's "leave as it is"
constexpr std::size_t kComponent = 200;            // bytes per folder name of the deep paths
constexpr std::size_t kBigFileSize = std::size_t{256} << 20;
// Written bytes after which a big run is surely in its body copy.
constexpr std::uint64_t kCopyUnderWay = std::uint64_t{4} << 20;
constexpr const char* kStagedPrefix = ".flipenc-";

enum class Staging { Unnamed, Named };

// What happens to the input once the body copy is under way.
enum class InputChange { None, Shrink, Grow };

struct RunSetup {
  bool unprivileged = false;         // the tool runs as nobody
  long fileSizeKiB = 0;              // RLIMIT_FSIZE; 0: no limit
  bool fileSizeSignal = false;       // SIGXFSZ at its default action, not ignored
  long addressSpaceKiB = 0;          // RLIMIT_AS; 0: no limit
  bool closedStandardFiles = false;  // started with descriptors 0, 1 and 2 closed
  int signal = 0;                    // sent once the body copy is under way
  InputChange inputChange = InputChange::None;
  const char* inject = nullptr;      // system-call errors injected by strace (-e inject=)
  const char* fifoOnOpen = nullptr;  // a name that turns into a FIFO as the tool opens it
  // The injected errors break the sanitizers' own runtime (it writes to a
  // pipe to probe memory), so the case runs only without them.
  bool withoutSanitizers = false;

  bool watchesCopy() const { return signal != 0 || inputChange != InputChange::None; }
  // The signal that ends the run, 0 when it exits.
  int endingSignal() const { return signal; }
};

// Nested folder names making a path of exactly length bytes, in names of at
// most kComponent bytes.
std::string deepPath(std::size_t length) {
  std::string path;
  for (char letter = 'a'; path.size() < length; ++letter) {
    if (!path.empty()) path += '/';
    path += std::string(std::min(kComponent, length - path.size()), letter);
  }
  return path;
}

// Builds a case's folder. Names may be longer than PATH_MAX: each is walked
// one folder at a time.
class Scene {
 public:
  explicit Scene(std::string root) : root_(std::move(root)) {}

  void file(const std::string& name, std::string_view bytes, unsigned mode = 0644,
            uid_t owner = kOwnUser) {
    At at = walk(name);
    const int fd =
        openat(at.folder, at.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << printableName(name);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_EQ(fchown(fd, owner, owner), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }
  void folder(const std::string& name, unsigned mode = 0755, uid_t owner = kOwnUser) {
    At at = walk(name);
    ASSERT_EQ(mkdirat(at.folder, at.leaf.c_str(), 0700), 0) << printableName(name);
    ASSERT_EQ(fchownat(at.folder, at.leaf.c_str(), owner, owner, 0), 0);
    ASSERT_EQ(fchmodat(at.folder, at.leaf.c_str(), mode, 0), 0);
  }
  // Sets a file's access ACL, in the long text form ("u::rw-,g::r--,...").
  void acl(const std::string& name, const char* text) {
    const int fd = openFile(name);
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    EXPECT_EQ(acl_set_fd(fd, acl), 0) << text;
    acl_free(acl);
    close(fd);
  }
  void attribute(const std::string& name, const char* key, std::string_view value) {
    const int fd = openFile(name);
    EXPECT_EQ(fsetxattr(fd, key, value.data(), value.size(), 0), 0) << key;
    close(fd);
  }
  void link(const std::string& name, const std::string& target) {
    At at = walk(name);
    ASSERT_EQ(symlinkat(target.c_str(), at.folder, at.leaf.c_str()), 0);
  }
  // name becomes another name of existing, which may lie outside the scene.
  void hardLink(const std::string& name, const std::string& existing) {
    At at = walk(name);
    const std::string from = existing.front() == '/' ? existing : root_ + "/" + existing;
    ASSERT_EQ(linkat(AT_FDCWD, from.c_str(), at.folder, at.leaf.c_str(), 0), 0);
  }
  void fifo(const std::string& name) {
    At at = walk(name);
    ASSERT_EQ(mkfifoat(at.folder, at.leaf.c_str(), 0644), 0);
  }
  std::string absolute(const std::string& name) const { return root_ + "/" + name; }
  void copyOf(const std::string& name, const std::string& source) {
    std::filesystem::copy_file(source, root_ + "/" + name);
  }
  // Creates the folders of deepPath(length); returns that path.
  std::string deepFolder(std::size_t length) {
    const std::string path = deepPath(length);
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      folder(path.substr(0, slash));
    }
    folder(path);
    return path;
  }

 private:
  struct At {
    int folder = -1;
    std::string leaf;
    ~At() {
      if (folder >= 0) close(folder);
    }
  };

  int openFile(const std::string& name, int flags = O_RDONLY) {
    At at = walk(name);
    return openat(at.folder, at.leaf.c_str(), flags | O_CLOEXEC, 0644);
  }

  At walk(const std::string& name) {
    At at;
    at.folder = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string_view rest = name;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;
         rest.remove_prefix(slash + 1)) {
      const std::string part(rest.substr(0, slash));
      const int next = openat(at.folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(at.folder);
      at.folder = next;
    }
    at.leaf = std::string(rest);
    return at;
  }

  std::string root_;
};

std::string complemented(std::string_view plain) {
  std::string bytes(plain);
  for (char& c : bytes) c = static_cast<char>(~c);
  return bytes;
}

std::string encoded(std::string_view header, std::string_view plain) {
  return std::string(header) + complemented(plain);
}

// The big input's bytes, from any offset: a pattern that no shift repeats.
void bigBytes(std::size_t offset, std::string& block) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>(((offset + i) * 2654435761u) >> 13);
  }
}

// Feeds the big input's content, with prefix and complemented if asked, to
// a digest, a MiB at a time.
std::string bigDigest(std::string_view prefix, bool complement, std::string_view suffix = {}) {
  LargeFileDigest digest;
  digest.add(prefix);
  std::string block(std::size_t{1} << 20, '\0');
  for (std::size_t offset = 0; offset < kBigFileSize; offset += block.size()) {
    bigBytes(offset, block);
    digest.add(complement ? complemented(block) : block);
  }
  digest.add(suffix);
  return digest.text();
}

// Written once, then linked into the cases that only read it.
std::string bigInput() {
  static const std::string path = [] {
    static TempDir suiteFolder;
    const std::string name = suiteFolder.file("big.txt");
    std::ofstream out(name, std::ios::binary);
    std::string block(std::size_t{1} << 20, '\0');
    for (std::size_t offset = 0; offset < kBigFileSize; offset += block.size()) {
      bigBytes(offset, block);
      out.write(block.data(), std::streamsize(block.size()));
    }
    return name;
  }();
  return path;
}

// A big input being encoded onto an existing output that must survive.
std::string bigInputWithOutput(Scene& s) {
  s.hardLink("big.txt", bigInput());
  s.file("big.enc", "old content");
  return "big.txt";
}

// The same with an input of its own, for the cases that change it.
std::string ownBigInputWithOutput(Scene& s) {
  s.copyOf("big.txt", bigInput());
  s.file("big.enc", "old content");
  return "big.txt";
}

constexpr std::size_t kShrunkSize = std::size_t{1} << 20;
const std::string kGrowth(std::size_t{1} << 20, 'G');

std::string megabyte() {
  std::string bytes(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// An output whose ACL gives the group less than its mask, and another user
// more, with an attribute.
constexpr const char* kOutputAcl = "user::rw-,user:65534:rw-,group::r--,mask::rw-,other::r--";

std::string outputWithAcl(Scene& s) {
  s.file("r.txt", "Hi");
  s.file("r.enc", "old content");
  s.acl("r.enc", kOutputAcl);
  s.attribute("r.enc", "user.note", "kept");
  return "r.txt";
}

// One row: how the folder is built (returning the tool's argument), what the
// run changes in it, and how the tool is run.
struct FaultCase {
  const char* name;
  std::string (*arrange)(Scene&);
  void (*expect)(DiskState&);
  RunSetup setup = {};
  // What named staging leaves, where it differs from expect.
  void (*expectNamed)(DiskState&) = nullptr;
};

void unchanged(DiskState&) {}

void PrintTo(const FaultCase& row, std::ostream* out) {
  *out << row.name;
}

void PrintTo(Staging staging, std::ostream* out) {
  *out << (staging == Staging::Unnamed ? "unnamed staging" : "named staging");
}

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
     {.unprivileged = true}},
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
     unchanged},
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
    {"ReadOnlyOutput",
     [](Scene& s) {
       s.file("r.txt", "Hi", 0644, kNobody);
       s.file("r.enc", "old content", 0444, kNobody);
       return "r.txt"s;
     },
     unchanged,
     {.unprivileged = true}},
    {"OutputIsFolder",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.folder("r.enc");
       s.file("r.enc/inside", "kept");
       return "r.txt"s;
     },
     unchanged},
    {"OutputIsFifo",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.fifo("r.enc");
       return "r.txt"s;
     },
     unchanged},
    {"ReadOnlyFolder",
     [](Scene& s) {
       s.folder("ro", 0555, kNobody);
       s.file("ro/r.txt", "Hi", 0644, kNobody);
       return "ro/r.txt"s;
     },
     unchanged,
     {.unprivileged = true}},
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
     {.unprivileged = true}},
    // Another user's output in a sticky folder may not be replaced.
    {"OutputOfAnotherUserInStickyFolder",
     [](Scene& s) {
       s.folder("shared", 01777);
       s.file("shared/r.txt", "Hi", 0644, kNobody);
       s.file("shared/r.enc", "old content", 0666, kRoot);
       return "shared/r.txt"s;
     },
     unchanged,
     {.unprivileged = true}},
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
    {"FullDisk",
     [](Scene& s) {
       s.file("big.txt", megabyte());
       return "big.txt"s;
     },
     unchanged,
     {.fileSizeKiB = 64}},
    {"FullDiskWithExistingOutput",
     [](Scene& s) {
       s.file("big.txt", megabyte());
       s.file("big.enc", "old content");
       return "big.txt"s;
     },
     unchanged,
     {.fileSizeKiB = 64}},

    // SIGXFSZ, at its default action, is ignored while writing: the write
    // fails and the output is dropped, as on a full disk.
    {"FileSizeLimitSignal",
     [](Scene& s) {
       s.file("big.txt", megabyte());
       s.file("big.enc", "old content");
       return "big.txt"s;
     },
     unchanged,
     {.fileSizeKiB = 64, .fileSizeSignal = true}},
    {"FileSizeLimitSignalNewOutput",
     [](Scene& s) {
       s.file("big.txt", megabyte());
       return "big.txt"s;
     },
     unchanged,
     {.fileSizeKiB = 64, .fileSizeSignal = true}},
    // The output is flushed before it gets its name: a flush that fails
    // keeps it from ever getting it.
    {"FlushFailsBeforeTheName",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content");
       return "r.txt"s;
     },
     unchanged,
     {.inject = "fsync,fdatasync:error=EIO"}},
    {"FlushFailsBeforeTheNameNewOutput",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       return "r.txt"s;
     },
     unchanged,
     {.inject = "fsync,fdatasync:error=EIO"}},
    // An unnamed new output is linked straight onto its name: it never has
    // a temporary name, so it needs no rename. A named one does.
    {"NewOutputNeedsNoRename",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96"); },
     {.inject = "rename,renameat,renameat2:error=EIO"},
     unchanged},
    // A write that takes no byte fails the output; retrying would spin.
    {"WriteTakesNothing",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content");
       return "r.txt"s;
     },
     unchanged,
     {.inject = "write:retval=0", .withoutSanitizers = true}},
    // Between the tool's type check and its open the input becomes a FIFO
    // with no writer: the open must not wait for one.
    {"InputTurnsIntoFifoAtOpen",
     [](Scene& s) {
       s.file("in.txt", "Hi");
       return "in.txt"s;
     },
     [](DiskState& d) { d["in.txt"] = fifoEntry(0644); },
     {.fifoOnOpen = "in.txt"}},
    {"SecondNameOfOutputKept",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content");
       s.hardLink("other.bin", "r.enc");
       return "r.txt"s;
     },
     // The output gets a new file; the old one lives on under its other name.
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96"); }},

    // Signals during the body copy of a big file, with an output to keep:
    // every one whose default action ends the process (SIGXFSZ aside, which
    // the copy ignores while it writes).
    {"SighupDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGHUP}},
    {"SigintDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGINT}},
    {"SigquitDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGQUIT}},
    {"SigillDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGILL}},
    {"SigtrapDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGTRAP}},
    {"SigabrtDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGABRT}},
    {"SigbusDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGBUS}},
    {"SigfpeDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGFPE}},
    {"Sigusr1DuringCopy", bigInputWithOutput, unchanged, {.signal = SIGUSR1}},
    {"SigsegvDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGSEGV}},
    {"Sigusr2DuringCopy", bigInputWithOutput, unchanged, {.signal = SIGUSR2}},
    {"SigpipeDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGPIPE}},
    {"SigalrmDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGALRM}},
    {"SigtermDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGTERM}},
    {"SigstkfltDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGSTKFLT}},
    {"SigxcpuDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGXCPU}},
    {"SigvtalrmDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGVTALRM}},
    {"SigprofDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGPROF}},
    {"SigioDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGIO}},
    {"SigpwrDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGPWR}},
    {"SigsysDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGSYS}},
    {"SigrtminDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGRTMIN}},
    {"Sigrtmin1DuringCopy", bigInputWithOutput, unchanged, {.signal = SIGRTMIN + 1}},
    {"Sigrtmax1DuringCopy", bigInputWithOutput, unchanged, {.signal = SIGRTMAX - 1}},
    {"SigrtmaxDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGRTMAX}},
    {"SigkillDuringCopy", bigInputWithOutput, unchanged, {.signal = SIGKILL}},

    // An input that changes during the copy.
    {"InputShrinksDuringCopy",
     ownBigInputWithOutput,
     [](DiskState& d) {
       std::string start(kShrunkSize, '\0');
       bigBytes(0, start);
       d["big.txt"] = fileEntry(start);
     },
     {.inputChange = InputChange::Shrink}},
    {"InputGrowsDuringCopy",
     ownBigInputWithOutput,
     // Only the bytes there at the start are encoded.
     [](DiskState& d) {
       d["big.txt"] = fileEntry(bigDigest("", false, kGrowth));
       d["big.enc"] = fileEntry(bigDigest("TXT", true));
     },
     {.inputChange = InputChange::Grow}},
};

// Whether every folder on the way to path lets any user through: the build
// tree may sit in a private folder (a home of mode 0700, a mktemp folder).
bool reachableByAnyone(const std::string& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::canonical(path, error);
  if (error) return false;
  std::filesystem::path walked = "/";
  for (const auto& part : full.relative_path()) {
    struct stat info;
    if (stat(walked.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    walked /= part;
  }
  return true;
}

// The tool and the preloaded library, as the run uses them.
struct ToolFiles {
  std::string tool = FLIPENC_EXE;
  std::string preload = OPEN_FAULTS_PRELOAD;
  std::string unreachable;  // why another user cannot run them; empty when it can
};

// Copies for a run as another user, in a folder that anyone may enter.
const ToolFiles& filesForAnyUser() {
  static const ToolFiles files = [] {
    static TempDir folder;
    ToolFiles copies;
    copies.tool = folder.file("flipenc");
    copies.preload = folder.file("open_faults_preload.so");
    std::error_code error;
    std::filesystem::copy_file(FLIPENC_EXE, copies.tool, error);
    if (!error) std::filesystem::copy_file(OPEN_FAULTS_PRELOAD, copies.preload, error);
    if (error || chmod(folder.path().c_str(), 0755) != 0 || chmod(copies.tool.c_str(), 0755) != 0 ||
        chmod(copies.preload.c_str(), 0755) != 0) {
      copies.unreachable = "the tool could not be copied to " + folder.path();
    } else if (!reachableByAnyone(folder.path())) {
      copies.unreachable = "another user cannot reach the temporary folder " + folder.path();
    }
    return copies;
  }();
  return files;
}

// The tool behind a small shell step that sets up what the case asks for,
// then becomes the tool (exec), so the process is the tool's own (or, with
// injected errors, strace's, which ends as the tool ends).
PtyOptions toolOptions(const std::string& folder, const std::string& argument,
                       const RunSetup& setup, Staging staging, const ToolFiles& files) {
  // No core files among the case's files; the tool's own fatal-signal
  // handling, not the sanitizer's.
  std::string script =
      "umask 022\n"
      "ulimit -c 0\n"
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:"
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0\"\n";
  // The leak checker cannot work under strace's ptrace.
  if (setup.inject != nullptr) script += "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"\n";
  if (setup.fileSizeKiB != 0) {
    if (!setup.fileSizeSignal) script += "trap '' XFSZ\n";
    script += "ulimit -f " + std::to_string(setup.fileSizeKiB) + "\n";
  }
  script += "exec";
  if (setup.unprivileged) {
    script += " setpriv --reuid=" + std::to_string(kNobody) +
              " --regid=" + std::to_string(kNobody) + " --clear-groups";
  }
  script += " env LD_PRELOAD=\"$2\"";
  if (staging == Staging::Named) script += " FLIPENC_TEST_REFUSE_TMPFILE=1";
  if (setup.fifoOnOpen != nullptr) {
    script += " FLIPENC_TEST_FIFO_ON_OPEN='" + std::string(setup.fifoOnOpen) + "'";
  }
  if (setup.inject != nullptr) {
    script += " strace -qq -o /dev/null -e inject=" + std::string(setup.inject);
  }
  script += " \"$0\" \"$1\"\n";
  PtyOptions options;
  options.executable = "/bin/bash";
  options.args = {"-c", script, files.tool, argument, files.preload};
  options.workingDirectory = folder;
  return options;
}

// The key pause has begun once the terminal is switched to single keys.
bool pausing(const PtyProcess& tool) {
  return (tool.terminalMode().c_lflag & ICANON) == 0;
}

std::uint64_t bytesWritten(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// Looks at names only: reading the big input meanwhile would slow the check
// past the end of the copy.
bool holdsStagedFile(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    found = found || std::string_view(entry->d_name).starts_with(kStagedPrefix);
  }
  closedir(dir);
  return found;
}

bool unnamedFilesWorkIn(const std::string& folder) {
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

class FaultMatrixTest : public ::testing::TestWithParam<std::tuple<FaultCase, Staging>> {
 protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "flipenc-fault-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  }
  void TearDown() override { removeTree(folder_); }

  void changeInput(InputChange change) {
    const std::string input = folder_ + "/big.txt";
    if (change == InputChange::Shrink) {
      ASSERT_EQ(truncate(input.c_str(), off_t(kShrunkSize)), 0);
    } else if (change == InputChange::Grow) {
      std::ofstream(input, std::ios::binary | std::ios::app) << kGrowth;
    }
  }

  std::string folder_;
};

TEST_P(FaultMatrixTest, LeavesExactlyTheExpectedFiles) {
  const auto& [row, staging] = GetParam();
  if (row.setup.signal == SIGKILL && staging == Staging::Named) {
    GTEST_SKIP() << "SIGKILL cannot be caught: a named temporary file cannot be removed then; "
                    "only the unnamed one vanishes with the process";
  }
  if (row.setup.unprivileged && geteuid() != 0) {
    GTEST_SKIP() << "giving files to another user and dropping to it needs root";
  }
  const ToolFiles& files = row.setup.unprivileged ? filesForAnyUser() : ToolFiles{};
  if (!files.unreachable.empty()) GTEST_SKIP() << files.unreachable;
  if (row.setup.unprivileged && !reachableByAnyone(folder_)) {
    GTEST_SKIP() << "another user cannot reach the test's folder " << folder_;
  }
  if (staging == Staging::Unnamed && !unnamedFilesWorkIn(folder_)) {
    GTEST_SKIP() << "this file system has no unnamed temporary files (O_TMPFILE); the named "
                    "staging runs of the same case stand for it";
  }
#if defined(__SANITIZE_ADDRESS__)
  if (row.setup.withoutSanitizers) GTEST_SKIP() << "the errors it injects break the sanitizers";
#endif
  if (row.setup.inject != nullptr && std::system("strace -V >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace, which injects the errors, is not installed";
  }
  Scene scene(folder_);
  const std::string argument = row.arrange(scene);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(HasFailure());
  if (row.setup.unprivileged) {
    ASSERT_EQ(chown(folder_.c_str(), kNobody, kNobody), 0);
  }
  DiskState expected = readDiskState(folder_);
  (staging == Staging::Named && row.expectNamed != nullptr ? row.expectNamed
                                                           : row.expect)(expected);

  PtyProcess tool(toolOptions(folder_, argument, row.setup, staging, files));
  ASSERT_TRUE(tool.started()) << tool.error();
  if (row.setup.watchesCopy()) {
    ASSERT_TRUE(tool.waitFor(
        [&] { return tool.ended() || bytesWritten(tool.pid()) >= kCopyUnderWay; }, seconds(60)));
    ASSERT_FALSE(tool.ended()) << "the copy ended before the input or the tool could be reached";
    // The staging is the one this run is meant to exercise.
    EXPECT_EQ(holdsStagedFile(folder_), staging == Staging::Named);
    changeInput(row.setup.inputChange);
    if (row.setup.signal != 0) tool.sendSignal(row.setup.signal);
  }
  if (row.setup.endingSignal() == 0) {
    // Proof that the tool ran to its end: only it switches the terminal
    // for its key pause.
    ASSERT_TRUE(tool.waitFor([&] { return tool.ended() || pausing(tool); }, seconds(60)))
        << "the tool hung before its pause";
    ASSERT_FALSE(tool.ended()) << "the run ended without its key pause (status "
                               << tool.status().code << ", signal " << tool.status().signal
                               << "): " << tool.standardError();
    tool.type("x");
  }
  ASSERT_TRUE(tool.waitExit(seconds(60))) << "the tool hung";
  const ExitStatus status = tool.status();
  EXPECT_EQ(status.signal, row.setup.endingSignal());
  if (status.signal == 0) {
    EXPECT_EQ(status.code, 0);
  }
  EXPECT_EQ(tool.standardOutput(), "");
  EXPECT_EQ(tool.standardError(), "");
  EXPECT_EQ(diskDifference(expected, readDiskState(folder_)), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrixTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Staging::Unnamed, Staging::Named)),
                         [](const ::testing::TestParamInfo<FaultMatrixTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Staging::Unnamed ? "_UnnamedStaging"
                                                                               : "_NamedStaging");
                         });

// Runs at the edge of the process's limits, outside the table: each needs
// a measurement or a check of its own while the tool runs.
class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_.file("big.txt"), megabyte());
    expected_ = readDiskState(dir_.path());
    // Larger than kLargeFile: held as its digest.
    LargeFileDigest digest;
    digest.add(encoded("TXT", megabyte()));
    expected_["big.enc"] = fileEntry(digest.text());
  }

  static void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  PtyOptions shellRun(const std::string& script) const {
    PtyOptions options;
    options.executable = "/bin/bash";
    options.args = {"-c", script, FLIPENC_EXE, "big.txt"};
    options.workingDirectory = dir_.path();
    return options;
  }

  TempDir dir_;
  DiskState expected_;
};

std::uint64_t peakAddressSpaceKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::uint64_t value = 0;
  while (status >> key) {
    if (key == "VmPeak:" && status >> value) return value;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// With too little address space left for the copy's 1 MiB block, the copy
// goes on in smaller blocks: the output is whole, nothing is printed, the
// run pauses and ends with status 0.
TEST_F(LimitsTest, TooLittleAddressSpaceForTheCopyBlockStillCopiesWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs far more address space than any such limit";
#endif
  // What the tool's whole run takes, 1 MiB block included.
  std::uint64_t peakKiB = 0;
  {
    PtyProcess tool(shellRun("exec \"$0\" \"$1\""));
    ASSERT_TRUE(tool.waitFor([&] { return tool.ended() || pausing(tool); }, seconds(60)));
    ASSERT_FALSE(tool.ended());
    peakKiB = peakAddressSpaceKiB(tool.pid());
    tool.type("x");
    ASSERT_TRUE(tool.waitExit(seconds(60)));
  }
  ASSERT_GT(peakKiB, 1024u);
  ASSERT_EQ(unlink(dir_.file("big.enc").c_str()), 0);

  const std::uint64_t limitKiB = peakKiB - 512;
  PtyProcess tool(
      shellRun("exec prlimit --as=" + std::to_string(limitKiB * 1024) + " \"$0\" \"$1\""));
  ASSERT_TRUE(tool.waitFor([&] { return tool.ended() || pausing(tool); }, seconds(60)));
  ASSERT_FALSE(tool.ended()) << "no pause under a limit of " << limitKiB
                             << " KiB: " << tool.standardError();
  tool.type("x");
  ASSERT_TRUE(tool.waitExit(seconds(60)));
  EXPECT_EQ(tool.status().signal, 0);
  EXPECT_EQ(tool.status().code, 0);
  EXPECT_EQ(tool.standardOutput(), "");
  EXPECT_EQ(tool.standardError(), "");
  EXPECT_EQ(diskDifference(expected_, readDiskState(dir_.path())), "");
}

// Started with standard input, output and error closed, the run's files
// must not take descriptors 0 to 2, where whatever the runtime writes to
// standard error would land in the output.
TEST_F(LimitsTest, ClosedStandardDescriptorsAreNotTakenByTheFiles) {
  PtyProcess tool(shellRun("exec \"$0\" \"$1\" 0<&- 1>&- 2>&-"));
  ASSERT_TRUE(tool.started()) << tool.error();
  // The output's name appears only once it is whole; the pause follows.
  ASSERT_TRUE(tool.waitFor(
      [&] { return tool.ended() || readDiskState(dir_.path()).contains("big.enc"); }, seconds(60)));
  ASSERT_FALSE(tool.ended()) << "the tool ended before its pause";
  for (int fd = 0; fd <= 2; ++fd) {
    const std::filesystem::path link =
        "/proc/" + std::to_string(tool.pid()) + "/fd/" + std::to_string(fd);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(link, error), "/dev/null") << "descriptor " << fd;
  }
  tool.sendSignal(SIGTERM);
  ASSERT_TRUE(tool.waitExit(seconds(60)));
  // SIGTERM ends the pause with status 0, or the run by the signal if it
  // falls just before the pause began.
  EXPECT_TRUE(tool.status().code == 0 || tool.status().signal == SIGTERM);
  EXPECT_EQ(diskDifference(expected_, readDiskState(dir_.path())), "");
}

}  // namespace
}  // namespace flipenc::testing
