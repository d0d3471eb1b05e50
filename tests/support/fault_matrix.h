// The fault matrix's shared fixture: end-to-end runs of the real tool
// against awkward inputs, outputs, a full disk, limits, injected system-call
// errors, signals and other users, each followed by a check of the whole
// folder, byte for byte: the names, kinds, permission bits, ACLs, attributes
// and contents of every entry, so that a lost input, a damaged output or a
// temporary file left behind all fail. A run that should end normally must
// reach its key pause, which only the tool gives, so a tool that never
// started fails too.
//
// Every case runs twice: with the output staged in an unnamed temporary
// file, and with that refused (a preloaded library makes O_TMPFILE fail, as
// on a file system without it) so that the named temporary file is used.
//
// Each test program of the matrix (fault_*_test.cpp, one concern each)
// instantiates FaultMatrixTest with its own table of cases; the fixture and
// its one test are compiled once, in fault_matrix.cpp (the library
// flipenc_fault_matrix).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "support/disk_state.h"
#include "support/pty_run.h"
#include "transcode/file_system.h"

namespace flipenc::testing {

constexpr uid_t kNobody = 65534;
constexpr uid_t kRoot = 0;
// Users and a group by number alone: no account is needed to own files or
// to run as one.
constexpr uid_t kAlice = 4101;
constexpr uid_t kBob = 4102;
constexpr uid_t kMallory = 4103;
constexpr gid_t kTeam = 4200;
constexpr gid_t kNoGroup = 0;
constexpr auto kOwnUser = static_cast<uid_t>(-1);  // chown's "leave as it is"
constexpr std::size_t kComponent = 200;            // bytes per folder name of the deep paths
constexpr std::size_t kBigFileSize = std::size_t{256} << 20;
// Written bytes after which a big run is surely in its body copy.
constexpr std::uint64_t kCopyUnderWay = std::uint64_t{4} << 20;
constexpr const char* kStagedPrefix = ".flipenc-";
// Left in the case's folder by the preload when another user could read the
// staged output (RunSetup::peekAs).
constexpr const char* kPeeked = "read-by-another-user";
// Made by the preload while it holds the tool in its first write
// (RunSetup::holdFirstWrite); removing it lets the write go on.
constexpr const char* kWriteHeld = "write-held";
// Made by the preload just before the tool's first write throws
// (RunSetup::thrown).
constexpr const char* kThrown = "threw-at-write";

// The preloaded library that holds the tool at the moments named above.
const char* openFaultsPreload();

enum class Staging { Unnamed, Named };

// What happens once the body copy is under way.
enum class CopyChange {
  None,
  InputShrinks,
  InputGrows,
  OutputAppears,  // alice's private big.enc appears at the new output's name
  // The existing big.enc is deleted and a new one made in its place, under
  // the same inode number.
  OutputRecreated,
};

class Scene;

// Another process that keeps the output r.enc busy while the tool runs.
enum class Hold { None, ReadLease, WriteLease, RunningProgram };

// What the tool's first write to a file throws instead of writing.
enum class Thrown { None, OutOfMemory, LogicError };

struct RunSetup {
  uid_t runAs = kRoot;               // the user the tool runs as
  gid_t alsoInGroup = kNoGroup;      // a group it is in besides its own
  long fileSizeKiB = 0;              // RLIMIT_FSIZE; 0: no limit
  bool fileSizeSignal = false;       // SIGXFSZ at its default action, not ignored
  long addressSpaceKiB = 0;          // RLIMIT_AS; 0: no limit
  bool closedStandardFiles = false;  // started with descriptors 0, 1 and 2 closed
  int signal = 0;                    // sent once the body copy is under way
  // The signal is sent while the tool is held in its first write to the
  // output, a moment chosen by the preload, so a small input will do.
  bool holdFirstWrite = false;
  // An exception thrown from the middle of the copy: short of memory the run
  // goes on to its pause; any other ends it at once, before its pause.
  Thrown thrown = Thrown::None;
  // A user who tries to read the staged output after every step that writes
  // it or sets its access; 0: none.
  uid_t peekAs = 0;
  CopyChange copyChange = CopyChange::None;
  Hold hold = Hold::None;
  // The kernel's protected_symlinks and protected_regular rules turned off
  // for the run, so that only the tool's own rules stand in the way.
  bool kernelRulesOff = false;
  // The same rules, protected_hardlinks with them, at their strictest
  // (protected_regular=2): the tool's own rules give the same result.
  bool kernelRulesOn = false;
  const char* inject = nullptr;      // system-call errors injected by strace (-e inject=)
  const char* fifoOnOpen = nullptr;  // a name that turns into a FIFO as the tool opens it
  // The injected errors break the sanitizers' own runtime (it writes to a
  // pipe to probe memory), so the case runs only without them.
  bool withoutSanitizers = false;
  // A moment inside the run, held by the preloaded library while change
  // alters the folder (open_faults_preload.cpp lists them): "opened", the
  // input open; "readlink", between a link's look and its read; "create",
  // before the staged output is made; "write", the first write to a file,
  // after the first look at the output; "fsync", the flush of the commit;
  // "name", before the output's name is given.
  const char* pauseAt = nullptr;
  void (*change)(Scene&) = nullptr;
  // "name:other": the open that reads name's metadata opens other instead.
  const char* swapOnOpen = nullptr;
  // A file appears at this name just before the tool gives its output the name.
  const char* appearOnNaming = nullptr;
  // What the file system tells of a file's life (FLIPENC_TEST_STATX).
  const char* statx = nullptr;

