// The POSIX file system on real files in a scratch folder, with each kind of
// staging: what opens as an input, how a replacement lands or vanishes and
// what it takes over, which names reach one file; and the transcoder on
// inputs past 2 and 4 GiB.
#include "files/file_system_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/staged_cleanup_posix.h"
#include "support/disk_state.h"
#include "support/print_refusal.h"
#include "transcode/channel_table.h"
#include "transcode/transcode.h"

namespace flipenc {
namespace {

using testing::DiskState;
using testing::fileEntry;
using testing::readDiskState;
using Bytes = std::vector<std::uint8_t>;

const Bytes kContent = {0x48, 0x69, 0x00, 0xff, 0x0d, 0x0a, 0x1a};
const std::string kContentText(kContent.begin(), kContent.end());

// A fresh folder under base, removed with everything in it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& base = std::filesystem::temp_directory_path()) {
    std::string pattern = base + "/flipenc-fs-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    if (!path_.empty()) testing::removeTree(path_);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class PosixFileSystemTest : public ::testing::TestWithParam<Staging> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    previousMask_ = umask(022);
  }
  void TearDown() override { umask(previousMask_); }

  std::string path(const std::string& name) const { return dir_.file(name); }

  void makeFile(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }

  static bool writeAll(StagedOutput& out, const Bytes& bytes) { return out.write(bytes); }

  // The input that outputs are opened beside.
  static constexpr const char* kInput = "input.bin";

  // Holds open an input in the scratch folder with these permission bits,
  // made anew when the bits asked for change.
  void holdInput(Permissions inputBits = 0644) {
    if (input_.handle && inputBits_ == inputBits) return;
    input_ = {};
    std::filesystem::remove(path(kInput));
    makeFile(kInput, "in", 0600);
    EXPECT_EQ(chmod(path(kInput).c_str(), inputBits), 0);
    input_ = fs_.openInput(path(kInput));
    inputBits_ = inputBits;
  }

  // A new content for leaf beside that input.
  OpenedReplacement replacement(const std::string& leaf, Permissions inputBits = 0644,
                                NameChosenBy chosenBy = NameChosenBy::InputName) {
    holdInput(inputBits);
    if (!input_.handle) {
      ADD_FAILURE() << "the input did not open";
      return OpenedReplacement::refused(input_.refusal);
    }
    return input_.handle->openReplacementBeside(leaf, chosenBy);
  }

  // The folder as the outputs leave it: without the input.
  DiskState outputs() const {
    DiskState state = readDiskState(dir_.path());
    state.erase(kInput);
    return state;
  }

  // The folder without the named staged files: what it holds for others.
  DiskState visibleState() const {
    DiskState state = outputs();
    std::erase_if(state, [](const auto& entry) { return entry.first.starts_with(".flipenc-"); });
    return state;
  }

  // Writes bytes with the file-size limit set to limit, where the system
  // takes no more (EFBIG). Whether the write succeeded.
  static bool writePastSizeLimit(StagedOutput& out, rlim_t limit, const Bytes& bytes) {
    rlimit saved{};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = std::min(limit, saved.rlim_max);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = out.write(bytes);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    return written;
  }

