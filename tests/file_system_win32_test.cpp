// The Windows file system on real files in a scratch folder: what opens as an
// input, how a replacement lands or vanishes, and which names reach one file.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "files/windows_names.h"
#include "support/import_watch_win32.h"
#include "support/print_refusal.h"
#include "transcode/channel_table.h"
#include "transcode/file_system.h"
#include "transcode/transcode.h"

namespace flipenc {

// For the failure messages of the name forms; found by argument lookup.
void PrintTo(const RuleName& name, std::ostream* out) {
  *out << (name.units == NameUnits::Bytes ? "bytes \"" : "code points \"") << name.text
       << "\" in \"" << name.folder << "\"";
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// The system's name for a WTF-8 name.
std::wstring wide(const std::string& name) {
  const std::optional<std::u16string> text = utf16FromWtf8(name);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? std::wstring(text->begin(), text->end()) : std::wstring();
}

std::string narrow(const std::wstring& name) {
  return wtf8FromUtf16(std::u16string(name.begin(), name.end()));
}

// A death test's child process runs the fixture again; this names the
// parent's scratch folder to it.
constexpr const wchar_t* kScratchVariable = L"FLIPENC_TEST_SCRATCH";

class Win32FileSystemTest : public ::testing::Test {
 public:
  void SetUp() override {
    wchar_t inherited[MAX_PATH];
    if (GetEnvironmentVariableW(kScratchVariable, inherited, MAX_PATH) > 0) {
      dir_ = narrow(inherited);
      return;
    }
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    // Unique within the process by its counter, and across processes by the
    // process ID and the time: a folder left by a run that was killed, whose
    // process ID Wine has handed out again, is passed over.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100 && !owner_; ++attempt) {
      wchar_t unique[64];
      std::swprintf(unique, std::size(unique), L"flipenc-fs-%lx-%llx-%x", GetCurrentProcessId(),
                    static_cast<unsigned long long>(GetTickCount64()), counter++);
      dir_ = narrow(std::wstring(temp) + unique + L"\\");
      owner_ = CreateDirectoryW(wide(dir_).c_str(), nullptr);
      ASSERT_TRUE(owner_ || GetLastError() == ERROR_ALREADY_EXISTS) << dir_;
    }
    ASSERT_TRUE(owner_) << "no fresh scratch folder in " << narrow(temp);
  }

  // Removes the scratch folder with everything in it, and fails the test
  // where something stays.
  void TearDown() override {
    beside_.clear();
    if (!owner_) return;
    removeTree(extended(""));
    EXPECT_EQ(GetFileAttributesW(extended("").c_str()), INVALID_FILE_ATTRIBUTES)
        << dir_ << " was not removed";
  }

  std::string path(const std::string& name) const { return dir_ + name; }

  // The extended-length form of a name in the scratch folder, for the
  // test's own calls on long paths.
  std::wstring extended(const std::string& name) const { return L"\\\\?\\" + wide(path(name)); }

  void makeFolder(const std::string& name) const {
    ASSERT_TRUE(CreateDirectoryW(extended(name).c_str(), nullptr)) << name;
  }

  void makeFile(const std::string& name, const Bytes& content) const {
    HANDLE h = CreateFileW(extended(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, content.data(), DWORD(content.size()), &put, nullptr));
    CloseHandle(h);
  }

  // The file's bytes; a missing file fails the test.
  Bytes contentOf(const std::string& name) const {
    Bytes content;
    HANDLE h = CreateFileW(extended(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << name << " is missing";
    if (h == INVALID_HANDLE_VALUE) return content;
    std::uint8_t buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      content.insert(content.end(), buffer, buffer + got);
    }
    CloseHandle(h);
    return content;
  }

  // Every name in a folder of the scratch folder (the scratch folder itself
  // by default), so a test sees a staged file left over.
  std::set<std::string> listing(const std::string& folder = "") const {
    std::set<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((extended(folder) + L"*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = narrow(entry.cFileName);
      if (name != "." && name != ".." && name != kBeside) names.insert(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
  }

  // The file's short (8.3) name, as the system gives it.
  std::string shortName(const std::string& name) const {
    wchar_t found[1024];
    const DWORD length = GetShortPathNameW(extended(name).c_str(), found, 1024);
    EXPECT_TRUE(length > 0 && length < 1024) << name;
    const std::wstring whole(found, length < 1024 ? length : 0);
    return narrow(whole.substr(whole.find_last_of(L'\\') + 1));
  }

  // A file's mark of the web, its Zone.Identifier stream; nothing without one.
  std::optional<std::string> markOf(const std::string& name) const {
    HANDLE h = CreateFileW((extended(name) + L":Zone.Identifier").c_str(), GENERIC_READ,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string mark(4096, '\0');
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, mark.data(), DWORD(mark.size()), &got, nullptr));
    CloseHandle(h);
    mark.resize(got);
    return mark;
  }

  void mark(const std::string& name, const std::string& mark) const {
    HANDLE h = CreateFileW((extended(name) + L":Zone.Identifier").c_str(), GENERIC_WRITE, 0,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, mark.data(), DWORD(mark.size()), &put, nullptr));
    CloseHandle(h);
  }

  // The names of staged files left in the scratch folder, their streams
  // included (Wine keeps a stream as a file beside its file).
  std::set<std::string> stagedLeft() const {
    std::set<std::string> left;
    for (const std::string& name : listing()) {
      if (name.starts_with("~flipenc")) left.insert(name);
    }
    return left;
  }

  // The file's DACL in SDDL.
  std::string daclOf(const std::string& name) const {
    char descriptor[65536];
    DWORD needed = 0;
    wchar_t* sddl = nullptr;
    if (!GetFileSecurityW(extended(name).c_str(), DACL_SECURITY_INFORMATION, descriptor,
                          sizeof descriptor, &needed) ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
      ADD_FAILURE() << "no DACL read from " << name;
      return {};
    }
    const std::string text = narrow(sddl);
    LocalFree(sddl);
    return text;
  }

  // What the file's DACL allows each SID (in SDDL), its generic rights
  // mapped to a file's.
  std::map<std::string, ACCESS_MASK> allowedBySid(const std::string& name) const {
    std::map<std::string, ACCESS_MASK> allowed;
    char descriptor[65536];
    DWORD needed = 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetFileSecurityW(extended(name).c_str(), DACL_SECURITY_INFORMATION, descriptor,
                          sizeof descriptor, &needed) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present ||
        dacl == nullptr) {
      ADD_FAILURE() << "no DACL read from " << name;
      return allowed;
    }
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace) ||
          static_cast<const ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        continue;
      }
      auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      wchar_t* sid = nullptr;
      if (!ConvertSidToStringSidW(PSID(&entry->SidStart), &sid)) continue;
      ACCESS_MASK mask = entry->Mask;
      MapGenericMask(&mask, &mapping);
      allowed[narrow(sid)] |= mask;
      LocalFree(sid);
    }
    return allowed;
  }

  void setDacl(const std::string& name, const std::string& sddl) const {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        wide(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    EXPECT_TRUE(SetFileSecurityW(extended(name).c_str(), DACL_SECURITY_INFORMATION, descriptor));
    LocalFree(descriptor);
  }

  static void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder + L"*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring full = folder + name;
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          removeTree(full + L"\\");
        } else {
          DeleteFileW(full.c_str());
        }
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
  }

  // The tests' outputs open beside an input of their own in their folder:
  // this file, made empty on demand and held open, left out of listings.
  static constexpr const char* kBeside = "beside.input";

  // A new content for name (a full path, or anything else as a name in the
  // scratch folder), opened beside the input in its folder.
  OpenedReplacement openReplacement(const std::string& name,
                                    NameChosenBy chosenBy = NameChosenBy::InputName) {
    const std::size_t own = name.starts_with(dir_) ? windowsFolderLength(name) : 0;
    const std::string folder = own > 0 ? name.substr(0, own) : dir_;
    OpenedInput& input = beside_[folder];
    if (!input.handle) {
      HANDLE h = CreateFileW((L"\\\\?\\" + wide(folder + kBeside)).c_str(), GENERIC_WRITE, 0,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      input = fs.openInput(folder + kBeside);
      if (!input.handle) return OpenedReplacement::refused(input.refusal);
    }
    return input.handle->openReplacementBeside(name.substr(own), chosenBy);
  }

  // Why an output named leaf beside input opens or not (None: it opens,
  // and is dropped uncommitted).
  static Refusal besideRefusal(const OpenedInput& input, const std::string& leaf) {
    return input.handle->openReplacementBeside(leaf, NameChosenBy::InputName).refusal;
  }

  static Bytes readAll(InputFile& handle) {
    Bytes content(1 << 16);
    const std::int64_t got = handle.read(content);
    EXPECT_GE(got, 0);
    content.resize(std::size_t(std::max<std::int64_t>(got, 0)));
    return content;
  }

  FileSystem& fs = systemFileSystem();
  std::map<std::string, OpenedInput> beside_;  // by folder
  std::string dir_;
  bool owner_ = false;
};