  bool watchesCopy() const { return signal != 0 || copyChange != CopyChange::None; }
  // The signal that ends the run, 0 when it exits.
  int endingSignal() const { return signal; }
  // Whether the run reaches its key pause.
  bool pauses() const { return signal == 0 && thrown != Thrown::LogicError; }
};

// Nested folder names making a path of exactly length bytes, in names of at
// most kComponent bytes.
std::string deepPath(std::size_t length);

// Builds a case's folder. Names may be longer than PATH_MAX: each is walked
// one folder at a time.
class Scene {
 public:
  explicit Scene(std::string root);

  void file(const std::string& name, std::string_view bytes, unsigned mode = 0644,
            uid_t owner = kOwnUser);
  void folder(const std::string& name, unsigned mode = 0755, uid_t owner = kOwnUser);
  // Sets a file's access ACL, in the long text form ("u::rw-,g::r--,...").
  void acl(const std::string& name, const char* text);
  // Sets a folder's default ACL, which the files made in it take.
  void defaultAcl(const std::string& name, const char* text);
  void attribute(const std::string& name, const char* key, std::string_view value);
  void link(const std::string& name, const std::string& target, uid_t owner = kOwnUser);
  void mode(const std::string& name, unsigned mode);
  // Gives an entry another owner, its group as it is.
  void owner(const std::string& name, uid_t owner);
  // Gives an entry another group, its owner as it is.
  void group(const std::string& name, gid_t group);
  // Gives a file capabilities, in setcap's form ("cap_net_raw+ep").
  void capabilities(const std::string& name, const char* text);
  // name becomes another name of existing, which may lie outside the scene.
  void hardLink(const std::string& name, const std::string& existing);
  void fifo(const std::string& name);
  std::string absolute(const std::string& name) const;
  void copyOf(const std::string& name, const std::string& source);
  // Creates the folders of deepPath(length); returns that path.
  std::string deepFolder(std::size_t length);

 private:
  struct At;

  int openFile(const std::string& name);
  At walk(const std::string& name);

