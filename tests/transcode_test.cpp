#include "transcode/transcode.h"

#include <gtest/gtest.h>

#include <numeric>
#include <span>
#include <string>

#include "support/fake_file_system.h"
#include "support/print_refusal.h"

namespace flipenc {
namespace {

using testing::Bytes;
using testing::FakeFileSystem;

Bytes complemented(const Bytes& bytes) {
  Bytes result = bytes;
  for (std::uint8_t& b : result) b = static_cast<std::uint8_t>(255 - b);
  return result;
}

Bytes concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Runs the tool's transcoder on disk as the run does: transcode, close all.
// Why the run wrote nothing, if it did not.
Refusal run(FakeFileSystem& fs, const std::string& name) {
  ChannelTable table(fs);
  transcodeFile(table, name);
  table.closeAll();
  return table.lastRefusal();
}

const Bytes kBody = {0x48, 0x69, 0x00, 0xFF};

TEST(Encode, HeaderAndOutputNameFollowTheInputName) {
  struct Case {
    const char* input;
    Bytes header;
    const char* output;
  };
  const Case cases[] = {
      {"report.txt", {0x54, 0x58, 0x54}, "report.enc"},
      {"Photo.JPG", {0x4A, 0x50, 0x47}, "Photo.enc"},
      {"song.mp3", {0x4D, 0x50, 0x33}, "song.enc"},
      {"C:\\data\\notes.txt", {0x54, 0x58, 0x54}, "C:\\data\\notes.enc"},
      {"a.html", {0x54, 0x4D, 0x4C}, "a..enc"},
      {"photo.jpeg", {0x50, 0x45, 0x47}, "photo..enc"},
      {"README", {0x44, 0x4D, 0x45}, "RE.enc"},
      {"archive.gz", {0x2E, 0x47, 0x5A}, "archiv.enc"},
      {"abcde", {0x43, 0x44, 0x45}, "a.enc"},
      {"abcd", {0x42, 0x43, 0x44}, ".enc"},
      {"abc", {0x41, 0x42, 0x43}, ".enc"},
      {"ab", {0x41, 0x42, 0x00}, ".enc"},
      {"z", {0x5A, 0x00, 0x00}, ".enc"},
      // "\\" is an ordinary byte here, as on POSIX systems: one own name.
      {"C:\\tmp\\a.c", {0x41, 0x2E, 0x43}, "C:\\tmp.enc"},
      {"C:/tmp/a.c", {0x41, 0x2E, 0x43}, "C:/tmp/.enc"},
      {"name\x64\xE9\x66", {0x44, 0xE9, 0x46}, "nam.enc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FakeFileSystem fs;
    fs.files[c.input] = kBody;
    run(fs, c.input);
    EXPECT_EQ(fs.files.count(c.input), 1u) << "the input is kept";
    EXPECT_EQ(fs.files[c.input], kBody) << "the input is untouched";
    EXPECT_EQ(fs.files.size(), 2u);
    if (fs.files.count(c.output) == 0) {
      ADD_FAILURE() << "no output " << c.output;
      continue;
    }
    EXPECT_EQ(fs.files[c.output], concat(c.header, complemented(kBody)));
  }
}

TEST(Decode, OutputNameComesFromTheHeader) {
  struct Case {
    const char* input;
    Bytes firstBytes;
    const char* output;
    Bytes body;
  };
  const Case cases[] = {
      {"report.enc", {0x54, 0x58, 0x54}, "report.txt", kBody},
      {"Photo.ENC", {0x4A, 0x50, 0x47}, "Photo.jpg", kBody},
      {"x.Enc", {0x74, 0x58, 0x74}, "x.txt", kBody},
      {"a..enc", {0x54, 0x4D, 0x4C}, "a..tml", kBody},
      {"RE.enc", {0x44, 0x4D, 0x45}, "RE.dme", kBody},
      {"myenc", {0x54, 0x58, 0x54}, "m.txt", kBody},
      {"enc", {0x54, 0x58, 0x54}, ".txt", kBody},
      {"archiv.enc", {0x2E, 0x47, 0x5A}, "archiv.asc", kBody},
      {".enc", {0x58, 0x2E, 0x43}, ".asc", kBody},
      {".enc", {0x41, 0x42, 0x00}, ".asc", kBody},
      {"doc.enc", {0x44, 0xE9, 0x46}, "doc.asc", kBody},
      {"x.enc", {0x41, 0x42}, "x.asc", {}},
      {"x.enc", {}, "x.asc", {}},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    const Bytes input = concat(c.firstBytes, complemented(c.body));
    SCOPED_TRACE("row " + std::to_string(&c - cases) + ": " + c.input);
    fs.files[c.input] = input;
    run(fs, c.input);
    EXPECT_EQ(fs.files.count(c.input), 1u) << "the input is kept";
    EXPECT_EQ(fs.files[c.input], input) << "the input is untouched";
    EXPECT_EQ(fs.files.size(), 2u);
    if (fs.files.count(c.output) == 0) {
      ADD_FAILURE() << "no output " << c.output;
      continue;
    }
    EXPECT_EQ(fs.files[c.output], c.body);
  }
}

TEST(RoundTrip, TheContentExampleAndEveryByteValue) {
  FakeFileSystem fs;
  fs.files["report.txt"] = {0x48, 0x69};
  run(fs, "report.txt");
  EXPECT_EQ(fs.files["report.enc"], (Bytes{0x54, 0x58, 0x54, 0xB7, 0x96}));

  Bytes every(256);
  std::iota(every.begin(), every.end(), 0);
  fs.files["report.txt"] = every;
  run(fs, "report.txt");
  fs.files.erase("report.txt");
  run(fs, "report.enc");
  EXPECT_EQ(fs.files["report.txt"], every);
}

TEST(RoundTrip, AnEmptyFileGivesAHeaderAloneAndBack) {
  FakeFileSystem fs;
  fs.files["report.txt"] = {};
  run(fs, "report.txt");
  EXPECT_EQ(fs.files["report.enc"], (Bytes{0x54, 0x58, 0x54}));
  fs.files["report.txt"] = {1, 2, 3};
  run(fs, "report.enc");
  EXPECT_EQ(fs.files["report.txt"], Bytes{});
}

// One file in a file system of kind Fs, run, leaves exactly itself and the
// output named, holding the bytes given.
struct NameCase {
  const char* input;
  Bytes content;
  Bytes output;
  const char* outputName;
};

template <typename Fs>
void expectOutputs(std::span<const NameCase> cases) {
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.input);
    Fs fs;
    fs.files[c.input] = c.content;
    run(fs, c.input);
    EXPECT_EQ(fs.files.size(), 2u);
    EXPECT_EQ(fs.files[c.outputName], c.output);
  }
}

// A file system whose names are UTF-8 text, as on Windows: a name whose
// characters all lie below U+0100 goes to the naming rules as its Latin-1
// bytes (a one-byte code page), any other name as code points.
class Latin1FileSystem : public FakeFileSystem {
 public:
  RuleName ruleName(const std::string& name) override {
    std::string bytes;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(name[i]);
      if (b < 0x80) {
        bytes.push_back(char(b));
      } else if ((b == 0xC2 || b == 0xC3) && i + 1 < name.size()) {
        bytes.push_back(char(((b & 0x03) << 6) | (static_cast<std::uint8_t>(name[++i]) & 0x3F)));
      } else {
        return RuleName::inCodePoints(name);
      }
    }
    // One byte for each character.
    const std::size_t characters = bytes.size();
    return RuleName::inCodePage(std::move(bytes), "", name,
                                std::vector<std::size_t>(characters, 1));
  }
};

