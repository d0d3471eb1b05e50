// Windows names carried as WTF-8 and the extended-length paths given to the
// system: pure, so they run on every platform.
#include "transcoder/windows_names.h"

#include <gtest/gtest.h>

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

TEST(ExtendedLengthPath, FullPathsGainThePrefixOthersStayAsTheyAre) {
  struct Case {
    std::u16string full;
    std::u16string extended;
  };
  const Case cases[] = {
      {u"C:\\data\\report.txt", u"\\\\?\\C:\\data\\report.txt"},
      {u"z:\\", u"\\\\?\\z:\\"},
      {u"\\\\server\\share\\a.txt", u"\\\\?\\UNC\\server\\share\\a.txt"},
      {u"\\\\?\\C:\\a.txt", u"\\\\?\\C:\\a.txt"},
      {u"\\\\?\\UNC\\server\\share\\a", u"\\\\?\\UNC\\server\\share\\a"},
      {u"\\\\.\\CON", u"\\\\.\\CON"},
      {u"\\\\.\\pipe\\x", u"\\\\.\\pipe\\x"},
      {u"report.txt", u"report.txt"},
      {u"C:report.txt", u"C:report.txt"},
      {u"1:\\a", u"1:\\a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extendedLengthPath(c.full), c.extended)
        << wtf8FromUtf16(c.full) << " gave " << wtf8FromUtf16(extendedLengthPath(c.full));
  }
}

TEST(FolderOfPath, EverythingUpToTheLastBackslash) {
  EXPECT_EQ(folderOfPath(u"\\\\?\\C:\\data\\report.enc"), u"\\\\?\\C:\\data\\");
  EXPECT_EQ(folderOfPath(u"\\\\?\\C:\\report.enc"), u"\\\\?\\C:\\");
  EXPECT_EQ(folderOfPath(u"\\\\?\\C:\\data\\"), std::nullopt);
  EXPECT_EQ(folderOfPath(u"report.enc"), std::nullopt);
}

}  // namespace
}  // namespace flipenc
