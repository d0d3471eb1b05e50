// Windows names carried as WTF-8 and the extended-length paths given to the
// system: pure, so they run on every platform.
#include "files/windows_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace flipenc {
namespace {

// Every UTF-16 name, unpaired surrogates included, comes back unchanged, so
// no two names ever meet in one string.
TEST(Wtf8, EveryUtf16NameRoundTripsExactly) {
  struct Case {
    std::u16string wide;
    std::string text;
    const char* what;
  };
  const Case cases[] = {
      {u"report.txt", "report.txt", "ASCII"},
      {u"caf\u00e9", "caf\xc3\xa9", "two-byte form"},
      {u"\u5831\u544a.txt", "\xe5\xa0\xb1\xe5\x91\x8a.txt", "three-byte form"},
      {u"\U0001F600.txt", "\xf0\x9f\x98\x80.txt", "a surrogate pair, one four-byte form"},
      {u"a\xd800", "a\xed\xa0\x80", "a lone high surrogate at the end"},
      {u"\xdc00z", "\xed\xb0\x80z", "a lone low surrogate"},
      {u"\xdc00\xd800", "\xed\xb0\x80\xed\xa0\x80", "low then high: two lone surrogates"},
      {u"\xd800\U0001F600", "\xed\xa0\x80\xf0\x9f\x98\x80", "a lone high before a pair"},
      {std::u16string(1, u'\0'), std::string(1, '\0'), "a zero character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wtf8FromUtf16(c.wide), c.text);
    EXPECT_EQ(utf16FromWtf8(c.text), c.wide);
  }
}

TEST(Wtf8, BytesThatNoNameGivesNameNoFile) {
  struct Case {
    std::string text;
    const char* what;
  };
  const Case cases[] = {
      {"a\x80", "a stray continuation byte"},
      {"\xc3", "a cut two-byte form"},
      {"\xe5\xa0", "a cut three-byte form"},
      {"\xc3z", "a lead byte without its continuation"},
      {"\xc0\xaf", "an overlong \"/\""},
      {"\xe0\x80\xaf", "an overlong three-byte form"},
      {"\xf0\x80\x80\xaf", "an overlong four-byte form"},
      {"\xf4\x90\x80\x80", "above U+10FFFF"},
      {"\xf8\x88\x80\x80\x80", "a five-byte form"},
      {"\xff", "the byte FF"},
      {"\xed\xa0\x80\xed\xb0\x80", "a pair written as two lone surrogates"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(utf16FromWtf8(c.text).has_value()) << c.what;
  }
}

// The file's own name starts after the last "\\" or "/", or after the drive
// of a name relative to that drive's current folder.
TEST(WindowsFolderLength, EndsAtTheLastSeparatorOrTheDrive) {
  struct Case {
    const char* name;
    std::size_t folder;
  };
  const Case cases[] = {
      {"ab", 0},
      {"Reports\\ab", 8},
      {"Reports/ab", 8},
      {"a/b\\c", 4},
      {"C:\\Reports\\a", 11},
      {"\\\\?\\Z:\\r\\abc", 9},
      {"C:ab", 2},
      {"z:a", 2},
      {"C:", 2},
      {"1:ab", 0},  // no drive
      {"ab:c", 0},  // the stream c of ab
      {"Reports\\", 8},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowsFolderLength(c.name), c.folder) << c.name;
  }
}

// Every path the Windows file body hands to a W function is an ExtendedPath,
// so each must be in the extended-length form: the system then applies no
// length limit (Wine applies none either way, so only this test sees it).
bool isExtendedLength(const ExtendedPath& path) {
  return path.text().starts_with(u"\\\\?\\");
}

TEST(ExtendedPath, FullPathsTakeTheExtendedFormOthersNameNoFile) {
  struct Case {
    std::u16string full;
    std::optional<std::u16string> extended;
  };
  const Case cases[] = {
      {u"C:\\data\\report.txt", u"\\\\?\\C:\\data\\report.txt"},
      {u"z:\\", u"\\\\?\\z:\\"},
      {u"\\\\server\\share\\a.txt", u"\\\\?\\UNC\\server\\share\\a.txt"},
      {u"\\\\?\\C:\\a.txt", u"\\\\?\\C:\\a.txt"},
      {u"\\\\?\\UNC\\server\\share\\a", u"\\\\?\\UNC\\server\\share\\a"},
      {u"\\\\.\\CON", u"\\\\?\\CON"},
      {u"\\\\.\\C:\\a.txt", u"\\\\?\\C:\\a.txt"},
      {u"\\\\.\\pipe\\x", u"\\\\?\\pipe\\x"},
      {u"report.txt", std::nullopt},
      {u"C:report.txt", std::nullopt},
      {u"\\report.txt", std::nullopt},
      {u"1:\\a", std::nullopt},
      {u"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wtf8FromUtf16(c.full));
    const std::optional<ExtendedPath> path = ExtendedPath::fromFull(c.full);
    ASSERT_EQ(path.has_value(), c.extended.has_value());
    if (!path) continue;
    EXPECT_EQ(path->text(), *c.extended);
    EXPECT_TRUE(isExtendedLength(*path));
  }
}

// The paths made from one stay in the extended form: its folder, a file in
// that folder and a stream of the file.
TEST(ExtendedPath, PathsMadeFromOneStayExtended) {
  const std::optional<ExtendedPath> file = ExtendedPath::fromFull(u"C:\\data\\report.enc");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->ownName(), u"report.enc");
  const std::optional<ExtendedPath> folder = file->folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->text(), u"\\\\?\\C:\\data\\");
  const ExtendedPath staged = folder->child(u"~flipenc-1-0.tmp");
  EXPECT_EQ(staged.text(), u"\\\\?\\C:\\data\\~flipenc-1-0.tmp");
  const ExtendedPath stream = file->stream(u"Zone.Identifier");
  EXPECT_EQ(stream.text(), u"\\\\?\\C:\\data\\report.enc:Zone.Identifier");
  for (const ExtendedPath& made : {*folder, staged, stream}) {
    EXPECT_TRUE(isExtendedLength(made)) << wtf8FromUtf16(made.text());
  }
}

TEST(ExtendedPath, TheFolderIsEverythingUpToTheLastBackslash) {
  struct Case {
    std::u16string path;
    std::optional<std::u16string> folder;
  };
  const Case cases[] = {
      {u"C:\\data\\report.enc", u"\\\\?\\C:\\data\\"},
      {u"C:\\report.enc", u"\\\\?\\C:\\"},
      {u"C:\\data\\", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wtf8FromUtf16(c.path));
    const std::optional<ExtendedPath> path = ExtendedPath::fromFull(c.path);
    ASSERT_TRUE(path);
    const std::optional<ExtendedPath> folder = path->folder();
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (folder) {
      EXPECT_EQ(folder->text(), *c.folder);
    }
  }
}

}  // namespace
}  // namespace flipenc
