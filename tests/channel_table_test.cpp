#include "transcode/channel_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_file_system.h"
#include "support/print_refusal.h"

namespace flipenc {
namespace {

using testing::Bytes;
using testing::FakeFileSystem;

class ChannelTableTest : public ::testing::Test {
 protected:
  // Must stay declared ahead of table: members are built in order and destroyed in reverse, so the
  // file system exists when the table receives it and outlives it.
  FakeFileSystem fs;
  ChannelTable table{fs};

  // count goes in as the bytes wanted and comes back as the bytes read. The 0xAA fill exposes
  // bytes the read never set, so zeros in the result come from the read itself.
  Bytes readBytes(int number, std::int64_t& count) {
    Bytes buffer(std::size_t(count), 0xAA);
    EXPECT_EQ(table.read(number, buffer.data(), count), ChannelResult::Ok);
    return buffer;
  }
};

TEST_F(ChannelTableTest, ReadsOneByteAtATimeUpToTheEnd) {
  fs.files["in"] = {1, 2, 3};
  ASSERT_EQ(table.open(1, "in"), ChannelResult::Ok);
  for (std::uint8_t expected : {1, 2, 3}) {
    EXPECT_EQ(table.atEnd(1), 0);
    std::int64_t count = 1;
    EXPECT_EQ(readBytes(1, count), Bytes{expected});
    EXPECT_EQ(count, 1);
  }
  EXPECT_EQ(table.atEnd(1), -1);
  EXPECT_EQ(table.remaining(1), 0);
}

TEST_F(ChannelTableTest, ShortReadsAreZeroFilled) {
  fs.files["in"] = {7, 8};
  ASSERT_EQ(table.open(1, "in"), ChannelResult::Ok);
  std::int64_t count = 3;
  EXPECT_EQ(readBytes(1, count), (Bytes{7, 8, 0}));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(table.atEnd(1), -1);
  count = 2;
  EXPECT_EQ(readBytes(1, count), (Bytes{0, 0}));
  EXPECT_EQ(count, 0);
}

TEST_F(ChannelTableTest, AnEmptyFileIsAtItsEndAtOnce) {
  fs.files["empty"] = {};
  ASSERT_EQ(table.open(1, "empty"), ChannelResult::Ok);
  EXPECT_EQ(table.atEnd(1), -1);
}

TEST_F(ChannelTableTest, BytesAddedAfterOpenAreNeverReportedAsAvailable) {
  fs.files["grows"] = {1, 2};
  ASSERT_EQ(table.open(1, "grows"), ChannelResult::Ok);
  fs.files["grows"].push_back(3);
  std::int64_t count = 2;
  readBytes(1, count);
  EXPECT_EQ(table.atEnd(1), -1);
  EXPECT_EQ(table.remaining(1), 0);
}

TEST_F(ChannelTableTest, NumbersWithoutAnOpenChannelAreInvalid) {
  for (int number : {0, 1, 2, 254, 255, -1}) {
    SCOPED_TRACE("channel " + std::to_string(number));
    EXPECT_EQ(table.atEnd(number), 1);
    std::int64_t count = 2;
    Bytes buffer{5, 6};
    EXPECT_EQ(table.read(number, buffer.data(), count), ChannelResult::InvalidCall);
    EXPECT_EQ(buffer, (Bytes{5, 6})) << "buffer untouched";
    EXPECT_EQ(count, 2);
    EXPECT_EQ(table.write(number, buffer.data(), 2), ChannelResult::InvalidCall);
    EXPECT_EQ(table.commit(number), ChannelResult::InvalidCall);
  }
  fs.files["f"] = {1};
  for (int number : {0, 255, -1}) {
    EXPECT_EQ(table.open(number, "f"), ChannelResult::InvalidCall) << "channel " << number;
  }
  EXPECT_EQ(table.open(254, "f"), ChannelResult::Ok);
}

TEST_F(ChannelTableTest, ReopeningAnOpenChannelKeepsItsFileAndPosition) {
  fs.files["a"] = {1, 2, 3};
  fs.files["b"] = {9, 9, 9};
  ASSERT_EQ(table.open(1, "a"), ChannelResult::Ok);
  std::int64_t count = 1;
  readBytes(1, count);
  EXPECT_EQ(table.open(1, "b"), ChannelResult::InvalidCall);
  EXPECT_EQ(readBytes(1, count), Bytes{2});
}

TEST_F(ChannelTableTest, OpenFailsForMissingInputsAndProtectedOutputsAndKeepsWhy) {
  EXPECT_EQ(table.lastRefusal(), Refusal::None);
  EXPECT_EQ(table.open(1, "missing"), ChannelResult::OpenFailed);
  EXPECT_EQ(table.lastRefusal(), Refusal::Missing);
  EXPECT_EQ(fs.files.count("missing"), 0u) << "an input is never created";
  fs.files["dir/in"] = {1};
  fs.files["dir/locked"] = {4};
  fs.readOnly = {"dir/locked"};
  EXPECT_EQ(table.openBeside(2, 1, "locked", NameChosenBy::InputName), ChannelResult::InvalidCall)
      << "no input to open it beside";
  ASSERT_EQ(table.open(1, "dir/in"), ChannelResult::Ok);
  EXPECT_EQ(table.openBeside(2, 1, "locked", NameChosenBy::InputName), ChannelResult::OpenFailed);
  EXPECT_EQ(table.lastRefusal(), Refusal::NotWritable);
  EXPECT_EQ(table.atEnd(2), 1);
  EXPECT_EQ(table.openBeside(2, 1, "in", NameChosenBy::InputName), ChannelResult::OpenFailed);
  EXPECT_EQ(table.lastRefusal(), Refusal::OpenInput) << "the input itself";
}

// An output opened beside an input lands in the input's folder, by its own
// name there; the header of an input that others could have written picks
// only a free name.
TEST_F(ChannelTableTest, AnOutputLandsBesideItsInput) {
  fs.files["a/b/in.enc"] = {1};
  fs.files["a/b/taken.txt"] = {9};
  fs.files["taken.txt"] = {8};
  fs.writableByOthers = {"a/b/in.enc"};
  ASSERT_EQ(table.open(1, "a/b/in.enc"), ChannelResult::Ok);
  EXPECT_EQ(table.openBeside(2, 1, "taken.txt", NameChosenBy::InputContent),
            ChannelResult::OpenFailed);
  EXPECT_EQ(table.lastRefusal(), Refusal::PickedByOthers);
  ASSERT_EQ(table.openBeside(2, 1, "taken.txt", NameChosenBy::InputName), ChannelResult::Ok);
  ASSERT_EQ(table.openBeside(3, 1, "free.txt", NameChosenBy::InputContent), ChannelResult::Ok);
  const std::uint8_t byte = 7;
  EXPECT_EQ(table.write(2, &byte, 1), ChannelResult::Ok);
  EXPECT_EQ(table.write(3, &byte, 1), ChannelResult::Ok);
  EXPECT_EQ(table.commit(2), ChannelResult::Ok);
  EXPECT_EQ(table.commit(3), ChannelResult::Ok);
  EXPECT_EQ(fs.files["a/b/taken.txt"], Bytes{7});
  EXPECT_EQ(fs.files["a/b/free.txt"], Bytes{7});
  EXPECT_EQ(fs.files["taken.txt"], Bytes{8});
}

// What the output's name holds after the steps on its output channel: only
// a commit of content written whole gives it the new content, and the commit
// ends the output.
struct CommitCase {
  const char* what;
  std::int64_t diskSpace;
  bool failCommit;
  std::vector<ChannelResult> commits;  // each commit's expected result, in order
  bool lands;
  Refusal why;  // the table's last refusal after the commits
};

TEST_F(ChannelTableTest, OnlyACommitOfWholeContentGivesTheOutputItsName) {
  const Bytes old = {9, 9, 9, 9, 9};
  const Bytes fresh = {1, 2};
  using R = ChannelResult;
  const CommitCase cases[] = {
      {"committed", INT64_MAX, false, {R::Ok}, true, Refusal::None},
      {"never committed", INT64_MAX, false, {}, false, Refusal::None},
      {"a write failed", 1, false, {R::IoFailed}, false, Refusal::WriteFailed},
      {"the commit's flush failed", INT64_MAX, true, {R::IoFailed}, false, Refusal::FlushFailed},
      {"committed twice", INT64_MAX, false, {R::Ok, R::IoFailed}, true, Refusal::Finished},
  };
  for (const CommitCase& c : cases) {
    for (const bool exists : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (exists ? ", replacing a file" : ", a new file"));
      FakeFileSystem disk;
      disk.files["in"] = {};
      if (exists) disk.files["out"] = old;
      const FakeFileSystem::FileMap before = disk.files;
      disk.diskSpace = c.diskSpace;
      disk.failCommit = c.failCommit;
      FakeFileSystem::FileMap after = before;
      if (c.lands) after["out"] = fresh;
      {
        ChannelTable channels(disk);
        ASSERT_EQ(channels.open(1, "in"), ChannelResult::Ok);
        EXPECT_EQ(channels.openBeside(2, 1, "out", NameChosenBy::InputName), ChannelResult::Ok);
        const bool writeFails = c.diskSpace < 2;
        EXPECT_EQ(channels.write(2, fresh.data(), 2), writeFails ? R::IoFailed : R::Ok);
        EXPECT_EQ(disk.files, before) << "nothing lands before the commit";
        std::vector<ChannelResult> commits;
        for (std::size_t i = 0; i < c.commits.size(); ++i) commits.push_back(channels.commit(2));
        EXPECT_EQ(commits, c.commits);
        EXPECT_EQ(channels.lastRefusal(), c.why);
        EXPECT_EQ(disk.files, after) << "the commit alone decides";
        // A commit, even a refused one, ends the output; a failed write too.
        const bool writable = c.commits.empty() && !writeFails;
        EXPECT_EQ(channels.write(2, old.data(), 1), writable ? R::Ok : R::IoFailed);
        EXPECT_EQ(channels.closeAll(), ChannelResult::Ok);
      }
      EXPECT_EQ(disk.files, after) << "closing commits nothing and undoes nothing";
      EXPECT_EQ(disk.openHandles, 0);
    }
  }
}

TEST_F(ChannelTableTest, OnlyAnOutputChannelCommitsAndOnlyAReadChannelReads) {
  fs.files["in"] = {1, 2};
  ASSERT_EQ(table.open(1, "in"), ChannelResult::Ok);
  ASSERT_EQ(table.openBeside(2, 1, "out", NameChosenBy::InputName), ChannelResult::Ok);
  EXPECT_EQ(table.commit(1), ChannelResult::InvalidCall);
  const std::uint8_t byte = 7;
  EXPECT_EQ(table.write(1, &byte, 1), ChannelResult::IoFailed);
  EXPECT_EQ(fs.files["in"], (Bytes{1, 2}));
  std::int64_t count = 2;
  EXPECT_EQ(readBytes(2, count), (Bytes{0, 0}));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(table.write(2, &byte, 1), ChannelResult::Ok);
  EXPECT_EQ(table.commit(2), ChannelResult::Ok);
  EXPECT_EQ(fs.files["out"], Bytes{7});
}

TEST_F(ChannelTableTest, CloseAllFreesEveryChannelAndIsHarmlessTwice) {
  fs.files["in"] = {1};
  ASSERT_EQ(table.open(1, "in"), ChannelResult::Ok);
  ASSERT_EQ(table.openBeside(2, 1, "out", NameChosenBy::InputName), ChannelResult::Ok);
  EXPECT_EQ(table.closeAll(), ChannelResult::Ok);
  EXPECT_EQ(fs.openHandles, 0);
  EXPECT_EQ(table.atEnd(1), 1);
  EXPECT_EQ(table.closeAll(), ChannelResult::Ok);
  EXPECT_EQ(table.open(1, "in"), ChannelResult::Ok) << "free to open again";
}

TEST_F(ChannelTableTest, DestroyingTheTableDropsAnUnfinishedOutput) {
  fs.files["in"] = {1};
  fs.files["out"] = {9};
  {
    ChannelTable channels(fs);
    ASSERT_EQ(channels.open(1, "in"), ChannelResult::Ok);
    ASSERT_EQ(channels.openBeside(2, 1, "out", NameChosenBy::InputName), ChannelResult::Ok);
    const std::uint8_t byte = 1;
    channels.write(2, &byte, 1);
  }
  EXPECT_EQ(fs.files["out"], Bytes{9});
  EXPECT_EQ(fs.openHandles, 0);
}

}  // namespace
}  // namespace flipenc