// The run mode, the header and the output name come from the name as the
// file system gives it to the rules, and the output is opened by the
// system's form of the result.
TEST(PlatformNames, TheRulesSeeTheFileSystemsUnitsAndTheOutputItsName) {
  const NameCase cases[] = {
      // Latin-1 bytes d E9 2E 74 E9: cut and header by those five bytes.
      {"d\u00e9.t\u00e9", kBody, concat({'.', 'T', 0xE9}, complemented(kBody)), "d.enc"},
      {"\u5831\u544a.txt", kBody, concat({'T', 'X', 'T'}, complemented(kBody)), "\u5831\u544a.enc"},
      {"\u30e1\u30e2.\u65e5\u672c", kBody, concat({'.', '?', '?'}, complemented(kBody)),
       "\u30e1.enc"},
      {"d\u00e9.enc", concat({'T', 'X', 'T'}, kBody), complemented(kBody), "d\u00e9.txt"},
      {"\u5831\u544a.enc", concat({'T', 'X', 'T'}, kBody), complemented(kBody), "\u5831\u544a.txt"},
      {"\u043e\u0442\u0447\u0451\u0442.enc", concat({'?', '?', '?'}, kBody), complemented(kBody),
       "\u043e\u0442\u0447\u0451\u0442.asc"},
  };
  expectOutputs<Latin1FileSystem>(cases);
}

// A file system that gives the rules a file's own name alone and keeps its
// folder aside, as Windows does where the folder lies outside the code page.
class OwnNameFileSystem : public FakeFileSystem {
 public:
  RuleName ruleName(const std::string& name) override {
    const std::size_t ownStart = name.rfind('/') + 1;
    return RuleName::inBytes(name.substr(ownStart), name.substr(0, ownStart));
  }
};

