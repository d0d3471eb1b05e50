/*
 * Runs the real tool in a pseudo-terminal against a folder with one arranged fault, then compares
 * the whole folder with what should be left. Scene builds the files of a case, toolOptions turns
 * the case's RunSetup into a shell script that starts the tool, and the parameterized test drives
 * the run through pauses, signals and changes made under way. The order matters: arrange, set the
 * kernel's rules, probe the refusal, snapshot the folder, start a holder, start the tool. The
 * large input is written once per process and hard-linked into cases, so a case that alters it
 * needs its own copy. LimitsTest and peakAddressSpaceKiB serve runs whose script the caller
 * writes.
 */
#include "support/fault_matrix.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "files/file_system_posix.h"
#include "support/print_refusal.h"
#include "transcode/channel_table.h"
#include "transcode/transcode.h"

namespace flipenc::testing {

using namespace std::string_literals;
using std::chrono::seconds;

const char* openFaultsPreload() {
  return OPEN_FAULTS_PRELOAD;
}

// Each component uses the next letter, so no two neighbours share a name. Were kComponent 4, a
// length of 11 would give aaaa/bbbb/c: 4 + 1 + 4 + 1 + 1 characters, slashes counted.
std::string deepPath(std::size_t length) {
  std::string path;
  for (char letter = 'a'; path.size() < length; ++letter) {
    if (!path.empty()) path += '/';
    path += std::string(std::min(kComponent, length - path.size()), letter);
  }
  return path;
}

// The place a name leads to: an open descriptor of its parent folder and the last part, unopened.
// The descriptor closes with this object, so the *at calls must be made while it lives.
struct Scene::At {
  int folder = -1;
  std::string leaf;
  ~At() {
    if (folder >= 0) close(folder);
  }
};

// Returns -1 on failure without a test failure of its own; the callers' checks on what they do
// with the descriptor report it. Reading access is enough for them, as the kernel judges a change
// of ACL or attribute by the rights to the file, not by how it was opened.
int Scene::openFile(const std::string& name) {
  At at = walk(name);
  return openat(at.folder, at.leaf.c_str(), O_RDONLY | O_CLOEXEC, 0644);
}

// Opens one folder at a time, each relative to the one before, so a name may be longer than the
// kernel takes in a single path. For a/b/c.txt it opens the root, a and b, and leaves c.txt as the
// leaf. A folder that cannot be opened leaves -1, on which the later calls fail too.
Scene::At Scene::walk(const std::string& name) {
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

Scene::Scene(std::string root) : root_(std::move(root)) {}

// Makes a new file and fails if the name is taken. The owner's number serves as the group's too.
// The mode is set last: a change of owner can clear the set-user-ID and set-group-ID bits, and
// fchmod, unlike the mode given at creation, is not cut by the umask.
void Scene::file(const std::string& name, std::string_view bytes, unsigned mode, uid_t owner) {
  At at = walk(name);
  const int fd = openat(at.folder, at.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << printableName(name);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ASSERT_EQ(fchown(fd, owner, owner), 0);
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}
// Makes one folder, whose parents must exist. As for a file, the mode is set after the owner and
// apart from creation, so the umask does not touch it.
void Scene::folder(const std::string& name, unsigned mode, uid_t owner) {
  At at = walk(name);
  ASSERT_EQ(mkdirat(at.folder, at.leaf.c_str(), 0700), 0) << printableName(name);
  ASSERT_EQ(fchownat(at.folder, at.leaf.c_str(), owner, owner, 0), 0);
  ASSERT_EQ(fchmodat(at.folder, at.leaf.c_str(), mode, 0), 0);
}
// Replaces the access ACL of an existing file. An ACL entry also shows in the mode bits, so a
// later mode() would change the ACL's mask.
void Scene::acl(const std::string& name, const char* text) {
  const int fd = openFile(name);
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  EXPECT_EQ(acl_set_fd(fd, acl), 0) << text;
  acl_free(acl);
  close(fd);
}
void Scene::defaultAcl(const std::string& name, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  // A default ACL belongs to a folder and is set by path, as acl_set_fd handles access ACLs alone.
  // The full path must therefore fit in one system call, which walk does not require.
  EXPECT_EQ(acl_set_file(absolute(name).c_str(), ACL_TYPE_DEFAULT, acl), 0) << text;
  acl_free(acl);
}
void Scene::attribute(const std::string& name, const char* key, std::string_view value) {
  const int fd = openFile(name);
  EXPECT_EQ(fsetxattr(fd, key, value.data(), value.size(), 0), 0) << key;
  close(fd);
}
// The target is stored as text and is not looked up, so it may be missing or relative to the
// link's own folder. The owner is given to the link itself, since the kernel's rule for links in
// sticky folders looks at who owns the link.
void Scene::link(const std::string& name, const std::string& target, uid_t owner) {
  At at = walk(name);
  ASSERT_EQ(symlinkat(target.c_str(), at.folder, at.leaf.c_str()), 0);
  ASSERT_EQ(fchownat(at.folder, at.leaf.c_str(), owner, owner, AT_SYMLINK_NOFOLLOW), 0);
}
void Scene::mode(const std::string& name, unsigned mode) {
  At at = walk(name);
  ASSERT_EQ(fchmodat(at.folder, at.leaf.c_str(), mode, 0), 0);
}
// Changes a link itself, not its target. A change of owner or group can clear special mode bits
// and capabilities of a program file, so call mode() and capabilities() afterwards.
void Scene::owner(const std::string& name, uid_t owner) {
  At at = walk(name);
  ASSERT_EQ(fchownat(at.folder, at.leaf.c_str(), owner, kOwnUser, AT_SYMLINK_NOFOLLOW), 0);
}
void Scene::group(const std::string& name, gid_t group) {
  At at = walk(name);
  ASSERT_EQ(fchownat(at.folder, at.leaf.c_str(), kOwnUser, group, AT_SYMLINK_NOFOLLOW), 0);
}
// A skip here ends this helper alone; the test asks IsSkipped after arranging and stops there.
// Give capabilities last, because writing to the file or changing its owner drops them. The path
// stands in single quotes in the command, so it must not contain one.
void Scene::capabilities(const std::string& name, const char* text) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file capabilities needs root";
  if (std::system("command -v setcap >/dev/null") != 0) {
    GTEST_SKIP() << "setcap (libcap2-bin) is not installed";
  }
  const std::string command = "setcap " + std::string(text) + " '" + absolute(name) + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}
// A name that starts with a slash is taken as it is, others from the scene's root; an empty one is
// not allowed. Both names must lie on the same file system, and afterwards a write through one
// shows through the other.
void Scene::hardLink(const std::string& name, const std::string& existing) {
  At at = walk(name);
  const std::string from = existing.front() == '/' ? existing : root_ + "/" + existing;
  ASSERT_EQ(linkat(AT_FDCWD, from.c_str(), at.folder, at.leaf.c_str(), 0), 0);
}
void Scene::fifo(const std::string& name) {
  At at = walk(name);
  ASSERT_EQ(mkfifoat(at.folder, at.leaf.c_str(), 0644), 0);
}
std::string Scene::absolute(const std::string& name) const {
  return root_ + "/" + name;
}
// Gives the scene a file with an inode of its own, unlike hardLink. It throws when the source
// cannot be read or the name exists.
void Scene::copyOf(const std::string& name, const std::string& source) {
  std::filesystem::copy_file(source, root_ + "/" + name);
}
// Makes the folders from the outside in, as each needs its parent: for aaaa/bbbb/c it makes aaaa,
// then aaaa/bbbb, then the whole path.
std::string Scene::deepFolder(std::size_t length) {
  const std::string path = deepPath(length);
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    folder(path.substr(0, slash));
  }
  folder(path);
  return path;
}

// Flips every bit, so applying it twice gives the plain bytes back. "Hi" is 48 69 in hex and
// becomes B7 96.
std::string complemented(std::string_view plain) {
  std::string bytes(plain);
  for (char& c : bytes) c = static_cast<char>(~c);
  return bytes;
}

// The header stays readable and only the content is flipped: "TXT" with "Hi" gives 54 58 54 B7 96.
std::string encoded(std::string_view header, std::string_view plain) {
  return std::string(header) + complemented(plain);
}

DiskEntry ownedFile(std::string_view bytes, unsigned mode, uid_t user, gid_t group) {
  DiskEntry entry = fileEntry(bytes, mode);
  entry.owner = std::to_string(user) + ":" + std::to_string(group);
  return entry;
}

// The mode goes on once the folder has its group, so its group bits never apply to any other
// group.
void teamFolder(Scene& s, const std::string& name, unsigned mode, uid_t owner) {
  s.folder(name, 0700, owner);
  s.group(name, kTeam);
  ASSERT_EQ(chmod(s.absolute(name).c_str(), mode), 0);
}

// Each byte depends on its position in the file alone, not on the block it is made in, so the file
// and its digest can be built in blocks and still agree. Position 0 gives 00, position 1 gives BB:
// the product shifted by 13 is 324027, whose low byte is 187.
void bigBytes(std::size_t offset, std::string& block) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>(((offset + i) * 2654435761u) >> 13);
  }
}