  std::string root_;
};

std::string complemented(std::string_view plain);
std::string encoded(std::string_view header, std::string_view plain);
// "Hi" encoded from a .txt file.
constexpr const char* kHiEncoded = "TXT\xB7\x96";

// An expected file owned by user and group.
DiskEntry ownedFile(std::string_view bytes, unsigned mode, uid_t user, gid_t group);
// A folder of the team group: mode may hold the set-group-ID bit, which a
// change of group would take away, so it is set last.
void teamFolder(Scene& s, const std::string& name, unsigned mode, uid_t owner = kRoot);

// The big input's bytes, from any offset: a pattern that no shift repeats.
void bigBytes(std::size_t offset, std::string& block);

// Feeds the big input's content, with prefix and complemented if asked, to
// a digest, a MiB at a time.
std::string bigDigest(std::string_view prefix, bool complement, std::string_view suffix = {});

// A big input being encoded to a new output.
std::string bigInputAlone(Scene& s);
// A big input being encoded onto an existing output that must survive.
std::string bigInputWithOutput(Scene& s);
// An input past the point where the copy is held for a signal (twice it),
// encoded onto an existing output that must survive: no big file needed.
std::string stalledInputWithOutput(Scene& s);
// The same with an input of its own, for the cases that change it.
std::string ownBigInputWithOutput(Scene& s);

// What the copy changes do (CopyChange): the size the input shrinks to, the
// bytes it grows by, alice's file at the output's name, the file made in
// the output's place.
constexpr std::size_t kShrunkSize = std::size_t{1} << 20;
extern const std::string kGrowth;
constexpr const char* kAlicesFile = "alice's own";
constexpr const char* kRecreatedFile = "made during the copy";

// A MiB of a pattern, the limits' input.
std::string megabyte();

// An output whose ACL gives the group less than its mask, and another user
// more, with an attribute.
constexpr const char* kOutputAcl = "user::rw-,user:65534:rw-,group::r--,mask::rw-,other::r--";

std::string outputWithAcl(Scene& s);

// A plain output in a folder whose default ACL gives nobody everything.
std::string outputInFolderWithDefaultAcl(Scene& s);

// That default ACL on a file whose group bits, and so its mask, are none:
// nobody's entry gives no rights.
constexpr const char* kFolderDefaultAclOnPrivateFile =
    "user::rw-,user:65534:rwx,group::r-x,mask::---,other::---";

// One row: how the folder is built (returning the tool's argument), what the
// run changes in it, and how the tool is run.
struct FaultCase {
  const char* name;
  std::string (*arrange)(Scene&);
  void (*expect)(DiskState&);
  RunSetup setup = {};
  // What named staging leaves, where it differs from expect.
  void (*expectNamed)(DiskState&) = nullptr;
  // Why the tool's file system opens no output here, as the run's user
  // finds the folder before the run; nothing where it opens one or never
  // asks.
  std::optional<Refusal> refused = std::nullopt;
};

// An expectation: the folder as it was.
void unchanged(DiskState&);

void PrintTo(const FaultCase& row, std::ostream* out);
void PrintTo(Staging staging, std::ostream* out);

class FaultMatrixTest : public ::testing::TestWithParam<std::tuple<FaultCase, Staging>> {
 protected:
  void SetUp() override;
  void TearDown() override;

  void changeDuringCopy(CopyChange change);

  std::string folder_;
};

// Both stagings of every case in cases, for INSTANTIATE_TEST_SUITE_P.
template <std::size_t N>
auto everyStaging(const FaultCase (&cases)[N]) {
  return ::testing::Combine(::testing::ValuesIn(cases),
                            ::testing::Values(Staging::Unnamed, Staging::Named));
}

// A case's test name: its row's name and its staging.
inline std::string caseName(const ::testing::TestParamInfo<FaultMatrixTest::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Staging::Unnamed ? "_UnnamedStaging" : "_NamedStaging");
}

// Runs at the edge of the process's limits, outside the table: each needs
// a measurement or a check of its own while the tool runs.
class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  static void writeFile(const std::string& path, const std::string& bytes);

  PtyOptions shellRun(const std::string& script) const;

  TempDir dir_;
  DiskState expected_;
};

// The key pause has begun once the terminal is switched to single keys.
bool pausing(const PtyProcess& tool);

// The highest address space the process has used, in KiB.
std::uint64_t peakAddressSpaceKiB(pid_t pid);

}  // namespace flipenc::testing