const Bytes kContent = {0x48, 0x69, 0x00, 0xff, 0x0d, 0x0a, 0x1a};

TEST_F(Win32FileSystemTest, AnInputOpensWithItsSizeAndBytesUnchanged) {
  makeFile("report.txt", kContent);
  OpenedInput input = fs.openInput(path("report.txt"));
  ASSERT_TRUE(input.handle);
  EXPECT_EQ(input.size, std::int64_t(kContent.size()));
  // Binary: no line-end translation, no stop at 0x1a.
  EXPECT_EQ(readAll(*input.handle), kContent);
  input.handle.reset();
  EXPECT_EQ(contentOf("report.txt"), kContent);
}

TEST_F(Win32FileSystemTest, ForwardSlashesOpenTheBackslashPath) {
  makeFolder("sub");
  makeFile("sub\\report.txt", kContent);
  std::string slashed = path("sub/report.txt");
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  OpenedInput input = fs.openInput(slashed);
  ASSERT_TRUE(input.handle) << slashed;
  EXPECT_EQ(readAll(*input.handle), kContent);
}

TEST_F(Win32FileSystemTest, WhatIsNotAnExistingDiskFileGivesNoInputAndIsNotCreated) {
  makeFolder("folder");
  struct Case {
    std::string name;
    const char* what;
  };
  const Case cases[] = {
      {path("missing.txt"), "a missing file"},
      {path("nofolder\\missing.txt"), "a file in a missing folder"},
      {path("folder"), "a folder"},
      {"NUL", "the null device"},
      {"CON", "the console"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(fs.openInput(c.name).handle) << c.what;
  }
  EXPECT_EQ(listing(), std::set<std::string>{"folder"});
}

TEST_F(Win32FileSystemTest, ACommittedReplacementCreatesTheTargetAndLeavesNothingElse) {
  auto out = openReplacement(path("report.enc")).output;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(kContent));
  EXPECT_FALSE(listing().contains("report.enc")) << "no target before the commit";
  EXPECT_EQ(out->commit(), Refusal::None);
  // The commit ends the output: nothing more is written or committed, and
  // dropping it keeps the target.
  EXPECT_FALSE(out->write(kContent));
  EXPECT_NE(out->commit(), Refusal::None);
  out.reset();
  EXPECT_EQ(contentOf("report.enc"), kContent);
  EXPECT_EQ(listing(), std::set<std::string>{"report.enc"});
}