// The output lands in the folder the file system kept aside, named by the
// rules from the file's own name only.
TEST(PlatformNames, AFolderKeptAsideStaysTheOutputsFolder) {
  const NameCase cases[] = {
      {"dir/x", kBody, concat({'X', 0, 0}, complemented(kBody)), "dir/.enc"},
      {"a/b/report.txt", kBody, concat({'T', 'X', 'T'}, complemented(kBody)), "a/b/report.enc"},
      {"dir/notes.enc", concat({'T', 'X', 'T'}, kBody), complemented(kBody), "dir/notes.txt"},
  };
  expectOutputs<OwnNameFileSystem>(cases);
}

// A file's own name of any length, named from its folder, through it or by
// full path, gives one output in that folder; a file of the name that
// cutting the whole path would give, in the folder above, is never touched.
TEST(ShortNames, OneFileGivesOneOutputInItsOwnFolder) {
  struct Case {
    const char* ownName;
    Bytes header;
    const char* output;
  };
  const Case cases[] = {
      {"a", {'A', 0, 0}, ".enc"},          {"ab", {'A', 'B', 0}, ".enc"},
      {"abc", {'A', 'B', 'C'}, ".enc"},    {"abcd", {'B', 'C', 'D'}, ".enc"},
      {"abcde", {'C', 'D', 'E'}, "a.enc"}, {"a.c", {'A', '.', 'C'}, ".enc"},
  };
  const Bytes unrelated = {'u', 'n', 'r', 'e', 'l', 'a', 't', 'e', 'd'};
  for (const char* folder : {"", "Reports/", "/home/u/Reports/"}) {
    for (const Case& c : cases) {
      const std::string input = folder + std::string(c.ownName);
      SCOPED_TRACE(input);
      FakeFileSystem fs;
      fs.files[input] = kBody;
      // What the cut of the whole path gave, in the folder above.
      for (const char* above : {"Report.enc", "Reports.enc", "/home/u/Report.enc",
                                "/home/u/Reports.enc", "/home/u.enc", "/home/u/.enc"}) {
        fs.files[above] = unrelated;
      }
      FakeFileSystem::FileMap before = fs.files;
      run(fs, input);
      const std::string output = folder + std::string(c.output);
      before[output] = concat(c.header, complemented(kBody));
      EXPECT_EQ(fs.files, before);
    }
  }
}

TEST(BodyCopy, SizesAroundTheBlockBoundary) {
  const std::size_t block = kCopyBlockSize;
  // A decode's first block is shorter by the header, so that its later reads
  // start on block boundaries: both boundaries are crossed.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, block - 4, block - 3, block - 2,
                           block - 1, block, block + 1, 3 * block + 7}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    FakeFileSystem fs;
    fs.files["data.bin"] = content;
    run(fs, "data.bin");
    const Bytes encoded = fs.files["data.enc"];
    if (encoded.size() != size + 3) {
      ADD_FAILURE() << "data.enc holds " << encoded.size() << " bytes";
      continue;
    }
    EXPECT_EQ(Bytes(encoded.begin() + 3, encoded.end()), complemented(content));
    fs.files.erase("data.bin");
    run(fs, "data.enc");
    EXPECT_EQ(fs.files["data.bin"], content);
  }
}