// Computes what a big output should hold without keeping it in memory. The blocks must run over
// the same offsets as in bigInput, or the two would describe different files.
std::string bigDigest(std::string_view prefix, bool complement, std::string_view suffix) {
  LargeFileDigest digest;
  digest.add(prefix);
  std::string block(std::size_t{1} << 20, '\0');
  for (std::size_t offset = 0; offset < kBigFileSize; offset += block.size()) {
    bigBytes(offset, block);
    // Only the generated content is flipped. The prefix and suffix go in as given, so a suffix
    // that stands for encoded bytes must be passed already flipped.
    digest.add(complement ? complemented(block) : block);
  }
  digest.add(suffix);
  return digest.text();
}

namespace {

// Written once, then linked into the cases that only read it.
std::string bigInput() {
  // The folder is static as well, so the file outlives each case that links to it. The stream
  // closes before the path is first handed out, so the file is complete by then.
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

}  // namespace

// The link shares its inode with the other cases, so this arrangement suits runs that leave the
// content of big.txt alone.
std::string bigInputAlone(Scene& s) {
  s.hardLink("big.txt", bigInput());
  return "big.txt";
}

std::string bigInputWithOutput(Scene& s) {
  s.hardLink("big.txt", bigInput());
  s.file("big.enc", "old content");
  return "big.txt";
}

std::string stalledInputWithOutput(Scene& s) {
  // Twice the amount at which writes are stalled, so half the content is still to come when the
  // signal arrives. The stall holds the run, so the file need not be big enough to take time.
  std::string content(2 * kCopyUnderWay, '\0');
  bigBytes(0, content);
  s.file("big.txt", content);
  s.file("big.enc", "old content");
  return "big.txt";
}

// A real copy, for cases that truncate or extend big.txt during the run: through a link, that
// would change the input of the other cases too.
std::string ownBigInputWithOutput(Scene& s) {
  s.copyOf("big.txt", bigInput());
  s.file("big.enc", "old content");
  return "big.txt";
}

namespace {

// Deletes path and makes a new file of content there that has the old
// file's inode number, as ext4 hands a freed one out again at once. Files
// that get another number first are set aside until it comes, then removed.
void recreateWithSameInode(const std::string& path, std::string_view content) {
  struct stat old;
  ASSERT_EQ(stat(path.c_str(), &old), 0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  // A wrong file has to keep its number for now. If it were removed at once, the next attempt
  // could be given the same wrong number again.
  std::vector<std::string> aside;
  bool same = false;
  for (int attempt = 0; attempt < 1000 && !same; ++attempt) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    struct stat made;
    EXPECT_EQ(fstat(fd, &made), 0);
    close(fd);
    // An inode number is unique only within its file system, so the device has to match as well.
    same = made.st_dev == old.st_dev && made.st_ino == old.st_ino;
    if (!same) {
      aside.push_back(path + ".aside" + std::to_string(attempt));
      ASSERT_EQ(rename(path.c_str(), aside.back().c_str()), 0);
    }
  }
  for (const std::string& name : aside) EXPECT_EQ(unlink(name.c_str()), 0);
  EXPECT_TRUE(same) << "the file system did not give inode " << old.st_ino << " again";
}

}  // namespace

const std::string kGrowth(std::size_t{1} << 20, 'G');

std::string megabyte() {
  std::string bytes(std::size_t{1} << 20, '\0');
  // The second term shifts the pattern every 251 bytes; i * 7 alone would repeat every 256. Byte 0
  // is 0, while byte 256 is 1: 1792 + 1, cut to eight bits.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

std::string outputWithAcl(Scene& s) {
  s.file("r.txt", "Hi");
  s.file("r.enc", "old content");
  s.acl("r.enc", kOutputAcl);
  s.attribute("r.enc", "user.note", "kept");
  return "r.txt";
}

std::string outputInFolderWithDefaultAcl(Scene& s) {
  s.folder("acl");
  s.file("acl/r.txt", "Hi");
  s.file("acl/r.enc", "old content", 0640);
  // Set after the files are made, so they do not inherit it. A file created in the folder later,
  // such as a named staging file, does.
  s.defaultAcl("acl", "user::rwx,user:65534:rwx,group::r-x,mask::rwx,other::r-x");
  return "acl/r.txt";
}

// For cases in which the run must leave the folder as it was: the expected state stays the one
// read before the run.
void unchanged(DiskState&) {}

// GoogleTest finds this by its name and argument type, and shows the row's name instead of its raw
// bytes.
void PrintTo(const FaultCase& row, std::ostream* out) {
  *out << row.name;
}

void PrintTo(Staging staging, std::ostream* out) {
  *out << (staging == Staging::Unnamed ? "unnamed staging" : "named staging");
}

namespace {

// Whether every folder on the way to path lets any user through: the build
// tree may sit in a private folder (a home of mode 0700, a mktemp folder).
bool reachableByAnyone(const std::string& path) {
  // Links are resolved first, so the folders checked are the real ones.
  std::error_code error;
  const std::filesystem::path full = std::filesystem::canonical(path, error);
  if (error) return false;
  std::filesystem::path walked = "/";
  for (const auto& part : full.relative_path()) {
    struct stat info;
    // Tested before the next part is added, so the last part is not tested: for /tmp/a/b the
    // folders /, /tmp and /tmp/a are. The callers give the last one mode 0755 themselves.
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
  // Copied once per process and kept to its end. A failure is remembered too, so each case that
  // needs another user is skipped with the same reason.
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
                       const RunSetup& setup, Staging staging, const ToolFiles& files,
                       const std::string& pauseFolder) {
  // No core files among the case's files; the tool's own fatal-signal
  // handling, not the sanitizer's.
  std::string script =
      "umask 022\n"
      "ulimit -c 0\n"
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:"
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0\"\n";
  // The leak checker cannot work under strace's ptrace.
  if (setup.inject != nullptr) script += "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"\n";
  // Bash counts this limit in KiB. An ignored signal stays ignored across exec, so with the trap a
  // write past the limit fails with an error; without it, SIGXFSZ ends the tool.
  if (setup.fileSizeKiB != 0) {
    if (!setup.fileSizeSignal) script += "trap '' XFSZ\n";
    script += "ulimit -f " + std::to_string(setup.fileSizeKiB) + "\n";
  }
  script += "exec";
  // The user's number serves as the group's too. The supplementary groups are replaced or cleared
  // explicitly, else the run would keep root's.
  if (setup.runAs != kRoot) {
    const std::string user = std::to_string(setup.runAs);
    script += " setpriv --reuid=" + user + " --regid=" + user +
              (setup.alsoInGroup != kNoGroup ? " --groups=" + std::to_string(setup.alsoInGroup)
                                             : " --clear-groups"s);
  }
  // Set through env after the change of user, so the shell and setpriv run without the preloaded
  // library.
  script += " env LD_PRELOAD=\"$2\"";
  if (staging == Staging::Named) script += " FLIPENC_TEST_REFUSE_TMPFILE=1";
  // A bare name, so the file appears in the working folder, where the test waits for it and then
  // removes it to let the write go on.
  if (setup.holdFirstWrite) script += " FLIPENC_TEST_HOLD_WRITE="s + kWriteHeld;
  if (setup.thrown != Thrown::None) {
    script += " FLIPENC_TEST_THROW_AT_WRITE="s +
              (setup.thrown == Thrown::OutOfMemory ? "memory" : "logic");
  }
  if (setup.peekAs != 0) script += " FLIPENC_TEST_PEEK_AS=" + std::to_string(setup.peekAs);
  const std::pair<const char*, const char*> faults[] = {
      {"FLIPENC_TEST_FIFO_ON_OPEN", setup.fifoOnOpen},
      {"FLIPENC_TEST_SWAP_ON_OPEN", setup.swapOnOpen},
      {"FLIPENC_TEST_APPEAR_ON_NAMING", setup.appearOnNaming},
      {"FLIPENC_TEST_STATX", setup.statx},
      {"FLIPENC_TEST_PAUSE_AT", setup.pauseAt},
      {"FLIPENC_TEST_PAUSE_FOLDER", setup.pauseAt != nullptr ? pauseFolder.c_str() : nullptr},
  };
  for (const auto& [variable, value] : faults) {
    // Null leaves a fault out. The value stands in single quotes in the script, so it must not
    // contain one.
    if (value != nullptr) script += " "s + variable + "='" + value + "'";
  }
  // A run that a signal ends is held in its copy until the signal comes.
  if (setup.signal != 0 && !setup.holdFirstWrite) {
    // The same amount that the test waits for with bytesWritten, so the tool is still in its copy
    // when the signal is sent.
    script += " FLIPENC_TEST_STALL_WRITES_AFTER=" + std::to_string(kCopyUnderWay);
  }
  if (setup.inject != nullptr) {
    // Strace's own output goes to /dev/null, as the test expects nothing on the tool's standard
    // error.
    script += " strace -qq -o /dev/null -e inject=" + std::string(setup.inject);
  }
  script += " \"$0\" \"$1\"\n";
  PtyOptions options;
  options.executable = "/bin/bash";
  // Bash takes what follows the script as $0, $1 and $2. Names thus reach the tool as they are,
  // whatever spaces or quotes they hold.
  options.args = {"-c", script, files.tool, argument, files.preload};
  options.workingDirectory = folder;
  return options;
}

// The tool's file system, which tells why it refuses an output and opens
// none: a run through it leaves the folder as it was.
class RefusalProbe final : public FileSystem {
 public:
  explicit RefusalProbe(Staging staging)
      : files_(staging == Staging::Named ? flipenc::Staging::Named : flipenc::Staging::Unnamed) {}

  OpenedInput openInput(const std::string& name) override {
    OpenedInput opened = files_.openInput(name);
    // A refused input passes through unwrapped, and refusal then stays empty. The wrapper keeps a
    // reference to refusal, so the probe must outlive the inputs it opens.
    if (opened.handle) opened.handle = std::make_unique<Input>(std::move(opened.handle), refusal);
    return opened;
  }

  // Refusal::None here means that the output would have opened, which differs from an empty value.
  std::optional<Refusal> refusal;  // nothing until an output is asked for

 private:
  class Input final : public InputFile {
   public:
    Input(std::unique_ptr<InputFile> real, std::optional<Refusal>& refusal)
        : real_(std::move(real)), refusal_(refusal) {}
    std::int64_t read(std::span<std::uint8_t> buffer) override { return real_->read(buffer); }
    // An output that opens is discarded uncommitted.
    OpenedReplacement openReplacementBeside(const std::string& leaf,
                                            NameChosenBy chosenBy) override {
      refusal_ = real_->openReplacementBeside(leaf, chosenBy).refusal;
      return {};
    }

   private:
    std::unique_ptr<InputFile> real_;
    std::optional<Refusal>& refusal_;
  };

  PosixFileSystem files_;
};

// Why the tool would open no output for argument in folder, run as setup
// says: the transcoder on the probe, in a child that takes the run's user.
std::optional<Refusal> refusalFor(const std::string& folder, const std::string& argument,
                                  const RunSetup& setup, Staging staging) {
  // The child answers through its exit status: 255 when no output was asked for, 254 when it could
  // not be set up, otherwise the refusal's number, which must therefore stay below 254.
  constexpr int kNotAsked = 255;
  const pid_t child = fork();
  if (child == 0) {
    umask(022);
    if (setup.runAs != kRoot) {
      const gid_t groups[] = {setup.alsoInGroup};
      // Groups first, user last: once setuid has given up root, the process may no longer change
      // its groups. A count of 0 clears them all.
      if (setgroups(setup.alsoInGroup != kNoGroup ? 1 : 0, groups) != 0 ||
          setgid(setup.runAs) != 0 || setuid(setup.runAs) != 0) {
        _exit(kNotAsked - 1);
      }
    }
    // Entered as the run's user, so a folder that this user cannot reach fails here. _exit leaves
    // without running the test program's exit handlers a second time in the child.
    if (chdir(folder.c_str()) != 0) _exit(kNotAsked - 1);
    RefusalProbe probe(staging);
    ChannelTable table(probe);
    transcodeFile(table, argument);
    _exit(probe.refusal ? int(*probe.refusal) : kNotAsked);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == kNotAsked - 1) {
    ADD_FAILURE() << "the probe as the run's user did not run";
    return std::nullopt;
  }
  if (WEXITSTATUS(status) == kNotAsked) return std::nullopt;
  return Refusal(WEXITSTATUS(status));
}

}  // namespace

bool pausing(const PtyProcess& tool) {
  // A terminal normally hands input over line by line (ICANON). Its absence shows that the tool
  // has switched to single keys.
  return (tool.terminalMode().c_lflag & ICANON) == 0;
}

namespace {

std::uint64_t bytesWritten(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    // wchar counts the bytes handed to write calls, whether or not they have reached the disk, and
    // for all files of the process together. The result is 0 when the process is gone or its
    // counters cannot be read.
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

// Support depends on the file system, so it is tried in the very folder of the case. The file has
// no name and vanishes on close.
bool unnamedFilesWorkIn(const std::string& folder) {
  const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The kernel's rules for links and files in sticky folders, all off or all
// at their strictest while this lives, then as they were. Runs that change
// them take turns, so that each gives back what the machine had.
class KernelRules {
 public:
  // The values follow the order of settings_, and protected_regular has a level 2 as its
  // strictest. Errors are kept as text and not thrown, so the destructor still runs and puts back
  // what was already changed.
  explicit KernelRules(bool on) {
    settings_[0].value = on ? "1" : "0";
    settings_[1].value = on ? "2" : "0";
    settings_[2].value = on ? "1" : "0";
    lock_ = open("/tmp/flipenc-kernel-rules.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
      error_ = "no lock for the kernel's settings";
      return;
    }
    for (Setting& setting : settings_) {
      std::ifstream(setting.path) >> setting.saved;
      // The old value is read before the new one is written. An empty one means it could not be
      // read, and the destructor then leaves that setting alone.
      if (setting.saved.empty() || !write(setting.path, setting.value)) {
        error_ = "cannot set "s + setting.path;
        return;
      }
    }
  }
  // Puts the old values back while the lock is still held; closing the descriptor releases it, and
  // the next run may then change them.
  ~KernelRules() {
    for (const Setting& setting : settings_) {
      if (!setting.saved.empty()) write(setting.path, setting.saved);
    }
    if (lock_ >= 0) close(lock_);
  }
  KernelRules(const KernelRules&) = delete;
  KernelRules& operator=(const KernelRules&) = delete;

  const std::string& error() const { return error_; }

 private:
  struct Setting {
    const char* path;
    std::string value;
    std::string saved;
  };
  static bool write(const char* path, const std::string& value) {
    std::ofstream out(path);
    // The kernel accepts or rejects the value when it is written. Without the flush that would
    // happen as the stream closes, too late for the result below.
    out << value << std::flush;
    return bool(out);
  }

  Setting settings_[3] = {{"/proc/sys/fs/protected_symlinks", {}, {}},
                          {"/proc/sys/fs/protected_regular", {}, {}},
                          {"/proc/sys/fs/protected_hardlinks", {}, {}}};
  int lock_ = -1;
  std::string error_;
};

// Another process using r.enc as the tool runs: holding a lease on it (a
// read lease breaks when anyone opens it for writing, a write lease when
// anyone opens it at all; the kernel then sends SIGIO, whose default action
// ends the holder), or running it as a program.
class Holder {
 public:
  Holder(Hold hold, const std::string& path) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (hold == Hold::RunningProgram) {
        // On success the program replaces the child; it has to keep running with 600 as its
        // argument until the test is over.
        execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
      }
      const bool read = hold == Hold::ReadLease;
      const int fd = open(path.c_str(), read ? O_RDONLY : O_RDWR);
      // A child that gets no lease exits without writing its byte, and the parent then reads the
      // end of the pipe instead.
      if (fd < 0 || fcntl(fd, F_SETLEASE, read ? F_RDLCK : F_WRLCK) != 0) _exit(126);
      const char byte = 'y';
      (void)!::write(ready[1], &byte, 1);
      for (;;) pause();
    }
    // The parent must drop its own writing end; otherwise the read below would wait forever on a
    // child that ended without a byte.
    close(ready[1]);
    // A successful exec sends no message, so its effect is polled: up to 1000 tries, 10 ms apart,
    // about ten seconds.
    if (hold == Hold::RunningProgram) {
      // Running once the kernel refuses to open it for writing.
      for (int wait = 0; wait < 1000 && !ready_; ++wait) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ready_ = fd < 0 && errno == ETXTBSY;
        if (fd >= 0) close(fd);
        if (!ready_) usleep(10000);
      }
    } else {
      char byte = 0;
      ready_ = read(ready[0], &byte, 1) == 1;
    }
    close(ready[0]);
  }
  ~Holder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool ready() const { return pid_ > 0 && ready_; }
  // Still running as it was: no signal has ended it.
  bool undisturbed() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace

void FaultMatrixTest::SetUp() {
  std::string pattern = std::filesystem::temp_directory_path() / "flipenc-fault-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  folder_ = pattern;
  // mkdtemp makes the folder with mode 0700, which a run as another user could not enter.
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
}
void FaultMatrixTest::TearDown() {
  removeTree(folder_);
}

// Acts on the files while the tool has them open. A shrinking or growing big.txt must be the
// case's own copy, an appearing big.enc must not exist yet, and a recreated one must.
void FaultMatrixTest::changeDuringCopy(CopyChange change) {
  const std::string input = folder_ + "/big.txt";
  if (change == CopyChange::InputShrinks) {
    ASSERT_EQ(truncate(input.c_str(), off_t(kShrunkSize)), 0);
  } else if (change == CopyChange::InputGrows) {
    // The temporary stream closes at the end of the statement, so the whole addition is in the
    // file before the run is watched further.
    std::ofstream(input, std::ios::binary | std::ios::app) << kGrowth;
  } else if (change == CopyChange::OutputAppears) {
    Scene(folder_).file("big.enc", kAlicesFile, 0600, kAlice);
  } else if (change == CopyChange::OutputRecreated) {
    recreateWithSameInode(folder_ + "/big.enc", kRecreatedFile);
  }
}

TEST_P(FaultMatrixTest, LeavesExactlyTheExpectedFiles) {
  const auto& [row, staging] = GetParam();
  if (row.setup.signal == SIGKILL && staging == Staging::Named) {
    GTEST_SKIP() << "SIGKILL cannot be caught: a named temporary file cannot be removed then; "
                    "only the unnamed one vanishes with the process";
  }
  const bool otherUser = row.setup.runAs != kRoot;
  const bool kernelRules = row.setup.kernelRulesOff || row.setup.kernelRulesOn;
  if ((otherUser || kernelRules) && geteuid() != 0) {
    GTEST_SKIP() << "giving files to other users, dropping to one and setting the kernel's "
                    "rules need root";
  }
  // One arm is a temporary, so the result is a copy, which the reference keeps alive to the end of
  // the test.
  const ToolFiles& files = otherUser ? filesForAnyUser() : ToolFiles{};
  if (!files.unreachable.empty()) GTEST_SKIP() << files.unreachable;
  if (otherUser && !reachableByAnyone(folder_)) {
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
  // A skip or a failed ASSERT inside a Scene helper returns from that helper alone, so both are
  // looked for here before anything runs.
  if (IsSkipped()) return;
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(HasFailure());
  if (otherUser) {
    // Given away after arranging and before the snapshot, so the run's user can create and replace
    // files in the folder.
    ASSERT_EQ(chown(folder_.c_str(), row.setup.runAs, row.setup.runAs), 0);
  }
  // Declared before the tool's process and so destroyed after it: the rules hold for the probe and
  // the whole run.
  std::optional<KernelRules> rules;
  if (kernelRules) {
    rules.emplace(row.setup.kernelRulesOn);
    if (!rules->error().empty()) GTEST_SKIP() << rules->error();
  }
  if (row.refused) {
    // An untouched folder alone would not tell why the tool refused. The probe commits no output,
    // so the snapshot taken next still shows the arranged files.
    EXPECT_EQ(refusalFor(folder_, argument, row.setup, staging), row.refused)
        << "refused for another reason";
  }
  // The expectation is the arranged folder with the row's own changes applied, so files that the
  // row does not mention must stay as they are.
  DiskState expected = readDiskState(folder_);
  (staging == Staging::Named && row.expectNamed != nullptr ? row.expectNamed
                                                           : row.expect)(expected);
  // Started once the folder is read: the reading would break a write lease.
  std::optional<Holder> holder;
  if (row.setup.hold != Hold::None) {
    holder.emplace(row.setup.hold, folder_ + "/r.enc");
    ASSERT_TRUE(holder->ready()) << "the process that keeps r.enc busy did not start";
  }

  // Where the preloaded library and the test meet at the moment of pauseAt.
  std::optional<TempDir> pauseFolder;
  if (row.setup.pauseAt != nullptr) {
    pauseFolder.emplace();
    // The library runs as the run's user and has to create its file here, so that user gets the
    // folder.
    ASSERT_EQ(chown(pauseFolder->path().c_str(), row.setup.runAs, kOwnUser), 0);
    ASSERT_EQ(chmod(pauseFolder->path().c_str(), 0755), 0);
  }

  PtyProcess tool(toolOptions(folder_, argument, row.setup, staging, files,
                              pauseFolder ? pauseFolder->path() : ""s));
  ASSERT_TRUE(tool.started()) << tool.error();
  if (pauseFolder) {
    const std::string reached = pauseFolder->file("reached");
    // Waiting for the end as well makes a run that stops early fail at once, not after the full
    // minute.
    ASSERT_TRUE(tool.waitFor([&] { return tool.ended() || access(reached.c_str(), F_OK) == 0; },
                             seconds(60)));
    ASSERT_FALSE(tool.ended()) << "the run ended before the moment " << row.setup.pauseAt;
    Scene scene(folder_);
    row.setup.change(scene);
    ASSERT_FALSE(HasFatalFailure());
    // Created once the change is complete, so the tool cannot go on in the middle of it.
    std::ofstream(pauseFolder->file("go")).flush();
  }
  if (row.setup.holdFirstWrite) {
    const std::string held = folder_ + "/" + kWriteHeld;
    ASSERT_TRUE(
        tool.waitFor([&] { return tool.ended() || access(held.c_str(), F_OK) == 0; }, seconds(60)));
    ASSERT_FALSE(tool.ended()) << "the tool ended before its first write";
    if (row.setup.signal != 0) tool.sendSignal(row.setup.signal);
    // The write goes on only if the signal let the tool live.
    ASSERT_EQ(unlink(held.c_str()), 0);
  } else if (row.setup.watchesCopy()) {
    ASSERT_TRUE(tool.waitFor(
        [&] { return tool.ended() || bytesWritten(tool.pid()) >= kCopyUnderWay; }, seconds(60)));
    ASSERT_FALSE(tool.ended()) << "the copy ended before the input or the tool could be reached";
    // The staging is the one this run is meant to exercise.
    EXPECT_EQ(holdsStagedFile(folder_), staging == Staging::Named);
    // The change comes before the signal, so a case with both ends the tool after its files have
    // changed.
    changeDuringCopy(row.setup.copyChange);
    if (row.setup.signal != 0) tool.sendSignal(row.setup.signal);
  }
  if (row.setup.pauses()) {
    // Proof that the tool ran to its end: only it switches the terminal
    // for its key pause.
    ASSERT_TRUE(tool.waitFor([&] { return tool.ended() || pausing(tool); }, seconds(60)))
        << "the tool hung before its pause";
    ASSERT_FALSE(tool.ended()) << "the run ended without its key pause (status "
                               << tool.status().code << ", signal " << tool.status().signal
                               << "): " << tool.standardError();
    // The key ends the pause, so the tool can exit by itself.
    tool.type("x");
  } else if (row.setup.endingSignal() == 0) {
    // The run ends by itself, before its pause.
    ASSERT_TRUE(tool.waitFor([&] { return tool.ended() || pausing(tool); }, seconds(60)))
        << "the tool hung";
    EXPECT_TRUE(tool.ended()) << "the run went on to its pause";
    // The check above has failed by now; the key still lets the tool end, so waitExit need not run
    // out its minute.
    if (!tool.ended()) tool.type("x");
  }
  ASSERT_TRUE(tool.waitExit(seconds(60))) << "the tool hung";
  const ExitStatus status = tool.status();
  EXPECT_EQ(status.signal, row.setup.endingSignal());
  // An exit code means something only when no signal ended the process. Refusals and failed writes
  // are expected to give 0 too.
  if (status.signal == 0) {
    EXPECT_EQ(status.code, 0);
  }
  EXPECT_EQ(tool.standardOutput(), "");
  EXPECT_EQ(tool.standardError(), "");
  // Read after the tool has ended, so a staging file left behind shows as a difference.
  EXPECT_EQ(diskDifference(expected, readDiskState(folder_)), "");
  if (holder) {
    EXPECT_TRUE(holder->undisturbed()) << "the tool disturbed the process using r.enc";
  }
}

void LimitsTest::SetUp() {
  writeFile(dir_.file("big.txt"), megabyte());
  expected_ = readDiskState(dir_.path());
  // Larger than kLargeFile: held as its digest.
  LargeFileDigest digest;
  // The expected output is the three header bytes and the flipped content: 3 + 1048576 = 1048579
  // bytes.
  digest.add(encoded("TXT", megabyte()));
  expected_["big.enc"] = fileEntry(digest.text());
}

void LimitsTest::writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The script finds the tool as $0 and big.txt as $1. It runs in the test's folder, and limits it
// sets before starting the tool apply to the tool as well.
PtyOptions LimitsTest::shellRun(const std::string& script) const {
  PtyOptions options;
  options.executable = "/bin/bash";
  options.args = {"-c", script, FLIPENC_EXE, "big.txt"};
  options.workingDirectory = dir_.path();
  return options;
}

// Reads the largest virtual size so far: a line "VmPeak: 10240 kB" gives 10240. Ask while the
// process runs; once it has ended the line is gone and the result is 0.
std::uint64_t peakAddressSpaceKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::uint64_t value = 0;
  while (status >> key) {
    if (key == "VmPeak:" && status >> value) return value;
    // Skips the rest of the line, so that words of a value are not taken for the next key.
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace flipenc::testing