TEST_F(Win32FileSystemTest, ALongerExistingTargetIsReplacedWholeKeepingItsAttributes) {
  makeFile("report.enc", Bytes(5000, 0x55));
  ASSERT_TRUE(SetFileAttributesW(extended("report.enc").c_str(), FILE_ATTRIBUTE_HIDDEN));
  auto out = openReplacement(path("report.enc")).output;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(kContent));
  EXPECT_EQ(out->commit(), Refusal::None);
  EXPECT_EQ(contentOf("report.enc"), kContent);
  EXPECT_EQ(listing(), std::set<std::string>{"report.enc"});
  EXPECT_TRUE(GetFileAttributesW(extended("report.enc").c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

// A name that reaches an existing file only as its short (8.3) name is not
// that file's name: nothing is written to it, whether the file is there at
// the start or appears before the commit.
TEST_F(Win32FileSystemTest, ANameThatIsOnlyAnotherFilesShortNameWritesNothing) {
  const std::string longName = "Quarterly results final.txt";
  makeFile(longName, kContent);
  const std::string alias = shortName(longName);
  ASSERT_NE(alias, longName);
  const OpenedReplacement refused = openReplacement(path(alias));
  EXPECT_FALSE(refused.output) << alias;
  EXPECT_EQ(refused.refusal, Refusal::NotItsOwnName) << alias;

  ASSERT_TRUE(DeleteFileW(extended(longName).c_str()));
  auto out = openReplacement(path(alias)).output;
  ASSERT_TRUE(out) << "a missing " << alias << " can be made";
  EXPECT_TRUE(out->write(Bytes(100, 0xaa)));
  makeFile(longName, kContent);
  ASSERT_EQ(shortName(longName), alias);
  EXPECT_NE(out->commit(), Refusal::None);
  EXPECT_EQ(contentOf(longName), kContent);
  EXPECT_EQ(listing(), std::set<std::string>{longName});
}

// The checks of the start are made again at the commit: a target that has
// changed since is left as it is, and the staged file is removed.
TEST_F(Win32FileSystemTest, ATargetChangedDuringTheCopyIsLeftAlone) {
  struct Case {
    const char* what;
    bool existsAtStart;
    void (*change)(const Win32FileSystemTest&);
    std::set<std::string> after;
  };
  const Case cases[] = {
      {"made read-only",
       true,
       [](const Win32FileSystemTest& t) {
         ASSERT_TRUE(SetFileAttributesW(t.extended("out.enc").c_str(), FILE_ATTRIBUTE_READONLY));
       },
       {"out.enc"}},
      {"replaced by a folder",
       true,
       [](const Win32FileSystemTest& t) {
         ASSERT_TRUE(DeleteFileW(t.extended("out.enc").c_str()));
         t.makeFolder("out.enc");
       },
       {"out.enc"}},
      {"replaced by another file",
       true,
       [](const Win32FileSystemTest& t) {
         ASSERT_TRUE(MoveFileExW(t.extended("out.enc").c_str(), t.extended("old.enc").c_str(), 0));
         t.makeFile("out.enc", kContent);
       },
       {"out.enc", "old.enc"}},
      {"made where none was",
       false,
       [](const Win32FileSystemTest& t) { t.makeFile("out.enc", kContent); },
       {"out.enc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    beside_.clear();
    removeTree(extended(""));
    makeFolder("");
    if (c.existsAtStart) makeFile("out.enc", kContent);
    auto out = openReplacement(path("out.enc")).output;
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->write(Bytes(100, 0xaa)));
    c.change(*this);
    EXPECT_NE(out->commit(), Refusal::None);
    EXPECT_EQ(listing(), c.after);
    const DWORD attributes = GetFileAttributesW(extended("out.enc").c_str());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      EXPECT_EQ(contentOf("out.enc"), kContent);
    }
    SetFileAttributesW(extended("out.enc").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// Attributes set during the copy are the ones kept; a new file is not
// hidden like its staged file.
TEST_F(Win32FileSystemTest, AttributesSetDuringTheCopyAreKept) {
  makeFile("old.enc", kContent);
  auto replaced = openReplacement(path("old.enc")).output;
  auto created = openReplacement(path("new.enc")).output;
  ASSERT_TRUE(replaced && created);
  ASSERT_TRUE(SetFileAttributesW(extended("old.enc").c_str(),
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  for (auto* out : {&replaced, &created}) {
    EXPECT_TRUE((*out)->write(Bytes(10, 0xaa)));
    EXPECT_EQ((*out)->commit(), Refusal::None);
  }
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  EXPECT_EQ(GetFileAttributesW(extended("old.enc").c_str()) & kept, kept);
  EXPECT_EQ(GetFileAttributesW(extended("new.enc").c_str()) & kept, 0u);
  EXPECT_EQ(listing(), (std::set<std::string>{"new.enc", "old.enc"}));
}

// An output carries the mark of the web that its input hands on, byte for
// byte, and no other: an old output's mark goes when the input has none. No
// stream of a staged file is left.
TEST_F(Win32FileSystemTest, AnOutputCarriesItsInputsMarkOfTheWebAndNoOther) {
  const std::string webMark = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.com/a\r\n";
  struct Case {
    const char* what;
    std::optional<std::string> inputMark;
    bool outputExists;
    std::optional<std::string> oldOutputMark;
  };
  const Case cases[] = {
      {"a marked input, a new output", webMark, false, std::nullopt},
      {"a marked input, an output with another mark", webMark, true, "[ZoneTransfer]\r\nZoneId=1"},
      {"an unmarked input, a marked output", std::nullopt, true, webMark},
      {"an unmarked input, a new output", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeTree(extended(""));
    makeFolder("");
    makeFile("in.txt", kContent);
    if (c.inputMark) mark("in.txt", *c.inputMark);
    if (c.outputExists) makeFile("in.enc", kContent);
    if (c.oldOutputMark) mark("in.enc", *c.oldOutputMark);
    OpenedInput input = fs.openInput(path("in.txt"));
    ASSERT_TRUE(input.handle);
    EXPECT_EQ(input.inheritance.webMark, c.inputMark);
    auto out = input.handle->openReplacementBeside("in.enc", NameChosenBy::InputName).output;
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->write(kContent));
    EXPECT_EQ(out->commit(), Refusal::None);
    EXPECT_EQ(markOf("in.enc"), c.inputMark);
    EXPECT_EQ(markOf("in.txt"), c.inputMark);
    EXPECT_EQ(stagedLeft(), std::set<std::string>{});
  }
  // An output takes a mark only from what it is handed, not from the input
  // opened last.
  makeFile("other.txt", kContent);
  mark("other.txt", webMark);
  const OpenedInput other = fs.openInput(path("other.txt"));
  ASSERT_TRUE(other.handle);
  auto out = openReplacement(path("other.enc")).output;
  ASSERT_TRUE(out);
  EXPECT_EQ(out->commit(), Refusal::None);
  EXPECT_EQ(markOf("other.enc"), std::nullopt);
}

// A replaced output keeps its DACL, with an entry added or one taken away.
// (Wine keeps a DACL as far as the POSIX permission bits can hold it: the
// entries for Everyone differ from a new file's here.)
TEST_F(Win32FileSystemTest, AReplacedOutputKeepsItsDacl) {
  makeFile("new.enc", kContent);
  const std::string ofNewFile = daclOf("new.enc");
  ASSERT_FALSE(ofNewFile.empty());
  // The new file's entries less the last one (Everyone's read access), and
  // with full access for Everyone added.
  const std::string taken = ofNewFile.substr(0, ofNewFile.rfind('('));
  const std::string cases[] = {ofNewFile + "(A;;FA;;;WD)", taken};
  for (const std::string& dacl : cases) {
    SCOPED_TRACE(dacl);
    makeFile("report.enc", kContent);
    setDacl("report.enc", dacl);
    const std::string arranged = daclOf("report.enc");
    ASSERT_NE(arranged, ofNewFile);
    auto out = openReplacement(path("report.enc")).output;
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->write(Bytes(10, 0xaa)));
    EXPECT_EQ(out->commit(), Refusal::None);
    EXPECT_EQ(contentOf("report.enc"), Bytes(10, 0xaa));
    EXPECT_EQ(daclOf("report.enc"), arranged);
    ASSERT_TRUE(DeleteFileW(extended("report.enc").c_str()));
  }
}

// Until the commit, the staged copy of an output that keeps its DACL lets no
// one do what the old DACL does not let them: a private output is never
// staged where everyone may read it. (Under Wine the DACL shows the staged
// file's permission bits.)
TEST_F(Win32FileSystemTest, AStagedReplacementAllowsNoMoreThanTheOldDacl) {
  makeFile("new.enc", kContent);
  const std::string ofNewFile = daclOf("new.enc");
  ASSERT_FALSE(ofNewFile.empty());
  // Everyone's read taken away, and full access for Everyone added.
  const std::string cases[] = {ofNewFile.substr(0, ofNewFile.rfind('(')),
                               ofNewFile + "(A;;FA;;;WD)"};
  for (const std::string& dacl : cases) {
    SCOPED_TRACE(dacl);
    makeFile("report.enc", kContent);
    setDacl("report.enc", dacl);
    const std::map<std::string, ACCESS_MASK> old = allowedBySid("report.enc");
    auto out = openReplacement(path("report.enc")).output;
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->write(kContent));
    std::set<std::string> staged = stagedLeft();
    ASSERT_EQ(staged.size(), 1u);
    for (const auto& [sid, mask] : allowedBySid(*staged.begin())) {
      const auto found = old.find(sid);
      EXPECT_EQ(mask & ~(found == old.end() ? 0 : found->second), 0u) << sid;
    }
    EXPECT_EQ(out->commit(), Refusal::None);
    EXPECT_EQ(allowedBySid("report.enc"), old);
    ASSERT_TRUE(DeleteFileW(extended("report.enc").c_str()));
  }
}

// Every way an output can end without taking its name leaves the folder as
// it was: the target untouched, no staged file.
TEST_F(Win32FileSystemTest, AnOutputNotCommittedLeavesTheFolderAsItWas) {
  makeFile("old.enc", kContent);
  // A buffer the system cannot read: a write from it fails.
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  void* unreadable =
      VirtualAlloc(nullptr, system.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(unreadable, nullptr);
  const std::span<const std::uint8_t> unreadableBytes(static_cast<std::uint8_t*>(unreadable),
                                                      system.dwPageSize);
  struct Case {
    const char* target;
    bool failWrite;  // else destroyed uncommitted
  };
  const Case cases[] = {
      {"new.enc", false},
      {"old.enc", false},
      {"new.enc", true},
      {"old.enc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.failWrite ? ", a write failed" : ", destroyed"));
    auto out = openReplacement(path(c.target)).output;
    if (!out) {
      ADD_FAILURE() << "no replacement opened";
      continue;
    }
    EXPECT_TRUE(out->write(Bytes(100, 0xaa)));
    if (c.failWrite) {
      EXPECT_FALSE(out->write(unreadableBytes));
      EXPECT_FALSE(out->write(Bytes(1, 0xaa))) << "nothing more is taken";
      EXPECT_NE(out->commit(), Refusal::None) << "the content is not whole";
      EXPECT_EQ(listing(), std::set<std::string>{"old.enc"}) << "the refused commit removed it";
    }
    out.reset();
    EXPECT_EQ(listing(), std::set<std::string>{"old.enc"});
    EXPECT_EQ(contentOf("old.enc"), kContent);
  }
  VirtualFree(unreadable, 0, MEM_RELEASE);
}

// Whether the system finds a file made in an open folder that has moved
// by its handle; Wine keeps the path the folder was opened by instead.
bool openFoldersFollowTheirMoves(const std::wstring& scratch) {
  const std::wstring from = scratch + L"moving";
  const std::wstring to = scratch + L"moved";
  if (!CreateDirectoryW(from.c_str(), nullptr)) return false;
  HANDLE folder = CreateFileW(from.c_str(), FILE_TRAVERSE | SYNCHRONIZE, 7, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  bool follows = false;
  if (folder != INVALID_HANDLE_VALUE && MoveFileExW(from.c_str(), to.c_str(), 0)) {
    UNICODE_STRING name{8, 8, const_cast<PWSTR>(L"made")};
    OBJECT_ATTRIBUTES object{};
    object.Length = sizeof object;
    object.RootDirectory = folder;
    object.ObjectName = &name;
    IO_STATUS_BLOCK io{};
    HANDLE made = nullptr;
    if (NtCreateFile(&made, GENERIC_WRITE | DELETE | SYNCHRONIZE, &object, &io, nullptr, 0, 7,
                     FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                     0) >= 0) {
      BY_HANDLE_FILE_INFORMATION info;
      follows = GetFileInformationByHandle(made, &info);
      CloseHandle(made);
      DeleteFileW((to + L"\\made").c_str());
    }
  }
  if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
  RemoveDirectoryW(from.c_str());
  RemoveDirectoryW(to.c_str());
  return follows;
}

// The input's folder is found once: when another user swaps it for a
// folder of their own after the input is opened, or after its output is
// staged, the output still lands beside the input, in the folder it was
// found in, and nothing reaches the folder now at that name.
TEST_F(Win32FileSystemTest, AnOutputLandsInTheInputsFolderWhateverIsSwappedIn) {
  for (const bool afterStaging : {false, true}) {
    SCOPED_TRACE(afterStaging ? "swapped after staging" : "swapped after the input opened");
    beside_.clear();
    removeTree(extended(""));
    makeFolder("");
    makeFolder("proj");
    makeFile("proj\\notes.txt", kContent);
    const auto swap = [this] {
      ASSERT_TRUE(MoveFileExW(extended("proj").c_str(), extended("kept").c_str(), 0));
      makeFolder("proj");
      makeFile("proj\\notes.enc", Bytes(5, 0x55));
    };
    if (!openFoldersFollowTheirMoves(extended(""))) {
      GTEST_SKIP() << "Wine keeps the path that a folder was opened by, not the folder: files "
                      "made in it after it moved are no longer found by their handles";
    }
    OpenedInput input = fs.openInput(path("proj\\notes.txt"));
    ASSERT_TRUE(input.handle);
    if (!afterStaging) swap();
    OpenedReplacement opened =
        input.handle->openReplacementBeside("notes.enc", NameChosenBy::InputName);
    ASSERT_EQ(opened.refusal, Refusal::None);
    auto out = std::move(opened.output);
    if (afterStaging) swap();
    EXPECT_TRUE(out->write(kContent));
    EXPECT_EQ(out->commit(), Refusal::None);
    input.handle.reset();
    EXPECT_EQ(contentOf("kept\\notes.enc"), kContent);
    EXPECT_EQ(contentOf("proj\\notes.enc"), Bytes(5, 0x55));
    EXPECT_EQ(listing("kept\\"), (std::set<std::string>{"notes.txt", "notes.enc"}));
    EXPECT_EQ(listing("proj\\"), std::set<std::string>{"notes.enc"});
  }
}

// An existing output is replaced at any length of its path: its whole final
// path is compared with the one the rules made.
TEST_F(Win32FileSystemTest, AnExistingOutputPastTheOldPathLimitIsReplaced) {
  std::string name = "long\\";
  makeFolder(name);
  while (path(name).size() < 300) {
    name += std::string(99, 'd') + "\\";
    makeFolder(name);
  }
  name += "report.enc";
  makeFile(name, Bytes(50, 0x55));
  {
    HANDLE h =
        CreateFileW(extended(name).c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    wchar_t final[2048];
    const DWORD length = GetFinalPathNameByHandleW(h, final, 2048, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (length == 0) {
      GTEST_SKIP() << "Wine gives no final path past 260 characters: there an existing output "
                      "at such a path is never shown to be its name's own file";
    }
  }
  auto out = openReplacement(path(name)).output;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(kContent));
  EXPECT_EQ(out->commit(), Refusal::None);
  EXPECT_EQ(contentOf(name), kContent);
}

// The commit's last look and its rename: a file that takes the free output
// name at the very moment between them is never replaced, and the staged
// file goes.
TEST_F(Win32FileSystemTest, AFileThatTakesAFreeNameJustBeforeTheRenameIsNeverReplaced) {
  auto out = openReplacement(path("report.enc")).output;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(Bytes(100, 0xaa)));
  Refusal why = Refusal::None;
  {
    const testing::RenameHold hold([this] { makeFile("report.enc", kContent); });
    why = out->commit();
    EXPECT_EQ(hold.renames(), 1u) << "the commit reached its rename";
  }
  EXPECT_EQ(why, Refusal::NotNamed);
  EXPECT_EQ(contentOf("report.enc"), kContent);
  EXPECT_EQ(listing(), std::set<std::string>{"report.enc"});
}

// A name that the input's content chose (a decode's header), where someone
// else could have written that content, takes only a free name: an existing
// file is refused at the open, and one that appears before the commit at
// the commit. The runner's own input in its own folder replaces as a name
// chosen by the input's name does.
TEST_F(Win32FileSystemTest, ANameChosenByContentOthersCouldWriteTakesOnlyAFreeName) {
  makeFolder("open");
  // Everyone may add files to the folder.
  setDacl("open", daclOf("") + "(A;;FA;;;WD)");
  for (const char* folder : {"open\\", ""}) {
    SCOPED_TRACE(*folder ? "a folder open to all" : "the runner's own folder");
    const bool shared = *folder != '\0';
    makeFile(std::string(folder) + "x.enc", kContent);
    makeFile(std::string(folder) + "x.txt", kContent);
    const OpenedInput input = fs.openInput(path(std::string(folder) + "x.enc"));
    ASSERT_TRUE(input.handle);
    const OpenedReplacement existing =
        input.handle->openReplacementBeside("x.txt", NameChosenBy::InputContent);
    EXPECT_EQ(existing.refusal, shared ? Refusal::PickedByOthers : Refusal::None);
    EXPECT_EQ(besideRefusal(input, "x.txt"), Refusal::None) << "chosen by the input's name";
    auto free = input.handle->openReplacementBeside("y.txt", NameChosenBy::InputContent).output;
    ASSERT_TRUE(free);
    EXPECT_TRUE(free->write(Bytes(10, 0xaa)));
    makeFile(std::string(folder) + "y.txt", kContent);
    EXPECT_EQ(free->commit(), shared ? Refusal::PickedByOthers : Refusal::Changed);
    EXPECT_EQ(contentOf(std::string(folder) + "y.txt"), kContent);
    EXPECT_EQ(contentOf(std::string(folder) + "x.txt"), kContent);
  }
}

TEST_F(Win32FileSystemTest, AMoveThatFailsLeavesTheTargetAsItWasAndNoStagedFile) {
  makeFile("report.enc", kContent);
  // Another program holds the target open without letting it be renamed
  // over: the staged content cannot take its place.
  HANDLE holder =
      CreateFileW(extended("report.enc").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto out = openReplacement(path("report.enc")).output;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(Bytes(100, 0xaa)));
  EXPECT_NE(out->commit(), Refusal::None);
  CloseHandle(holder);
  EXPECT_EQ(contentOf("report.enc"), kContent);
  EXPECT_EQ(listing(), std::set<std::string>{"report.enc"});
}

TEST_F(Win32FileSystemTest, ATargetThatCannotBeReplacedGivesNoHandleAndNoFile) {
  makeFile("locked.enc", kContent);
  ASSERT_TRUE(SetFileAttributesW(extended("locked.enc").c_str(), FILE_ATTRIBUTE_READONLY));
  makeFolder("folder.enc");
  struct Case {
    std::string name;
    const char* what;
    Refusal why;
  };
  const Case cases[] = {
      {path("locked.enc"), "a read-only file", Refusal::NotWritable},
      {path("folder.enc"), "a folder", Refusal::NotAFile},
      {"folder.enc\\", "a name that ends in \\", Refusal::UnusableName},
      {"nofolder\\x.enc", "a name with a folder", Refusal::UnusableName},
      {"bad\xff.enc", "not a name", Refusal::UnusableName},
      {"", "no name", Refusal::UnusableName},
  };
  for (const Case& c : cases) {
    const OpenedReplacement opened = openReplacement(c.name);
    EXPECT_FALSE(opened.output) << c.what;
    EXPECT_EQ(opened.refusal, c.why) << c.what;
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"folder.enc", "locked.enc"}));
  EXPECT_EQ(contentOf("locked.enc"), kContent);
}

TEST_F(Win32FileSystemTest, AProcessEndedMidCopyLeavesNoStagedFile) {
  // The staged file is marked for deletion by the system from its creation,
  // so even a process that never closes it leaves nothing behind.
  ASSERT_TRUE(SetEnvironmentVariableW(kScratchVariable, wide(dir_).c_str()));
  EXPECT_EXIT(
      {
        auto out = openReplacement(path("report.enc")).output;
        if (!out || !out->write(kContent)) ExitProcess(2);
        TerminateProcess(GetCurrentProcess(), 7);
      },
      ::testing::ExitedWithCode(7), "");
  SetEnvironmentVariableW(kScratchVariable, nullptr);
  const std::set<std::string> left = listing();
  EXPECT_TRUE(left.empty()) << *left.begin();
}

// An output beside its input that reaches the input by another name is
// refused.
TEST_F(Win32FileSystemTest, NamesOfOneFileAreTheSameFile) {
  makeFile("Notes.ENC", kContent);
  makeFile("other.enc", kContent);
  ASSERT_TRUE(
      CreateHardLinkW(extended("linked.enc").c_str(), extended("Notes.ENC").c_str(), nullptr));
  std::string slashed = path("Notes.ENC");
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  struct Case {
    std::string input;
    std::string leaf;
    bool same;
    const char* what;
  };
  const Case cases[] = {
      {path("Notes.ENC"), "Notes.ENC", true, "the same name"},
      {path("Notes.ENC"), "notes.enc", true, "a name differing only in case"},
      {slashed, "Notes.ENC", true, "the input's name with forward slashes"},
      {path("Notes.ENC"), "linked.enc", true, "a hard link"},
      {path("Notes.ENC"), "other.enc", false, "another file with the same content"},
      {path("Notes.ENC"), "missing.enc", false, "a missing file"},
  };
  for (const Case& c : cases) {
    const OpenedInput input = fs.openInput(c.input);
    ASSERT_TRUE(input.handle) << c.what;
    EXPECT_EQ(besideRefusal(input, c.leaf), c.same ? Refusal::OpenInput : Refusal::None) << c.what;
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"Notes.ENC", "linked.enc", "other.enc"}));
}

// An output whose name on disk differs from the encoded one only in case
// ("Report.ENC" for "Report.txt") is the same file, and is replaced.
TEST_F(Win32FileSystemTest, AnOutputNamedInAnotherCaseIsReplaced) {
  makeFile("Report.txt", kContent);
  makeFile("Report.ENC", Bytes(50, 0x55));
  {
    ChannelTable table(fs);
    transcodeFile(table, path("Report.txt"));
    table.closeAll();
  }
  Bytes expected = {'T', 'X', 'T'};
  for (const std::uint8_t byte : kContent) expected.push_back(std::uint8_t(~byte));
  std::set<std::string> outputs = listing();
  EXPECT_EQ(outputs.erase("Report.txt"), 1u);
  ASSERT_EQ(outputs.size(), 1u) << "one output, in one of the two cases";
  const std::string output = *outputs.begin();
  EXPECT_EQ(CompareStringOrdinal(wide(output).c_str(), -1, L"Report.enc", -1, TRUE), CSTR_EQUAL)
      << output;
  EXPECT_EQ(contentOf(output), expected);
}

// Names outside the ANSI code page reach their own files, never a look-alike
// that the code page would turn them into.
TEST_F(Win32FileSystemTest, UnicodeNamesReachTheirOwnFilesOnly) {
  makeFolder("Иван");
  const std::string names[] = {"ars.txt",  "ārs.txt", "Report.enc",     "Ｒeport.enc",
                               "報告.txt", "😀.txt",   "Иван\\отчёт.txt"};
  for (const std::string& name : names) makeFile(name, Bytes(name.begin(), name.end()));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    OpenedInput input = fs.openInput(path(name));
    ASSERT_TRUE(input.handle);
    EXPECT_EQ(readAll(*input.handle), Bytes(name.begin(), name.end()));
    EXPECT_EQ(besideRefusal(input, name.substr(name.find_last_of('\\') + 1)), Refusal::OpenInput);
  }
  EXPECT_EQ(besideRefusal(fs.openInput(path("ārs.txt")), "ars.txt"), Refusal::None);
  EXPECT_EQ(besideRefusal(fs.openInput(path("Ｒeport.enc")), "Report.enc"), Refusal::None);

  auto out = openReplacement(path("ārs.enc")).output;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(kContent));
  EXPECT_EQ(out->commit(), Refusal::None);
  EXPECT_EQ(contentOf("ārs.enc"), kContent);
  std::set<std::string> expected(std::begin(names), std::end(names));
  expected.erase("Иван\\отчёт.txt");
  expected.insert({"Иван", "ārs.enc"});
  EXPECT_EQ(listing(), expected);
}

// Full paths of any length open, and a replacement lands with its staged
// file beside it, longer than the target's name, also past 260 characters.
TEST_F(Win32FileSystemTest, PathsOfAnyLengthOpenAndAreReplaced) {
  const std::size_t lengths[] = {250, 256, 259, 260, 300, 1000};
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string folder = "long" + std::to_string(length) + "\\";
    makeFolder(folder);
    std::string name = folder;
    while (path(name).size() + 100 + 10 < length) {
      name += std::string(99, 'd') + "\\";
      makeFolder(name);
    }
    const std::string file = std::string(length - path(name).size() - 4, 'r') + ".enc";
    name += file;
    ASSERT_EQ(path(name).size(), length);

    auto out = openReplacement(path(name)).output;
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->write(kContent));
    EXPECT_EQ(out->commit(), Refusal::None);
    EXPECT_EQ(contentOf(name), kContent);
    EXPECT_EQ(listing(name.substr(0, name.size() - file.size())), std::set<std::string>{file});
    OpenedInput input = fs.openInput(path(name));
    ASSERT_TRUE(input.handle);
    EXPECT_EQ(readAll(*input.handle), kContent);
    EXPECT_EQ(besideRefusal(input, file), Refusal::OpenInput);
  }
}

