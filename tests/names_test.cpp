#include "transcode/names.h"

#include <gtest/gtest.h>

#include <vector>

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

// The rules see the file's own name alone, however short: the output takes
// its folders unchanged, so it lands beside its input whether the file is
// named from its folder, through it or by full path. Names of four bytes or
// more come out as if the whole name were cut.
TEST(OwnName, TheFoldersAreKeptAsideAndTheOutputStaysInThem) {
  struct Case {
    const char* name;
    const char* folder;
    const char* encoded;
    ExtensionHeader header;
  };
  const Case cases[] = {
      {"Reports/a", "Reports/", "Reports/.enc", {'A', 0, 0}},
      {"Reports/ab", "Reports/", "Reports/.enc", {'A', 'B', 0}},
      {"Reports/abc", "Reports/", "Reports/.enc", {'A', 'B', 'C'}},
      {"Reports/abcd", "Reports/", "Reports/.enc", {'B', 'C', 'D'}},
      {"Reports/abcde", "Reports/", "Reports/a.enc", {'C', 'D', 'E'}},
      {"/home/u/Reports/ab", "/home/u/Reports/", "/home/u/Reports/.enc", {'A', 'B', 0}},
      {"ab", "", ".enc", {'A', 'B', 0}},
      {"src/a.c", "src/", "src/.enc", {'A', '.', 'C'}},
      {"a//b/z", "a//b/", "a//b/.enc", {'Z', 0, 0}},
      {"/x", "/", "/.enc", {'X', 0, 0}},
      {"dir/notes.txt", "dir/", "dir/notes.enc", {'T', 'X', 'T'}},
      // "\" is an ordinary byte where "/" alone separates.
      {"C:\\tmp\\a.c", "", "C:\\tmp.enc", {'A', '.', 'C'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleName rules = byteRuleName(c.name, "/");
    EXPECT_EQ(rules.folder, c.folder);
    EXPECT_EQ(rules.folder + rules.text, c.name);
    EXPECT_EQ(rules.folder + encodedName(rules.text), c.encoded);
    EXPECT_EQ(makeExtensionHeader(rules.text), c.header);
    EXPECT_EQ(chooseRunMode(rules.text), RunMode::Encode);
    if (rules.text.size() >= kRuledTailLength) {
      EXPECT_EQ(rules.folder + encodedName(rules.text), encodedName(c.name)) << "as before";
    }
  }
}

TEST(OwnName, AShortNameThatEndsInEncDecodesInItsFolder) {
  const RuleName rules = byteRuleName("Reports/enc", "/");
  EXPECT_EQ(chooseRunMode(rules.text), RunMode::Decode);
  EXPECT_EQ(rules.folder + decodedName(rules.text, {'T', 'X', 'T'}), "Reports/.txt");
  EXPECT_EQ(rules.folder + decodedName(rules.text, {'T', 'X', 0}), "Reports/.asc");
}

// Where the rules count other bytes than the system's (a Windows name in
// its ANSI code page), the output is named in the system's form: the cut
// falls after the same characters, and the folder is kept as it is.
TEST(SystemForm, OutputNamesCutTheSystemsFormAfterTheSameCharacters) {
  struct Case {
    RuleName rules;
    const char* whole;
    const char* encoded;
    const char* decoded;  // with the header TXT
    ExtensionHeader header;
  };
  const Case cases[] = {
      // Code page 932: two bytes for a kanji or katakana, one for ASCII.
      {RuleName::inCodePage("\x95\xf1\x8d\x90.txt", "", "\u5831\u544a.txt", {2, 2, 1, 1, 1, 1}),
       "\u5831\u544a.txt",
       "\u5831\u544a.enc",
       "\u5831\u544a.txt",
       {'T', 'X', 'T'}},
      {RuleName::inCodePage("\x83\x81\x83\x82.a\x93\xfa", "\u0101/", "\u30e1\u30e2.a\u65e5",
                            {2, 2, 1, 1, 2}),
       "\u0101/\u30e1\u30e2.a\u65e5",
       "\u0101/\u30e1\u30e2.enc",
       "\u0101/\u30e1\u30e2.txt",
       {'A', 0x93, 0xFA}},
      // Code page 1252: one byte each, two in UTF-8 for "\u00e9".
      {RuleName::inCodePage("caf\xe9 au lait.txt", "C:\\", "caf\u00e9 au lait.txt",
                            std::vector<std::size_t>(16, 1)),
       "C:\\caf\u00e9 au lait.txt",
       "C:\\caf\u00e9 au lait.enc",
       "C:\\caf\u00e9 au lait.txt",
       {'T', 'X', 'T'}},
      // The system's form is the rules' own.
      {RuleName::inBytes("notes.txt", "dir/"),
       "dir/notes.txt",
       "dir/notes.enc",
       "dir/notes.txt",
       {'T', 'X', 'T'}},
      {RuleName::inCodePoints("\u5831\u544a\u66f8.\u65e5\u672c\u8a9e", "d\\"),
       "d\\\u5831\u544a\u66f8.\u65e5\u672c\u8a9e",
       "d\\\u5831\u544a\u66f8.enc",
       "d\\\u5831\u544a\u66f8.txt",
       {'?', '?', '?'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whole);
    EXPECT_EQ(systemPrefix(c.rules, c.rules.text.size()), c.whole);
    EXPECT_EQ(encodedName(c.rules), c.encoded);
    EXPECT_EQ(decodedName(c.rules, {'T', 'X', 'T'}), c.decoded);
    EXPECT_EQ(makeExtensionHeader(c.rules), c.header);
    EXPECT_EQ(chooseRunMode(c.rules), RunMode::Encode);
  }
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

// Names counted in code points: each character, whatever its length in
// UTF-8, is one unit; a character outside ASCII gives a header byte that is
// not a letter or digit.
TEST(CodePointNames, CutAndHeaderCountCharacters) {
  struct Case {
    const char* name;
    const char* encoded;
    ExtensionHeader header;
  };
  const Case cases[] = {
      {"報告.txt", "報告.enc", {'T', 'X', 'T'}},
      {"отчёт.txt", "отчёт.enc", {'T', 'X', 'T'}},
      {"отчёт.док", "отчёт.enc", {'?', '?', '?'}},
      {"😀.txt", "😀.enc", {'T', 'X', 'T'}},
      {"a.😀😀😀", "a.enc", {'?', '?', '?'}},
      {"ax.tç", "a.enc", {'.', 'T', '?'}},
      {"Иван\\Desktop\\a.Mdx", "Иван\\Desktop\\a.enc", {'M', 'D', 'X'}},
      {"ab😀", ".enc", {'A', 'B', '?'}},
      {"😀", ".enc", {'?', 0, 0}},
      {"メモ.日本", "メ.enc", {'.', '?', '?'}},
      // A lone surrogate (three bytes in WTF-8) is one unit too.
      {"r.\xed\xa0\x80xy", "r.enc", {'?', 'X', 'Y'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makeExtensionHeader(c.name, NameUnits::CodePoints), c.header);
    EXPECT_EQ(encodedName(c.name, NameUnits::CodePoints), c.encoded);
    EXPECT_EQ(chooseRunMode(c.name, NameUnits::CodePoints), RunMode::Encode);
  }
}

TEST(CodePointNames, DecodeRestoresAnAsciiExtensionAndFallsBackToAsc) {
  struct Case {
    const char* name;
    ExtensionHeader header;
    const char* decoded;
  };
  const Case cases[] = {
      {"報告.enc", {'T', 'X', 'T'}, "報告.txt"},   {"😀.ENC", {'M', 'P', '3'}, "😀.mp3"},
      {"отчёт.enc", {'?', '?', '?'}, "отчёт.asc"}, {"éenc", {'T', 'X', 'T'}, ".txt"},
      {"日本enc", {'T', 'X', 'T'}, "日.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseRunMode(c.name, NameUnits::CodePoints), RunMode::Decode);
    EXPECT_EQ(decodedName(c.name, c.header, NameUnits::CodePoints), c.decoded);
  }
}

// The same text counted in bytes and in code points: the units decide where
// the cut falls and what the header holds.
TEST(CodePointNames, DifferFromByteRulesOnTheSameText) {
  const std::string name = "caf\xc3\xa9";  // "café" in UTF-8
  EXPECT_EQ(nameStem(name, NameUnits::Bytes), "c");
  EXPECT_EQ(nameStem(name, NameUnits::CodePoints), "");
  EXPECT_EQ(makeExtensionHeader(name, NameUnits::Bytes), (ExtensionHeader{'F', 0xC3, 0xA9}));
  EXPECT_EQ(makeExtensionHeader(name, NameUnits::CodePoints), (ExtensionHeader{'A', 'F', '?'}));
  // A foreign character never passes for a letter: "ENC" needs the letters.
  EXPECT_EQ(chooseRunMode("x.еnc", NameUnits::CodePoints), RunMode::Encode);  // Cyrillic е
}

// In a code page with two-byte characters the byte cuts may fall inside a
// character; each case is a name's character sizes, in order (code page 932).
TEST(ByteCuts, FallBetweenCharactersOrNot) {
  struct Case {
    std::vector<std::size_t> sizes;
    bool between;
    const char* what;
  };
  const Case cases[] = {
      {{2, 2, 1, 1, 1, 1}, true, "\u5831\u544a.txt"},
      {{2, 2, 1, 1, 2}, true, "\u30e1\u30e2.a\u65e5: the cuts fall at 4 and 5"},
      {{2, 2, 2, 1}, false, "\u5831\u544a\u66f8x: the stem would end in a lead byte"},
      {{1, 2, 2, 1, 1, 1}, false, "a\u65e5\u672cenc: the stem would end in a lead byte"},
      {{1, 2, 2, 1}, false, "a\u65e5\u672cx: the stem would end in a lead byte"},
      {{2, 2, 1, 2, 2}, false, "\u30e1\u30e2.\u65e5\u672c: the header would take a trail byte"},
      {{2, 1, 1}, false, "\u30c6nc: its trail byte and \"nc\" would read as \"enc\""},
      {{2, 2}, false, "\u5831\u544a: the header would take a trail byte"},
      {{2, 1}, true, "three bytes: the stem is empty, the header the whole name"},
      {{2}, true, "two bytes"},
      {{}, true, "no name"},
      {{1, 1, 1, 1, 1}, true, "one byte each, as in a one-byte code page"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutsBetweenCharacters(c.sizes), c.between) << c.what;
  }
}

}  // namespace
}  // namespace flipenc
