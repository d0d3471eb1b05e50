#include "transcoder/names.h"

#include <gtest/gtest.h>

namespace flipenc {
namespace {

TEST(RunMode, LastThreeBytesDecideInAnyCase) {
  struct Case {
    const char* name;
    RunMode mode;
  };
  const Case cases[] = {
      {"report.enc", RunMode::Decode}, {"data.ENC", RunMode::Decode}, {"data.Enc", RunMode::Decode},
      {"dataenc", RunMode::Decode},    {"enc", RunMode::Decode},      {"eNc", RunMode::Decode},
      {"data.en", RunMode::Encode},    {"data.nc", RunMode::Encode},  {"nc", RunMode::Encode},
      {"report.txt", RunMode::Encode}, {"x.enc ", RunMode::Encode},   {"enc.txt", RunMode::Encode},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseRunMode(c.name), c.mode) << c.name;
}

TEST(NameStem, DropsTheLastFourBytesWhateverTheyHold) {
  EXPECT_EQ(nameStem("report.txt"), "report");
  EXPECT_EQ(nameStem("photo.jpeg"), "photo.");
  EXPECT_EQ(nameStem("abcde"), "a");
  EXPECT_EQ(nameStem("abcd"), "");
  EXPECT_EQ(nameStem("z"), "");
  EXPECT_EQ(nameStem("dir/sub/a.c"), "dir/sub");
}

TEST(CaseMapping, OnlyAsciiLettersChangeForEveryByte) {
  for (int value = 0; value < 256; ++value) {
    const auto b = static_cast<std::uint8_t>(value);
    const bool small = b >= 'a' && b <= 'z';
    const bool capital = b >= 'A' && b <= 'Z';
    EXPECT_EQ(asciiUpper(b), small ? b - 32 : b) << value;
    EXPECT_EQ(asciiLower(b), capital ? b + 32 : b) << value;
  }
}

TEST(ExtensionByte, DigitsAndAsciiLettersOnlyWithBothBoundsIncluded) {
  const std::uint8_t accepted[] = {'0', '9', 'A', 'Z', 'a', 'z', 'm'};
  const std::uint8_t rejected[] = {0x00, '/', ':',  '@',  '[',  '`', '{',
                                   '.',  ' ', 0x7F, 0x80, 0xE9, 0xFF};
  for (std::uint8_t b : accepted) EXPECT_TRUE(isExtensionByte(b)) << int(b);
  for (std::uint8_t b : rejected) EXPECT_FALSE(isExtensionByte(b)) << int(b);
}

TEST(Complement, MapsEachByteToTwoFiftyFiveMinusItAndBack) {
  EXPECT_EQ(complementByte(0x00), 0xFF);
  EXPECT_EQ(complementByte(0x41), 0xBE);
  EXPECT_EQ(complementByte(0x7F), 0x80);
  for (int value = 0; value < 256; ++value) {
    const auto b = static_cast<std::uint8_t>(value);
    EXPECT_EQ(complementByte(b), 255 - value) << value;
    EXPECT_EQ(complementByte(complementByte(b)), b) << value;
  }
}

TEST(WindowsPath, TurnsEverySlashIntoABackslash) {
  EXPECT_EQ(windowsPath("dir/sub/file.txt"), "dir\\sub\\file.txt");
  EXPECT_EQ(windowsPath("C:\\tmp/a.c"), "C:\\tmp\\a.c");
  EXPECT_EQ(windowsPath("plain"), "plain");
}

}  // namespace
}  // namespace flipenc
