// What a folder holds, read back exactly: every entry's name (as bytes, at
// any depth, also past PATH_MAX), kind, owner, permission bits, access ACL,
// user extended attributes, file capabilities and content. The
// end-to-end tests compare it whole, so a file left over, a file missing or
// one byte changed all show.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace flipenc::testing {

struct DiskEntry {
  enum class Kind { File, Folder, Link, Fifo, Other };
  Kind kind = Kind::Other;
  unsigned mode = 0;    // permission bits; 0 for links
  std::string content;  // a file's bytes (a digest when large), a link's target
  // A file's access ACL beyond its permission bits, as
  // "user::rw-,user:65534:rw-,group::r--,mask::rw-,other::r--"; empty when none.
  std::string acl;
  // A file's extended attributes of the user namespace and its file
  // capabilities (security.capability), "name=value" sorted by name and
  // joined by ";".
  std::string attributes;
  // The owner and group, "uid:gid". Left empty in an expected entry, it is
  // not compared.
  std::string owner;

  bool operator==(const DiskEntry&) const = default;
};

// Relative names ("a/b.txt") to entries; the folder itself is not listed.
using DiskState = std::map<std::string, DiskEntry>;

// Files larger than this are held as their size and a digest.
inline constexpr std::size_t kLargeFile = std::size_t{1} << 20;

// The content that a large file gets in a DiskState, computed from its bytes
// fed in pieces, for files too large to build in memory.
class LargeFileDigest {
 public:
  void add(std::string_view bytes);
  std::string text() const;

 private:
  std::uint64_t digest_ = 14695981039346656037ULL;  // 64-bit FNV-1a
  std::uint64_t size_ = 0;
};

DiskEntry fileEntry(std::string_view bytes, unsigned mode = 0644);
DiskEntry folderEntry(unsigned mode = 0755);
DiskEntry linkEntry(std::string_view target);
DiskEntry fifoEntry(unsigned mode = 0644);

// Reads folder without following any link inside it.
DiskState readDiskState(const std::string& folder);

// The entries in which two states differ, one per line, names escaped; empty
// when they are equal.
std::string diskDifference(const DiskState& expected, const DiskState& actual);

// A name with its non-printable bytes as \xNN, for messages.
std::string printableName(std::string_view name);

// Removes folder and everything in it, however deep.
void removeTree(const std::string& folder);

}  // namespace flipenc::testing
