// The narrow interface between the transcoder and the platform's files.
// Each platform has one implementation (file_system_posix.cpp,
// file_system_win32.cpp); the tests have a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "transcode/names.h"

namespace flipenc {

// An existing file open for reading; closed when destroyed.
class InputFile {
 public:
  virtual ~InputFile() = default;
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to buffer.size() bytes at the current position, filling the
  // buffer unless the file ends first. Returns the count read (0 at the end),
  // or a negative value on a read error.
  virtual std::int64_t read(std::span<std::uint8_t> buffer) = 0;
};

// New content for a target name, staged beside it where no one sees it as
// the target. commit is the only way it takes the target's name; an output
// destroyed uncommitted is discarded: the staged content is removed and the
// target stays exactly as it was.
class StagedOutput {
 public:
  virtual ~StagedOutput() = default;
  StagedOutput() = default;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Appends all bytes to the staged content; false when any was not written.
  // After a failed write the output can no longer be committed.
  virtual bool write(std::span<const std::uint8_t> data) = 0;

  // Flushes the staged content to disk, closes it and moves it onto the
  // target. True when the target now holds it. False when a write failed
  // before or any of these steps fails: the staged content is then removed
  // and the target stays as it was. Either way the output is finished: later
  // writes and commits fail.
  virtual bool commit() = 0;
};

// Who may read and write a file, as far as a new file takes it from another:
// the POSIX permission bits. Windows has no use for them.
using Permissions = std::uint32_t;
inline constexpr Permissions kNewFilePermissions = 0666;

// What an opened input hands on to the outputs made from it. Each platform
// fills what it has and ignores the rest.
struct Inheritance {
  // POSIX: a new output gets these bits, less the file-creation mask.
  Permissions permissions = kNewFilePermissions;
  // Windows: the mark of the web, the bytes of the input's Zone.Identifier
  // stream, which tells that the file came from elsewhere; nothing for an
  // input without one.
  std::optional<std::string> webMark;

  bool operator==(const Inheritance&) const = default;
};

struct OpenedInput {
  std::unique_ptr<InputFile> handle;  // null when the file could not be opened
  std::int64_t size = 0;              // the file's length when it was opened
  Inheritance inheritance;
};

// Why no replacement was opened. The tool shows none of them; they tell a
// caller, and a test, what stood in the way.
enum class Refusal {
  None,           // the replacement was opened
  UnusableName,   // the name can reach no file (empty, not a name of the platform)
  NoFolder,       // a folder on the way is missing or is not a folder
  UntrustedLink,  // a symbolic link that the trust rules do not follow, or that leads nowhere
  NotAFile,       // the name holds a folder, a device or a FIFO
  OpenInput,      // the name reaches an input that is open now
  NotWritable,    // the runner may not write the file (read-only, its permissions)
  LeftToOthers,   // the trust rules leave another user's file alone
  NotItsOwnName,  // the name reaches the file only as an alias (a short 8.3 name)
  InUse,          // another process holds the file and shares it with no one
  Changed,        // what the name reaches changed while it was looked at
  NoStagedFile,   // no staged file could be made in the folder
};

// A replacement, or why there is none.
struct OpenedReplacement {
  std::unique_ptr<StagedOutput> output;  // null when refused
  Refusal refusal = Refusal::None;

  // A refusal for why.
  static OpenedReplacement refused(Refusal why) { return {nullptr, why}; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing regular file for reading. Never creates, changes or
  // blocks on anything: a missing name, a folder, a FIFO or a device gives a
  // null handle.
  virtual OpenedInput openInput(const std::string& name) = 0;

  // Starts a new content for name, staged in name's folder. No output, and
  // the reason, when name cannot be replaced: its folder is missing or not
  // writable, or name exists and is not a writable regular file. A committed output carries
  // from's mark of the web; one that creates name gets from's permissions,
  // less what the process's file-creation mask takes away (as cp gives its
  // copies); one that replaces a file takes over that file's owner,
  // permissions and attributes where the platform trusts the file to be the
  // runner's, and is made as a new one otherwise.
  virtual OpenedReplacement openReplacement(const std::string& name,
                                            const Inheritance& from = {}) = 0;

  // Whether both names reach one existing file (hard or symbolic links,
  // names that differ only in case where the file system ignores case).
  virtual bool sameFile(const std::string& first, const std::string& second) = 0;

  // What the naming rules take of name, asked once per run: its own name
  // and the units they count in it, its folder, and what the system calls
  // the names made of it. By default its bytes, after the last "/"; a
  // platform whose names are characters, or that has other separators, says
  // so here.
  virtual RuleName ruleName(const std::string& name) { return byteRuleName(name, "/"); }
};

// The platform's file system.
FileSystem& systemFileSystem();

}  // namespace flipenc
