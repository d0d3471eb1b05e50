// The Windows file system on real files in a scratch folder: what opens as an
// input, how a replacement lands or vanishes, and which names reach one file.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "transcoder/file_system.h"

namespace flipenc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A death test's child process runs the fixture again; this names the
// parent's scratch folder to it.
constexpr const char* kScratchVariable = "FLIPENC_TEST_SCRATCH";

class Win32FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char inherited[MAX_PATH];
    if (GetEnvironmentVariableA(kScratchVariable, inherited, MAX_PATH) > 0) {
      dir_ = inherited;
      return;
    }
    owner_ = true;
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    char unique[64];
    std::snprintf(unique, sizeof unique, "flipenc-fs-%lx-%lx", GetCurrentProcessId(),
                  GetTickCount());
    dir_ = std::string(temp) + unique + "\\";
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
  }

  void TearDown() override {
    if (owner_) removeTree(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + name; }

  void makeFile(const std::string& name, const Bytes& content) const {
    HANDLE h = CreateFileA(path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, content.data(), DWORD(content.size()), &put, nullptr));
    CloseHandle(h);
  }

  // The file's bytes; a missing file fails the test.
  Bytes contentOf(const std::string& name) const {
    Bytes content;
    HANDLE h = CreateFileA(path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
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

  // Every name in the scratch folder, so a test sees a staged file left over.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(path("*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = entry.cFileName;
      if (name != "." && name != "..") names.insert(name);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return names;
  }

  static void removeTree(const std::string& folder) {
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((folder + "*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        const std::string full = folder + name;
        SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          removeTree(full + "\\");
        } else {
          DeleteFileA(full.c_str());
        }
      } while (FindNextFileA(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryA(folder.c_str());
  }

  static Bytes readAll(FileHandle& handle) {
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
  EXPECT_TRUE(input.handle->close(false));
  EXPECT_EQ(contentOf("report.txt"), kContent);
}

TEST_F(Win32FileSystemTest, ForwardSlashesOpenTheBackslashPath) {
  ASSERT_TRUE(CreateDirectoryA(path("sub").c_str(), nullptr));
  makeFile("sub\\report.txt", kContent);
  std::string slashed = path("sub/report.txt");
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  OpenedInput input = fs.openInput(slashed);
  ASSERT_TRUE(input.handle) << slashed;
  EXPECT_EQ(readAll(*input.handle), kContent);
}

TEST_F(Win32FileSystemTest, WhatIsNotAnExistingDiskFileGivesNoInputAndIsNotCreated) {
  ASSERT_TRUE(CreateDirectoryA(path("folder").c_str(), nullptr));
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

TEST_F(Win32FileSystemTest, AKeptReplacementCreatesTheTargetAndLeavesNothingElse) {
  auto out = fs.openReplacement(path("report.enc"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(kContent));
  EXPECT_TRUE(out->close(true));
  EXPECT_EQ(contentOf("report.enc"), kContent);
  EXPECT_EQ(listing(), std::set<std::string>{"report.enc"});
}

TEST_F(Win32FileSystemTest, ALongerExistingTargetIsReplacedWholeKeepingItsAttributes) {
  makeFile("report.enc", Bytes(5000, 0x55));
  ASSERT_TRUE(SetFileAttributesA(path("report.enc").c_str(), FILE_ATTRIBUTE_HIDDEN));
  auto out = fs.openReplacement(path("report.enc"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(kContent));
  EXPECT_TRUE(out->close(true));
  EXPECT_EQ(contentOf("report.enc"), kContent);
  EXPECT_EQ(listing(), std::set<std::string>{"report.enc"});
  EXPECT_TRUE(GetFileAttributesA(path("report.enc").c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(Win32FileSystemTest, ADroppedReplacementLeavesTheFolderAsItWas) {
  makeFile("old.enc", kContent);
  struct Case {
    const char* target;
    const char* how;
  };
  const Case cases[] = {
      {"new.enc", "closed without keep"},
      {"old.enc", "closed without keep"},
      {"new.enc", "destroyed unclosed"},
      {"old.enc", "destroyed unclosed"},
  };
  for (const Case& c : cases) {
    auto out = fs.openReplacement(path(c.target));
    if (!out) {
      ADD_FAILURE() << c.target << ", " << c.how << ": no replacement opened";
      continue;
    }
    EXPECT_TRUE(out->write(Bytes(100, 0xaa)));
    if (std::string(c.how) == "closed without keep") {
      EXPECT_FALSE(out->close(false));
    }
    out.reset();
    EXPECT_EQ(listing(), std::set<std::string>{"old.enc"}) << c.target << ", " << c.how;
    EXPECT_EQ(contentOf("old.enc"), kContent) << c.target << ", " << c.how;
  }
}

TEST_F(Win32FileSystemTest, AMoveThatFailsLeavesTheTargetAsItWasAndNoStagedFile) {
  makeFile("report.enc", kContent);
  // Another program holds the target open without letting it be renamed
  // over: the staged content cannot take its place.
  HANDLE holder =
      CreateFileA(path("report.enc").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto out = fs.openReplacement(path("report.enc"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->write(Bytes(100, 0xaa)));
  EXPECT_FALSE(out->close(true));
  CloseHandle(holder);
  EXPECT_EQ(contentOf("report.enc"), kContent);
  EXPECT_EQ(listing(), std::set<std::string>{"report.enc"});
}

TEST_F(Win32FileSystemTest, ATargetThatCannotBeReplacedGivesNoHandleAndNoFile) {
  makeFile("locked.enc", kContent);
  ASSERT_TRUE(SetFileAttributesA(path("locked.enc").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateDirectoryA(path("folder.enc").c_str(), nullptr));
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
  ASSERT_TRUE(SetEnvironmentVariableA(kScratchVariable, dir_.c_str()));
  EXPECT_EXIT(
      {
        auto out = fs.openReplacement(path("report.enc"));
        if (!out || !out->write(kContent)) ExitProcess(2);
        TerminateProcess(GetCurrentProcess(), 7);
      },
      ::testing::ExitedWithCode(7), "");
  SetEnvironmentVariableA(kScratchVariable, nullptr);
  const std::set<std::string> left = listing();
  EXPECT_TRUE(left.empty()) << *left.begin();
}

TEST_F(Win32FileSystemTest, NamesOfOneFileAreTheSameFile) {
  makeFile("Notes.ENC", kContent);
  makeFile("other.enc", kContent);
  ASSERT_TRUE(CreateHardLinkA(path("linked.enc").c_str(), path("Notes.ENC").c_str(), nullptr));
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

}  // namespace
}  // namespace flipenc