// Every path that reaches a W function is in the extended-length form, long
// or short: Wine takes a path of any length in any form, so only what
// crosses into the system shows a path that would stop at 260 characters
// on Windows. Every call that names a file is made at least once (files
// are deleted through their handles, never by name). The marked input sits
// at a short path: Wine 8 gives no final path past 260 characters, and a
// mark that cannot be shown to be the file's own is not read.
TEST_F(Win32FileSystemTest, EveryPathGivenToTheSystemIsExtendedLength) {
  // The input's path stays short, its outputs' does not.
  const std::string folder = std::string(150, 'f') + "\\";
  makeFolder(folder);
  const std::string input = folder + "in.txt";
  makeFile(input, kContent);
  mark(input, "[ZoneTransfer]\r\nZoneId=3\r\n");
  makeFile(folder + "old.enc", Bytes(50, 0x55));
  mark(folder + "old.enc", "[ZoneTransfer]\r\nZoneId=1\r\n");
  makeFile(folder + "held.enc", kContent);
  // Held open without letting it be renamed over: its commit fails, which
  // removes the staged file.
  const std::unique_ptr<void, decltype(&CloseHandle)> holder(
      CreateFileW(extended(folder + "held.enc").c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
      &CloseHandle);
  ASSERT_NE(holder.get(), INVALID_HANDLE_VALUE);
  struct Case {
    std::string target;
    bool lands;
  };
  const Case cases[] = {
      {std::string(120, 'i') + ".enc", true},  // new, past 260 characters
      {"old.enc", true},
      {"held.enc", false},
  };
  std::vector<testing::SystemPathCall> calls;
  {
    const testing::SystemPathWatch watch(calls);
    OpenedInput opened = fs.openInput(path(input));
    ASSERT_TRUE(opened.handle);
    for (const Case& c : cases) {
      auto out = opened.handle->openReplacementBeside(c.target, NameChosenBy::InputName).output;
      ASSERT_TRUE(out) << c.target;
      EXPECT_TRUE(out->write(kContent));
      EXPECT_EQ(out->commit() == Refusal::None, c.lands) << c.target;
    }
  }
  // A full path is extended-length; a name given relative to an open
  // folder is one entry of it, which no folder of another user's choosing
  // can come before. Only CreateFileW takes full paths.
  std::set<std::string> called;
  for (const testing::SystemPathCall& call : calls) {
    called.insert(call.function);
    if (call.folder != nullptr) {
      EXPECT_FALSE(call.path.empty()) << call.function;
      EXPECT_EQ(call.path.find(L'\\'), std::wstring::npos)
          << call.function << ": " << narrow(call.path);
    } else {
      EXPECT_TRUE(call.path.starts_with(L"\\\\?\\")) << call.function << ": " << narrow(call.path);
      EXPECT_EQ(call.function, "CreateFileW") << narrow(call.path);
    }
  }
  EXPECT_EQ(called, (std::set<std::string>{"CreateFileW", "NtCreateFile", "NtSetInformationFile"}));
  EXPECT_EQ(contentOf(folder + cases[0].target), kContent);
  EXPECT_EQ(contentOf(folder + "old.enc"), kContent);
}

// One file gives one output, in its own folder, whether it is named through
// that folder, by full path or from inside it, however short its own name:
// the file that cutting the whole path would name, in the folder above, is
// left alone.
TEST_F(Win32FileSystemTest, AShortNameGivesOneOutputInItsOwnFolder) {
  struct Case {
    std::string ownName;
    Bytes header;
    std::string output;
  };
  const Case cases[] = {
      {"a", {'A', 0, 0}, ".enc"},          {"ab", {'A', 'B', 0}, ".enc"},
      {"abc", {'A', 'B', 'C'}, ".enc"},    {"abcd", {'B', 'C', 'D'}, ".enc"},
      {"abcde", {'C', 'D', 'E'}, "a.enc"}, {"報告x", {'?', '?', 'X'}, ".enc"},
  };
  const Bytes unrelated = {'u', 'n', 'r', 'e', 'l', 'a', 't', 'e', 'd'};
  wchar_t saved[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  for (const Case& c : cases) {
    const std::string file = "Reports\\" + c.ownName;
    // Each: the argument, and the current folder it is given in.
    const std::pair<std::string, std::string> forms[] = {
        {file, dir_}, {path(file), narrow(saved)}, {c.ownName, path("Reports")}};
    for (const auto& [argument, current] : forms) {
      SCOPED_TRACE(argument + " in " + current);
      ASSERT_TRUE(SetCurrentDirectoryW(saved));
      removeTree(extended(""));
      makeFolder("");
      makeFolder("Reports");
      makeFile(file, kContent);
      for (const char* above : {"Report.enc", "Reports.enc", ".enc"}) makeFile(above, unrelated);
      ASSERT_TRUE(SetCurrentDirectoryW(wide(current).c_str()));
      {
        ChannelTable table(fs);
        transcodeFile(table, argument);
      }
      ASSERT_TRUE(SetCurrentDirectoryW(saved));
      EXPECT_EQ(listing(), (std::set<std::string>{".enc", "Report.enc", "Reports", "Reports.enc"}));
      EXPECT_EQ(listing("Reports\\"), (std::set<std::string>{c.ownName, c.output}));
      Bytes expected = c.header;
      for (std::uint8_t b : kContent) expected.push_back(std::uint8_t(255 - b));
      EXPECT_EQ(contentOf("Reports\\" + c.output), expected);
      for (const char* above : {"Report.enc", "Reports.enc", ".enc"}) {
        EXPECT_EQ(contentOf(above), unrelated) << above;
      }
    }
  }
}

// Which units the naming rules count: a file's own name that the ANSI code
// page holds exactly, and that the rules cut only between characters, gives
// its ANSI bytes; any other name stays characters. Either way the rules see
// the own name alone, its folders kept aside, however short it is. The table
// depends on the code page, which the test's environment chooses (Wine takes
// it from the locale).
TEST(NameForms, ANameTheCodePageHoldsExactlyIsItsAnsiBytes) {
  struct Case {
    std::string name;
    std::optional<RuleName> rules;  // nothing: the name alone, counted in code points
  };
  const std::vector<Case> westernCases = {
      {"report.txt", RuleName::inBytes("report.txt")},
      {"café.txt", RuleName::inBytes("caf\xe9.txt")},
      {"€.txt", RuleName::inBytes("\x80.txt")},
      {"dir/sub\\ä.txt", RuleName::inBytes("\xe4.txt", "dir/sub\\")},
      // The folder, outside the code page, takes no part.
      {"ā\\café.txt", RuleName::inBytes("caf\xe9.txt", "ā\\")},
      {"\\\\?\\Z:\\ā\\café.txt", RuleName::inBytes("caf\xe9.txt", "\\\\?\\Z:\\ā\\")},
      // An own name of exactly the rules' four bytes keeps them to itself.
      {"dir/ab.c", RuleName::inBytes("ab.c", "dir/")},
      {"ā/ab.c", RuleName::inBytes("ab.c", "ā/")},
      // Own names shorter than the cut stay in their folders too: by a
      // folder, by full path, from inside the folder, on a drive's current
      // folder.
      {"dir/a.c", RuleName::inBytes("a.c", "dir/")},
      {"ā/a.c", RuleName::inBytes("a.c", "ā/")},
      {"Reports\\a", RuleName::inBytes("a", "Reports\\")},
      {"Z:\\r\\Reports\\ab", RuleName::inBytes("ab", "Z:\\r\\Reports\\")},
      {"abc", RuleName::inBytes("abc")},
      {"Reports/abcd", RuleName::inBytes("abcd", "Reports/")},
      {"\\\\?\\Z:\\Reports\\abcde", RuleName::inBytes("abcde", "\\\\?\\Z:\\Reports\\")},
      {"C:ab", RuleName::inBytes("ab", "C:")},
      {"Reports\\ā", RuleName::inCodePoints("ā", "Reports\\")},
      {"Z:\\r\\報告x", RuleName::inCodePoints("報告x", "Z:\\r\\")},
      {"ārs.txt", std::nullopt},      // best fit: ars.txt
      {"Ｒeport.enc", std::nullopt},  // best fit: Report.enc
      {"a∕b.txt", std::nullopt},      // best fit: a/b.txt
      {"報告.txt", std::nullopt},
      {"😀.txt", std::nullopt},
      {"a\xed\xa0\x80.txt", std::nullopt},  // a lone surrogate
  };
  const std::vector<Case> japaneseCases = {
      {"report.txt", RuleName::inBytes("report.txt")},
      {"報告.txt", RuleName::inBytes("\x95\xf1\x8d\x90.txt")},
      {"メモ.a日", RuleName::inBytes("\x83\x81\x83\x82.a\x93\xfa")},
      {"ā/メモ.a日", RuleName::inBytes("\x83\x81\x83\x82.a\x93\xfa", "ā/")},
      {"表.txt", RuleName::inBytes("\x95\x5c.txt")},  // a second byte that is "\"
      // Four bytes in three characters: the own name alone decides.
      {"ā/x.表", RuleName::inBytes("x.\x95\x5c", "ā/")},
      {"Ｒeport.enc", RuleName::inBytes("\x82\x71"
                                        "eport.enc")},
      // The byte rules would cut a character: the stem would end in a lead
      // byte, or the header would take a trail byte.
      {"報告書x", std::nullopt},
      {"a日本enc", std::nullopt},
      {"a日本x", std::nullopt},
      {"メモ.日本", std::nullopt},
      {"テnc", std::nullopt},  // 83 65 6E 63: "enc" by its bytes
      // The folder's 表 (95 5C, its second byte a "\\") takes no part.
      {"表\\ab", RuleName::inBytes("ab", "表\\")},
      // 95 F1 8D 90 78: the stem would end in a lead byte; three characters.
      {"Z:\\r\\Reports\\報告x", RuleName::inCodePoints("報告x", "Z:\\r\\Reports\\")},
      {"報告x", RuleName::inCodePoints("報告x")},
      {"Reports\\報", RuleName::inBytes("\x95\xf1", "Reports\\")},
      {"café.txt", std::nullopt},  // best fit: cafe.txt
      {"ārs.txt", std::nullopt},
      {"😀.txt", std::nullopt},
  };
  wchar_t wanted[16] = {};
  const UINT codePage = GetEnvironmentVariableW(L"FLIPENC_TEST_ACP", wanted, 16) > 0
                            ? UINT(std::wcstoul(wanted, nullptr, 10))
                            : GetACP();
  ASSERT_EQ(GetACP(), codePage) << "the locale did not give the code page the test was run for";
  const std::vector<Case>* cases = codePage == 1252  ? &westernCases
                                   : codePage == 932 ? &japaneseCases
                                                     : nullptr;
  ASSERT_NE(cases, nullptr) << "no cases for code page " << codePage;
  FileSystem& fs = systemFileSystem();
  for (const Case& c : *cases) {
    SCOPED_TRACE(c.name);
    const RuleName rules = fs.ruleName(c.name);
    RuleName counted = rules;  // what the rules count, without the system's form
    counted.systemText.clear();
    counted.characterSizes.clear();
    EXPECT_EQ(counted, c.rules.value_or(RuleName::inCodePoints(c.name)));
    EXPECT_EQ(systemPrefix(rules, rules.text.size()), c.name);
    // The output's name, in the system's form, reads back as the rules made
    // it: the stem was cut after the same characters.
    if (rules.units == NameUnits::Bytes) {
      EXPECT_EQ(fs.ruleName(encodedName(rules)).text, encodedName(rules.text));
    }
  }
}

}  // namespace
}  // namespace flipenc