// Faults that must leave every file as it was: no partial output, no stray
// file, and an existing output kept byte for byte.
TEST(Faults, NothingIsLostOrHalfWritten) {
  const Bytes input(kCopyBlockSize * 2 + 5, 0x11);
  const Bytes oldOutput = {0xEE, 0xEE, 0xEE};
  struct Case {
    const char* what;
    void (*arrange)(FakeFileSystem&);
  };
  const Case cases[] = {
      {"the input shrinks during the copy",
       [](FakeFileSystem& fs) { fs.deliverOnly["in.txt"] = std::int64_t(kCopyBlockSize) + 3; }},
      {"the input stops delivering at once",
       [](FakeFileSystem& fs) { fs.deliverOnly["in.txt"] = 0; }},
      {"a read fails", [](FakeFileSystem& fs) { fs.readErrorAfter["in.txt"] = 100; }},
      {"the disk is full", [](FakeFileSystem& fs) { fs.diskSpace = 1000; }},
      {"the disk fills up in the header", [](FakeFileSystem& fs) { fs.diskSpace = 2; }},
      {"the final flush fails", [](FakeFileSystem& fs) { fs.failCommit = true; }},
      {"the output may not be written", [](FakeFileSystem& fs) { fs.readOnly = {"in.enc"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fs;
    fs.files["in.txt"] = input;
    fs.files["in.enc"] = oldOutput;
    c.arrange(fs);
    run(fs, "in.txt");
    EXPECT_EQ(fs.files.size(), 2u);
    EXPECT_EQ(fs.files["in.txt"], input);
    EXPECT_EQ(fs.files["in.enc"], oldOutput);
    EXPECT_EQ(fs.openHandles, 0);
  }
}

// What an input hands on reaches its output whole: the bits to a new one,
// the mark of the web to every one.
TEST(Permissions, ANewOutputTakesItsInputsAndAnExistingOneKeepsItsOwn) {
  const struct {
    const char* input;
    const char* output;
    bool outputExists;
    std::size_t outputSize;
  } cases[] = {
      {"private.txt", "private.enc", false, 7},
      {"private.enc", "private.txt", false, 1},
      {"shared.txt", "shared.enc", true, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    FakeFileSystem fs;
    fs.files[c.input] = {'T', 'X', 'T', 1};
    fs.permissions[c.input] = 0600;
    fs.webMarks[c.input] = "ZoneId=3";
    if (c.outputExists) {
      fs.files[c.output] = {9};
      fs.permissions[c.output] = 0664;
      fs.webMarks[c.output] = "ZoneId=1";
    }
    run(fs, c.input);
    EXPECT_EQ(fs.permissions[c.output], c.outputExists ? 0664u : 0600u);
    EXPECT_EQ(fs.webMarks[c.output], "ZoneId=3");
    EXPECT_EQ(fs.files[c.output].size(), c.outputSize) << "the output was written";
  }
}

TEST(Faults, AMissingInputCreatesNothing) {
  for (const char* name : {"missing.txt", "missing.enc"}) {
    FakeFileSystem fs;
    EXPECT_EQ(run(fs, name), Refusal::Missing);
    EXPECT_TRUE(fs.files.empty()) << name;
    EXPECT_EQ(fs.openReplacements, 0) << name;
  }
}

TEST(Faults, ADecodeNeverWritesOverItsOwnInput) {
  // notes.enc starting with "enc" names its output notes.enc: itself.
  const Bytes selfNamed = {'e', 'N', 'c', 0x01, 0x02};
  FakeFileSystem fs;
  fs.files["notes.enc"] = selfNamed;
  EXPECT_EQ(run(fs, "notes.enc"), Refusal::OpenInput);
  EXPECT_EQ(fs.files["notes.enc"], selfNamed);
  EXPECT_EQ(fs.files.size(), 1u);
  EXPECT_EQ(fs.openReplacements, 0);

  // An output name that is a link to the input.
  const Bytes encoded = {'T', 'X', 'T', 0x01};
  FakeFileSystem linked;
  linked.files["a.enc"] = encoded;
  linked.links["a.txt"] = "a.enc";
  EXPECT_EQ(run(linked, "a.enc"), Refusal::OpenInput);
  EXPECT_EQ(linked.files["a.enc"], encoded);
  EXPECT_EQ(linked.openReplacements, 0);
}

TEST(Faults, AnEncodeNeverWritesOverItsOwnInput) {
  const Bytes plain = {1, 2, 3};
  FakeFileSystem fs;
  fs.files["r.txt"] = plain;
  fs.links["r.enc"] = "r.txt";
  EXPECT_EQ(run(fs, "r.txt"), Refusal::OpenInput);
  EXPECT_EQ(fs.files["r.txt"], plain);
  EXPECT_EQ(fs.openReplacements, 0);
}

// The header of an input that someone else could have written picks only
// a free name; the name of such an input (an encode) and the runner's own
// input replace as before.
TEST(Faults, AHeaderFromOthersPicksOnlyAFreeName) {
  const Bytes encoded = {'P', 'H', 'P', 0x01};
  const Bytes plain = {0x01, 0x02};
  const struct {
    const char* what;
    const char* input;
    Bytes content;
    bool fromOthers;
    const char* output;
    bool outputExists;
    Refusal why;
  } cases[] = {
      {"another's header over a file", "d/notes.enc", encoded, true, "d/notes.php", true,
       Refusal::PickedByOthers},
      {"another's header, a free name", "d/notes.enc", encoded, true, "d/notes.php", false,
       Refusal::None},
      {"the runner's own header", "d/notes.enc", encoded, false, "d/notes.php", true,
       Refusal::None},
      {"another's file encoded", "d/notes.txt", plain, true, "d/notes.enc", true, Refusal::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fs;
    fs.files[c.input] = c.content;
    if (c.fromOthers) fs.writableByOthers = {c.input};
    const Bytes old = {9};
    if (c.outputExists) fs.files[c.output] = old;
    EXPECT_EQ(run(fs, c.input), c.why);
    EXPECT_EQ(fs.files[c.input], c.content) << "the input is untouched";
    if (c.why == Refusal::None) {
      EXPECT_NE(fs.files[c.output], old) << "the output was written";
    } else {
      EXPECT_EQ(fs.files[c.output], old);
      EXPECT_EQ(fs.openReplacements, 0);
    }
  }
}

}  // namespace
}  // namespace flipenc
