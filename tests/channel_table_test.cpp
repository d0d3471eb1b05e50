#include "transcoder/channel_table.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_file_system.h"

namespace flipenc {
namespace {

using testing::Bytes;
using testing::FakeFileSystem;

class ChannelTableTest : public ::testing::Test {
 protected:
  FakeFileSystem fs;
  ChannelTable table{fs};

  Bytes readBytes(int number, std::int64_t& count) {
    Bytes buffer(std::size_t(count), 0xAA);
    EXPECT_EQ(table.read(number, buffer.data(), count), ChannelResult::Ok);
    return buffer;
  }
};

TEST_F(ChannelTableTest, ReadsOneByteAtATimeUpToTheEnd) {
  fs.files["in"] = {1, 2, 3};
  ASSERT_EQ(table.open(1, "in", ChannelAccess::Read), ChannelResult::Ok);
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
  ASSERT_EQ(table.open(1, "in", ChannelAccess::Read), ChannelResult::Ok);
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
  ASSERT_EQ(table.open(1, "empty", ChannelAccess::Read), ChannelResult::Ok);
  EXPECT_EQ(table.atEnd(1), -1);
}

TEST_F(ChannelTableTest, BytesAddedAfterOpenAreNeverReportedAsAvailable) {
  fs.files["grows"] = {1, 2};
  ASSERT_EQ(table.open(1, "grows", ChannelAccess::Read), ChannelResult::Ok);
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
    EXPECT_EQ(table.markComplete(number), ChannelResult::InvalidCall);
  }
  fs.files["f"] = {1};
  for (int number : {0, 255, -1}) {
    EXPECT_EQ(table.open(number, "f", ChannelAccess::Read), ChannelResult::InvalidCall)
        << "channel " << number;
  }
  EXPECT_EQ(table.open(254, "f", ChannelAccess::Read), ChannelResult::Ok);
}

TEST_F(ChannelTableTest, ReopeningAnOpenChannelKeepsItsFileAndPosition) {
  fs.files["a"] = {1, 2, 3};
  fs.files["b"] = {9, 9, 9};
  ASSERT_EQ(table.open(1, "a", ChannelAccess::Read), ChannelResult::Ok);
  std::int64_t count = 1;
  readBytes(1, count);
  EXPECT_EQ(table.open(1, "b", ChannelAccess::Read), ChannelResult::InvalidCall);
  EXPECT_EQ(readBytes(1, count), Bytes{2});
}

TEST_F(ChannelTableTest, OpenFailsForMissingInputsAndProtectedOutputs) {
  EXPECT_EQ(table.open(1, "missing", ChannelAccess::Read), ChannelResult::OpenFailed);
  EXPECT_EQ(fs.files.count("missing"), 0u) << "an input is never created";
  fs.files["locked"] = {4};
  fs.readOnly = {"locked"};
  EXPECT_EQ(table.open(2, "locked", ChannelAccess::Replace), ChannelResult::OpenFailed);
  EXPECT_EQ(table.atEnd(2), 1);
}

// What an existing output holds after a Replace channel is closed.
struct ReplaceCase {
  const char* what;
  bool markComplete;
  std::int64_t diskSpace;
  bool failCommit;
  Bytes expected;
};

TEST_F(ChannelTableTest, AReplacementLandsOnlyWhenCompleteAndWritten) {
  const Bytes old = {9, 9, 9, 9, 9};
  const Bytes fresh = {1, 2};
  const ReplaceCase cases[] = {
      {"complete", true, INT64_MAX, false, fresh},
      {"never marked complete", false, INT64_MAX, false, old},
      {"a write failed", true, 1, false, old},
      {"the final close failed", true, INT64_MAX, true, old},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem disk;
    disk.files["out"] = old;
    disk.diskSpace = c.diskSpace;
    disk.failCommit = c.failCommit;
    {
      ChannelTable channels(disk);
      EXPECT_EQ(channels.open(2, "out", ChannelAccess::Replace), ChannelResult::Ok);
      const ChannelResult written = channels.write(2, fresh.data(), 2);
      EXPECT_EQ(written, c.diskSpace < 2 ? ChannelResult::IoFailed : ChannelResult::Ok);
      if (c.markComplete) channels.markComplete(2);
      EXPECT_EQ(disk.files["out"], old) << "nothing lands before the close";
      EXPECT_EQ(channels.closeAll(), ChannelResult::Ok);
    }
    EXPECT_EQ(disk.files["out"], c.expected);
    EXPECT_EQ(disk.openHandles, 0);
  }
}

TEST_F(ChannelTableTest, CloseAllFreesEveryChannelAndIsHarmlessTwice) {
  fs.files["in"] = {1};
  ASSERT_EQ(table.open(1, "in", ChannelAccess::Read), ChannelResult::Ok);
  ASSERT_EQ(table.open(2, "out", ChannelAccess::Replace), ChannelResult::Ok);
  EXPECT_EQ(table.closeAll(), ChannelResult::Ok);
  EXPECT_EQ(fs.openHandles, 0);
  EXPECT_EQ(table.atEnd(1), 1);
  EXPECT_EQ(table.closeAll(), ChannelResult::Ok);
  EXPECT_EQ(table.open(1, "in", ChannelAccess::Read), ChannelResult::Ok) << "free to open again";
}

TEST_F(ChannelTableTest, DestroyingTheTableDropsAnUnfinishedOutput) {
  fs.files["out"] = {9};
  {
    ChannelTable channels(fs);
    channels.open(2, "out", ChannelAccess::Replace);
    const std::uint8_t byte = 1;
    channels.write(2, &byte, 1);
  }
  EXPECT_EQ(fs.files["out"], Bytes{9});
  EXPECT_EQ(fs.openHandles, 0);
}

}  // namespace
}  // namespace flipenc