  // How many descriptors the process holds (an unnamed staged file is one),
  // or -1 where that cannot be seen.
  static int openDescriptors() {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
      ++count;
    }
    return error ? -1 : count;
  }

  // The names in the folder while a replacement is open: a named staged file
  // shows, an unnamed one does not.
  std::vector<std::string> stagedNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".flipenc-")) names.push_back(name);
    }
    return names;
  }

  // Whether this run's replacements are unnamed: asked for, built in, and
  // supported by the folder's file system.
  bool unnamedStaging() const {
#if defined(FLIPENC_PORTABLE_POSIX)
    return false;
#endif
    if (GetParam() != Staging::Unnamed) return false;
    const int fd = open(dir_.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  ScratchFolder dir_;
  PosixFileSystem fs_{GetParam()};
  mode_t previousMask_ = 0;
  OpenedInput input_;  // what replacement opens beside
  Permissions inputBits_ = 0;
};

TEST_P(PosixFileSystemTest, AnInputOpensWithItsSizeBytesAndPermissions) {
  makeFile("report.txt", kContentText, 0640);
  OpenedInput input = fs_.openInput(path("report.txt"));
  ASSERT_TRUE(input.handle);
  EXPECT_EQ(input.size, std::int64_t(kContent.size()));
  EXPECT_EQ(input.inheritance.permissions, 0640u);
  Bytes buffer(64);
  const std::int64_t got = input.handle->read(buffer);
  ASSERT_EQ(got, std::int64_t(kContent.size()));
  buffer.resize(std::size_t(got));
  EXPECT_EQ(buffer, kContent);
  EXPECT_EQ(input.handle->read(buffer), 0) << "the end";
}

TEST_P(PosixFileSystemTest, WhatIsNotAnExistingRegularFileGivesNoInputAndIsNotCreated) {
  ASSERT_EQ(mkdir(path("folder.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("pipe.txt").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", path("zero.txt").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("dangling.txt").c_str()), 0);
  const DiskState before = outputs();
  for (const char* name : {"missing.txt", "folder.txt", "pipe.txt", "zero.txt", "dangling.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs_.openInput(path(name)).handle);
  }
  EXPECT_EQ(testing::diskDifference(before, outputs()), "");
}

TEST_P(PosixFileSystemTest, ANewOutputAppearsWholeWithItsInputsBitsLessTheMask) {
  const struct {
    Permissions input;
    unsigned expected;
  } cases[] = {{0600, 0600}, {0666, 0644}, {0444, 0444}, {07755, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto out = replacement("new.enc", c.input).output;
    if (!out) {
      ADD_FAILURE() << "no output opened";
      continue;
    }
    EXPECT_TRUE(writeAll(*out, kContent));
    EXPECT_FALSE(std::filesystem::exists(path("new.enc"))) << "no name before the commit";
    EXPECT_EQ(stagedNames().size(), unnamedStaging() ? 0u : 1u);
    EXPECT_EQ(out->commit(), Refusal::None);
    DiskState expected;
    expected["new.enc"] = fileEntry(kContentText, c.expected);
    EXPECT_EQ(testing::diskDifference(expected, outputs()), "");
    std::filesystem::remove(path("new.enc"));
  }
}

TEST_P(PosixFileSystemTest, AReplacementKeepsTheOldFilesBitsAndLandsOnlyWhenCommitted) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "destroyed uncommitted");
    makeFile("out.enc", "old content", 0620);
    const DiskState before = outputs();
    auto out = replacement("out.enc", 0666).output;
    if (!out) {
      ADD_FAILURE() << "no output opened";
      continue;
    }
    EXPECT_TRUE(writeAll(*out, kContent));
    EXPECT_EQ(stagedNames().size(), unnamedStaging() ? 0u : 1u);
    EXPECT_EQ(testing::diskDifference(before, visibleState()), "") << "untouched until the end";
    if (commit) {
      EXPECT_EQ(out->commit(), Refusal::None);
    }
    out.reset();
    DiskState expected;
    expected["out.enc"] = commit ? fileEntry(kContentText, 0620) : fileEntry("old content", 0620);
    EXPECT_EQ(testing::diskDifference(expected, outputs()), "");
    std::filesystem::remove(path("out.enc"));
  }
}

// Every way an output can end without taking its name leaves the target as
// it was and no staged file, named or unnamed (an open descriptor).
TEST_P(PosixFileSystemTest, AnOutputNotCommittedLeavesTheTargetAndNoStagedFile) {
  enum class Ending { Destroyed, FailedWrite };
  for (const Ending ending : {Ending::Destroyed, Ending::FailedWrite}) {
    for (const bool exists : {true, false}) {
      SCOPED_TRACE(std::string(ending == Ending::Destroyed ? "destroyed" : "a write failed") +
                   (exists ? ", replacing a file" : ", a new file"));
      if (exists) makeFile("out.enc", "old content", 0620);
      holdInput();
      const DiskState before = outputs();
      const int descriptors = openDescriptors();
      {
        auto out = replacement("out.enc").output;
        if (!out) {
          ADD_FAILURE() << "no output opened";
          continue;
        }
        EXPECT_TRUE(writeAll(*out, kContent));
        if (ending == Ending::FailedWrite) {
          EXPECT_FALSE(writePastSizeLimit(*out, kContent.size() + 2, kContent));
          EXPECT_FALSE(writeAll(*out, {1})) << "nothing more is taken";
          EXPECT_EQ(out->commit(), Refusal::WriteFailed) << "the content is not whole";
          EXPECT_EQ(testing::diskDifference(before, outputs()), "")
              << "the refused commit removed the staged file";
        }
      }
      EXPECT_EQ(testing::diskDifference(before, outputs()), "");
      if (descriptors >= 0) {
        EXPECT_EQ(openDescriptors(), descriptors);
      }
      std::filesystem::remove(path("out.enc"));
    }
  }
}

// A commit ends the output: the content keeps its name when the output is
// destroyed, and nothing more is written or committed.
TEST_P(PosixFileSystemTest, ACommittedOutputIsFinished) {
  makeFile("out.enc", "old content", 0620);
  auto out = replacement("out.enc").output;
  ASSERT_TRUE(out);
  EXPECT_TRUE(writeAll(*out, kContent));
  EXPECT_EQ(out->commit(), Refusal::None);
  EXPECT_FALSE(writeAll(*out, {1}));
  EXPECT_EQ(out->commit(), Refusal::Finished);
  out.reset();
  DiskState expected;
  expected["out.enc"] = fileEntry(kContentText, 0620);
  EXPECT_EQ(testing::diskDifference(expected, outputs()), "");
}

// Each name that cannot take a replacement is refused for its own reason,
// and nothing is made.
TEST_P(PosixFileSystemTest, NamesThatCannotTakeAReplacementAreRefused) {
  ASSERT_EQ(mkdir(path("folder.enc").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("pipe.enc").c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere.enc", path("dangling.enc").c_str()), 0);
  ASSERT_TRUE(replacement("first.enc").output) << "the input is open";
  const DiskState before = outputs();
  const struct {
    std::string leaf;
    Refusal why;
  } cases[] = {
      {"folder.enc", Refusal::NotAFile},
      {"pipe.enc", Refusal::NotAFile},
      {"dangling.enc", Refusal::UntrustedLink},
      {"folder.enc/", Refusal::UnusableName},
      {"folder.enc/out.enc", Refusal::UnusableName},
      {"", Refusal::UnusableName},
      {".", Refusal::UnusableName},
      {"..", Refusal::UnusableName},
      {kInput, Refusal::OpenInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    const OpenedReplacement opened = replacement(c.leaf);
    EXPECT_FALSE(opened.output);
    EXPECT_EQ(opened.refusal, c.why);
  }
  EXPECT_EQ(testing::diskDifference(before, outputs()), "");
}

// Each name that reaches no regular file to read is refused for its own
// reason.
TEST_P(PosixFileSystemTest, NamesThatReachNoInputAreRefused) {
  ASSERT_EQ(mkdir(path("folder.txt").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("pipe.txt").c_str(), 0644), 0);
  makeFile("file", "not a folder");
  ASSERT_EQ(symlink("nowhere.txt", path("dangling.txt").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", path("zero.txt").c_str()), 0);
  const struct {
    std::string name;
    Refusal why;
  } cases[] = {
      {path("missing.txt"), Refusal::Missing},
      {path("folder.txt"), Refusal::NotAFile},
      {path("pipe.txt"), Refusal::NotAFile},
      {path("zero.txt"), Refusal::NotAFile},
      {path("folder.txt") + "/", Refusal::NotAFile},
      {path("missing/in.txt"), Refusal::NoFolder},
      {path("file/in.txt"), Refusal::NoFolder},
      {path("dangling.txt"), Refusal::UntrustedLink},
      {"", Refusal::UnusableName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenedInput opened = fs_.openInput(c.name);
    EXPECT_FALSE(opened.handle);
    EXPECT_EQ(opened.refusal, c.why);
  }
}

// The output may never be the input open now, by whatever name reaches it,
// also when that name comes to reach it only after the output was opened.
TEST_P(PosixFileSystemTest, AnOpenInputIsNeverReplaced) {
  makeFile("a.txt", "a");
  makeFile("b.txt", "b");
  ASSERT_EQ(link(path("a.txt").c_str(), path("hard.enc").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", path("soft.enc").c_str()), 0);
  makeFile("later.enc", "b");
  const DiskState before = outputs();
  {
    OpenedInput input = fs_.openInput(path("a.txt"));
    ASSERT_TRUE(input.handle);
    for (const char* name : {"a.txt", "hard.enc", "soft.enc"}) {
      SCOPED_TRACE(name);
      const OpenedReplacement opened =
          input.handle->openReplacementBeside(name, NameChosenBy::InputName);
      EXPECT_FALSE(opened.output);
      EXPECT_EQ(opened.refusal, Refusal::OpenInput);
    }
    auto out = input.handle->openReplacementBeside("later.enc", NameChosenBy::InputName).output;
    ASSERT_TRUE(out);
    ASSERT_EQ(rename(path("hard.enc").c_str(), path("later.enc").c_str()), 0);
    ASSERT_EQ(link(path("a.txt").c_str(), path("hard.enc").c_str()), 0);
    ASSERT_TRUE(writeAll(*out, kContent));
    EXPECT_EQ(out->commit(), Refusal::OpenInput);
  }
  DiskState expected = before;
  expected["later.enc"] = expected["a.txt"];
  EXPECT_EQ(testing::diskDifference(expected, outputs()), "");
  // Closed, it is a file like any other.
  OpenedInput other = fs_.openInput(path("b.txt"));
  ASSERT_TRUE(other.handle);
  auto out = other.handle->openReplacementBeside("hard.enc", NameChosenBy::InputName).output;
  ASSERT_TRUE(out);
  ASSERT_TRUE(writeAll(*out, kContent));
  EXPECT_EQ(out->commit(), Refusal::None);
}

// A fatal signal while several outputs are staged removes every staged
// file, not only the last one made.
TEST_P(PosixFileSystemTest, AFatalSignalLeavesNoneOfSeveralStagedFiles) {
  makeFile("a.enc", "old content");
  const DiskState before = visibleState();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto first = replacement("a.enc").output;
    auto second = replacement("b.enc").output;
    const std::size_t staged = unnamedStaging() ? 0 : 2;
    if (!first || !second || !writeAll(*first, kContent) || stagedNames().size() != staged) {
      _exit(1);
    }
    raise(SIGTERM);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(stagedNames(), std::vector<std::string>{});
  EXPECT_EQ(testing::diskDifference(before, visibleState()), "");
}

// Named staged files are removed by a signal up to as many as the channels;
// one past that is not staged, since nothing would remove it.
TEST_P(PosixFileSystemTest, NoMoreNamedFilesAreStagedThanTheCleanupHolds) {
  static_assert(StagedFileCleanup::kPlaces == std::size_t(kMaxChannel),
                "a place for every output the channels can hold");
  if (unnamedStaging()) GTEST_SKIP() << "unnamed staged files need no cleanup";
  std::vector<std::unique_ptr<StagedOutput>> outputs;
  for (int i = 0; i < kMaxChannel; ++i) {
    outputs.push_back(replacement("out" + std::to_string(i) + ".enc").output);
    ASSERT_TRUE(outputs.back()) << "output " << i;
  }
  const OpenedReplacement oneMore = replacement("one-more.enc");
  EXPECT_FALSE(oneMore.output);
  EXPECT_EQ(oneMore.refusal, Refusal::NoStagedFile);
  EXPECT_EQ(stagedNames().size(), std::size_t(kMaxChannel));
  outputs.pop_back();
  EXPECT_TRUE(replacement("one-more.enc").output) << "a place was freed";
  outputs.clear();
  EXPECT_EQ(stagedNames(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Staging, PosixFileSystemTest,
                         ::testing::Values(Staging::Unnamed, Staging::Named),
                         [](const ::testing::TestParamInfo<Staging>& info) {
                           return info.param == Staging::Unnamed ? "Unnamed" : "Named";
                         });

// The size and every position past 2^31 and 2^32 bytes, through the real
// file system: a count cut to 32 bits would lose or repeat gigabytes. The
// inputs are sparse; their outputs are not, so they go where there is room
// (RAM-backed /dev/shm first).
TEST(LargeFiles, InputsPast32BitsAreEncodedWhole) {
  const std::uint64_t kSizes[] = {(std::uint64_t{1} << 31) + 5, (std::uint64_t{1} << 32) + 5};
  // The first with room in which a folder can be made: a build chroot can
  // have a /dev/shm that it cannot write.
  std::optional<ScratchFolder> scratch;
  for (const char* candidate : {"/dev/shm", "/var/tmp", "/tmp"}) {
    struct statvfs room;
    if (statvfs(candidate, &room) != 0 ||
        std::uint64_t(room.f_bavail) * room.f_frsize <= kSizes[1] + (std::uint64_t{1} << 30)) {
      continue;
    }
    scratch.emplace(candidate);
    if (!scratch->path().empty()) break;
    scratch.reset();
  }
  if (!scratch) GTEST_SKIP() << "no folder with 5 GiB free that this user can write for the output";
  const ScratchFolder& dir = *scratch;
  for (const std::uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    // Marks around each boundary and at the end; holes read as zero bytes.
    std::vector<std::uint64_t> marks = {0, (std::uint64_t{1} << 31) - 2, size - 3};
    if (size > (std::uint64_t{1} << 32)) marks.push_back((std::uint64_t{1} << 32) - 2);
    const std::string input = dir.file("big.txt");
    {
      const int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      for (const std::uint64_t at : marks) {
        const char mark[3] = {'M', char(at >> 24), char(at >> 32)};
        ASSERT_EQ(pwrite(fd, mark, 3, off_t(at)), 3);
      }
      ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
      close(fd);
    }
    PosixFileSystem fs;
    {
      ChannelTable table(fs);
      transcodeFile(table, input);
      table.closeAll();
    }
    const std::string output = dir.file("big.enc");
    struct stat info;
    ASSERT_EQ(stat(output.c_str(), &info), 0);
    EXPECT_EQ(std::uint64_t(info.st_size), size + 3);
    const int fd = open(output.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char header[3];
    EXPECT_EQ(pread(fd, header, 3, 0), 3);
    EXPECT_EQ(std::string(header, 3), "TXT");
    for (const std::uint64_t at : marks) {
      SCOPED_TRACE(at);
      unsigned char got[5] = {};
      // One byte of the hole before the mark, the mark, one byte after.
      const std::uint64_t from = at == 0 ? 0 : at - 1;
      const std::size_t count = std::size_t(std::min<std::uint64_t>(5, size - from));
      ASSERT_EQ(pread(fd, got, count, off_t(from + 3)), ssize_t(count));
      std::vector<unsigned char> expected;
      for (std::uint64_t position = from; position < from + count; ++position) {
        unsigned char plain = 0;
        if (position >= at && position < at + 3) {
          const char mark[3] = {'M', char(at >> 24), char(at >> 32)};
          plain = static_cast<unsigned char>(mark[position - at]);
        }
        expected.push_back(static_cast<unsigned char>(~plain));
      }
      EXPECT_EQ(std::vector<unsigned char>(got, got + count), expected);
    }
    close(fd);
    std::filesystem::remove(output);
    std::filesystem::remove(input);
  }
}

}  // namespace
}  // namespace flipenc
