// The Windows file system on real files in a scratch folder: what opens as an
// input, how a replacement lands or vanishes, and which names reach one file.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "transcoder/file_system.h"
#include "transcoder/windows_names.h"

namespace flipenc {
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
 protected:
  void SetUp() override {
    wchar_t inherited[MAX_PATH];
    if (GetEnvironmentVariableW(kScratchVariable, inherited, MAX_PATH) > 0) {
      dir_ = narrow(inherited);
      return;
    }
    owner_ = true;
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    wchar_t unique[64];
    std::swprintf(unique, std::size(unique), L"flipenc-fs-%lx-%lx", GetCurrentProcessId(),
                  GetTickCount());
    dir_ = narrow(std::wstring(temp) + unique + L"\\");
    ASSERT_TRUE(CreateDirectoryW(wide(dir_).c_str(), nullptr)) << dir_;
  }

  void TearDown() override {
    if (owner_) removeTree(extended(dir_));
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
      if (name != "." && name != "..") names.insert(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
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

  static Bytes readAll(InputFile& handle) {
    Bytes content(1 << 16);
    const std::int64_t got = handle.read(content);
    EXPECT_GE(got, 0);
    content.resize(std::size_t(std::max<std::int64_t>(got, 0)));
    return content;
  }

  FileSystem& fs = systemFileSystem();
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
  auto out = fs.openReplacement(path("report.enc"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(kContent));
  EXPECT_FALSE(listing().contains("report.enc")) << "no target before the commit";
  EXPECT_TRUE(out->commit());
  // The commit ends the output: nothing more is written or committed, and
  // dropping it keeps the target.
  EXPECT_FALSE(out->write(kContent));
  EXPECT_FALSE(out->commit());
  out.reset();
  EXPECT_EQ(contentOf("report.enc"), kContent);
  EXPECT_EQ(listing(), std::set<std::string>{"report.enc"});
}

TEST_F(Win32FileSystemTest, ALongerExistingTargetIsReplacedWholeKeepingItsAttributes) {
  makeFile("report.enc", Bytes(5000, 0x55));
  ASSERT_TRUE(SetFileAttributesW(extended("report.enc").c_str(), FILE_ATTRIBUTE_HIDDEN));
  auto out = fs.openReplacement(path("report.enc"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(kContent));
  EXPECT_TRUE(out->commit());
  EXPECT_EQ(contentOf("report.enc"), kContent);
  EXPECT_EQ(listing(), std::set<std::string>{"report.enc"});
  EXPECT_TRUE(GetFileAttributesW(extended("report.enc").c_str()) & FILE_ATTRIBUTE_HIDDEN);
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
    auto out = fs.openReplacement(path(c.target));
    if (!out) {
      ADD_FAILURE() << "no replacement opened";
      continue;
    }
    EXPECT_TRUE(out->write(Bytes(100, 0xaa)));
    if (c.failWrite) {
      EXPECT_FALSE(out->write(unreadableBytes));
      EXPECT_FALSE(out->write(Bytes(1, 0xaa))) << "nothing more is taken";
      EXPECT_FALSE(out->commit()) << "the content is not whole";
      EXPECT_EQ(listing(), std::set<std::string>{"old.enc"}) << "the refused commit removed it";
    }
    out.reset();
    EXPECT_EQ(listing(), std::set<std::string>{"old.enc"});
    EXPECT_EQ(contentOf("old.enc"), kContent);
  }
  VirtualFree(unreadable, 0, MEM_RELEASE);
}

TEST_F(Win32FileSystemTest, AMoveThatFailsLeavesTheTargetAsItWasAndNoStagedFile) {
  makeFile("report.enc", kContent);
  // Another program holds the target open without letting it be renamed
  // over: the staged content cannot take its place.
  HANDLE holder =
      CreateFileW(extended("report.enc").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto out = fs.openReplacement(path("report.enc"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(Bytes(100, 0xaa)));
  EXPECT_FALSE(out->commit());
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
  };
  const Case cases[] = {
      {path("locked.enc"), "a read-only file"},
      {path("folder.enc"), "a folder"},
      {path("nofolder\\x.enc"), "a file in a missing folder"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(fs.openReplacement(c.name)) << c.what;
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
        auto out = fs.openReplacement(path("report.enc"));
        if (!out || !out->write(kContent)) ExitProcess(2);
        TerminateProcess(GetCurrentProcess(), 7);
      },
      ::testing::ExitedWithCode(7), "");
  SetEnvironmentVariableW(kScratchVariable, nullptr);
  const std::set<std::string> left = listing();
  EXPECT_TRUE(left.empty()) << *left.begin();
}

TEST_F(Win32FileSystemTest, NamesOfOneFileAreTheSameFile) {
  makeFile("Notes.ENC", kContent);
  makeFile("other.enc", kContent);
  ASSERT_TRUE(
      CreateHardLinkW(extended("linked.enc").c_str(), extended("Notes.ENC").c_str(), nullptr));
  std::string slashed = path("Notes.ENC");
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  struct Case {
    std::string second;
    bool same;
    const char* what;
  };
  const Case cases[] = {
      {path("Notes.ENC"), true, "the same name"},
      {path("notes.enc"), true, "a name differing only in case"},
      {slashed, true, "the name with forward slashes"},
      {path("linked.enc"), true, "a hard link"},
      {path("other.enc"), false, "another file with the same content"},
      {path("missing.enc"), false, "a missing file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs.sameFile(path("Notes.ENC"), c.second), c.same) << c.what;
  }
  EXPECT_FALSE(fs.sameFile(path("missing.enc"), path("missing.enc")));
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
    EXPECT_TRUE(fs.sameFile(path(name), path(name)));
  }
  EXPECT_FALSE(fs.sameFile(path("ārs.txt"), path("ars.txt")));
  EXPECT_FALSE(fs.sameFile(path("Ｒeport.enc"), path("Report.enc")));

  auto out = fs.openReplacement(path("ārs.enc"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(kContent));
  EXPECT_TRUE(out->commit());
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

    auto out = fs.openReplacement(path(name));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->write(kContent));
    EXPECT_TRUE(out->commit());
    EXPECT_EQ(contentOf(name), kContent);
    EXPECT_EQ(listing(name.substr(0, name.size() - file.size())), std::set<std::string>{file});
    OpenedInput input = fs.openInput(path(name));
    ASSERT_TRUE(input.handle);
    EXPECT_EQ(readAll(*input.handle), kContent);
    EXPECT_TRUE(fs.sameFile(path(name), path(name)));
  }
}

// Which units the naming rules count: a name that the ANSI code page holds
// exactly gives its ANSI bytes; any other name stays characters. The table
// depends on the code page, which the test's environment chooses (Wine takes
// it from the locale).
TEST(NameForms, ANameTheCodePageHoldsExactlyIsItsAnsiBytes) {
  struct Case {
    std::string name;
    std::optional<std::string> ansi;  // nothing: counted in code points
  };
  const std::vector<Case> westernCases = {
      {"report.txt", "report.txt"},
      {"café.txt", "caf\xe9.txt"},
      {"€.txt", "\x80.txt"},
      {"dir/sub\\ä.txt", "dir/sub\\\xe4.txt"},
      {"ārs.txt", std::nullopt},      // best fit: ars.txt
      {"Ｒeport.enc", std::nullopt},  // best fit: Report.enc
      {"a∕b.txt", std::nullopt},      // best fit: a/b.txt
      {"報告.txt", std::nullopt},
      {"😀.txt", std::nullopt},
      {"a\xed\xa0\x80.txt", std::nullopt},  // a lone surrogate
  };
  const std::vector<Case> japaneseCases = {
      {"report.txt", "report.txt"},
      {"報告.txt", "\x95\xf1\x8d\x90.txt"},
      {"メモ.日本", "\x83\x81\x83\x82.\x93\xfa\x96\x7b"},
      {"表.txt", "\x95\x5c.txt"},  // a second byte that is "\"
      {"Ｒeport.enc",
       "\x82\x71"
       "eport.enc"},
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
    if (c.ansi) {
      EXPECT_EQ(rules, (RuleName{*c.ansi, NameUnits::Bytes}));
    } else {
      EXPECT_EQ(rules, (RuleName{c.name, NameUnits::CodePoints}));
    }
    EXPECT_EQ(fs.systemName(rules), c.name);
  }
}

}  // namespace
}  // namespace flipenc
