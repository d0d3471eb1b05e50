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

// Why a file was not opened, or an output not committed. The tool shows
// none of them; they tell a caller, and a test, what stood in the way.
enum class Refusal {
  None,            // opened, or committed
  UnusableName,    // the name can reach no file (empty, not a name of the platform)
  NoFolder,        // a folder on the way is missing or is not a folder
  UntrustedLink,   // a symbolic link that the trust rules do not follow, or that leads nowhere
  NotAFile,        // the name holds a folder, a device or a FIFO
  OpenInput,       // the name reaches an input that is open now
  NotWritable,     // the runner may not write the file (read-only, its permissions)
  LeftToOthers,    // the trust rules leave another user's file alone
  NotItsOwnName,   // the name reaches the file only as an alias (a short 8.3 name)
  InUse,           // another process holds the file and shares it with no one
  Changed,         // what the name reaches changed while it was looked at
  NoStagedFile,    // no staged file could be made in the folder
  Missing,         // nothing has the input's name
  NotReadable,     // the runner may not read the input
  PickedByOthers,  // an input that someone else could have written chose a name that holds a file
  WriteFailed,     // a write of the content failed: it is not whole
  NoMetadata,      // the replaced file's metadata could not be given to the content
  FlushFailed,     // the content did not reach the disk whole
  NotNamed,        // the content could not be given the output's name
  Finished,        // the output was committed or discarded already
};

// Who chose an output's name, which decides whether it may take the place
// of a file that is there.
enum class NameChosenBy {
  // The input's name (an encode): an existing file is replaced as the
  // platform's trust rules allow.
  InputName,
  // The input's content (a decode's header). Where someone other than the
  // runner could have written the input, it may not choose which of the
  // runner's files is replaced: the output then takes only a free name.
  InputContent,
};

class StagedOutput;

// A replacement, or why there is none.
struct OpenedReplacement {
  std::unique_ptr<StagedOutput> output;  // null when refused
  Refusal refusal = Refusal::None;

  // A refusal for why.
  static OpenedReplacement refused(Refusal why);
};

// An existing file open for reading, found by one walk of its typed name;
// closed when destroyed. It keeps the folder where the name's last part
// was found, so that its outputs land there whatever happens to the names
// of the folders on the way.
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

  // Starts a new content for leaf, a name (no folders) in the folder where
  // this input's name was found; staged there. No output, and the reason,
  // when leaf cannot be replaced: the folder is not writable, leaf exists
  // and is not a writable regular file, it reaches an input that is open,
  // or chosenBy forbids replacing what is there. A committed output carries
  // this input's mark of the web; one that creates leaf gets this input's
  // permissions, less the process's file-creation mask and never readable
  // by anyone the input does not let read it; one that replaces a file
  // takes over that file's owner, permissions and attributes where the
  // platform trusts the file to be the runner's, and is made as a new one
  // otherwise.
  virtual OpenedReplacement openReplacementBeside(const std::string& leaf,
                                                  NameChosenBy chosenBy) = 0;
};

// New content for a target name, staged beside it where no one sees it as
// the target. commit is the only way it takes the target's name; discard,
// or destroying it uncommitted, removes the staged content and leaves the
// target exactly as it was.
class StagedOutput {
 public:
  virtual ~StagedOutput() = default;
  StagedOutput() = default;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Appends all bytes to the staged content; false when any was not written.
  // After a failed write the output can no longer be committed.
  virtual bool write(std::span<const std::uint8_t> data) = 0;

  // Checks the target again, flushes the staged content to disk and gives
  // it the target's name, one named step after another. Refusal::None when
  // the target now holds the content; otherwise the step's reason (a write
  // that failed before is WriteFailed), and the staged content is removed
  // and the target stays as it was. Either way the output is finished:
  // later writes fail and later commits give Finished.
  virtual Refusal commit() = 0;

  // Removes the staged content; the target stays as it was. The output is
  // finished.
  virtual void discard() = 0;
};

inline OpenedReplacement OpenedReplacement::refused(Refusal why) {
  return {nullptr, why};
}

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

// An input, or why there is none.
struct OpenedInput {
  std::unique_ptr<InputFile> handle;  // null when the file could not be opened
  std::int64_t size = 0;              // the file's length when it was opened
  Inheritance inheritance;            // what its outputs take from it
  Refusal refusal = Refusal::None;    // why handle is null

  static OpenedInput refused(Refusal why) { return {nullptr, 0, {}, why}; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing regular file for reading, walking name once: every
  // later step (its outputs) works from what this walk found. Never creates,
  // changes or blocks on anything: a missing name, a folder, a FIFO or a
  // device gives a null handle and the reason.
  virtual OpenedInput openInput(const std::string& name) = 0;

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
