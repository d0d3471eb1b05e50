// The narrow interface between the transcoder and the platform's files.
// Each platform has one implementation (file_system_posix.cpp,
// file_system_win32.cpp); the tests have a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "transcoder/names.h"

namespace flipenc {

// An open file. Destroying a handle that was not closed behaves as close(false).
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Reads up to buffer.size() bytes at the current position, filling the
  // buffer unless the file ends first. Returns the count read (0 at the end),
  // or a negative value on a read error.
  virtual std::int64_t read(std::span<std::uint8_t> buffer) = 0;

  // Writes all bytes at the current position; false when any was not written.
  virtual bool write(std::span<const std::uint8_t> data) = 0;

  // Ends the handle and says whether everything it did succeeded. A handle
  // from openReplacement moves its staged content onto the target name only
  // when keep is true and the content was flushed and closed without error;
  // otherwise the staged content is removed and the target stays exactly as
  // it was. A handle from openInput ignores keep.
  virtual bool close(bool keep) = 0;
};

// Who may read and write a file, as far as a new file takes it from another:
// the POSIX permission bits. Windows has no use for them.
using Permissions = std::uint32_t;
inline constexpr Permissions kNewFilePermissions = 0666;

struct OpenedInput {
  std::unique_ptr<FileHandle> handle;  // null when the file could not be opened
  std::int64_t size = 0;               // the file's length when it was opened
  Permissions permissions = kNewFilePermissions;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing regular file for reading. Never creates, changes or
  // blocks on anything: a missing name, a folder, a FIFO or a device gives a
  // null handle.
  virtual OpenedInput openInput(const std::string& name) = 0;

  // Starts a new content for name, staged beside it, that replaces name only
  // when the handle is closed with keep. Null when name cannot be replaced:
  // its folder is missing or not writable, or name exists and is not a
  // writable regular file. A new file gets forNewFile, less what the
  // process's file-creation mask takes away (as cp gives its copies); an
  // existing one's owner, permissions and attributes carry over to the new.
  virtual std::unique_ptr<FileHandle> openReplacement(
      const std::string& name, Permissions forNewFile = kNewFilePermissions) = 0;

  // Whether both names reach one existing file (hard or symbolic links,
  // names that differ only in case where the file system ignores case).
  virtual bool sameFile(const std::string& first, const std::string& second) = 0;

  // The name as the naming rules take it. Names are bytes by default; a
  // platform whose names are characters says which units the rules count.
  virtual RuleName ruleName(const std::string& name) { return {name, NameUnits::Bytes}; }

  // A name that the naming rules made, back in the form this file system
  // opens. systemName(ruleName(n)) is n.
  virtual std::string systemName(const RuleName& name) { return name.text; }
};

// The platform's file system.
FileSystem& systemFileSystem();

}  // namespace flipenc
