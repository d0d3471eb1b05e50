/*
 * Reads a folder tree into a map from relative name to entry, compares two such maps as text, and
 * deletes a tree. Reading and deleting share one scheme: list a folder's names first, then stat,
 * open or unlink each one relative to the folder's descriptor and recurse, so no call is given a
 * path longer than a single name. The comparison escapes names and contents before printing them,
 * and large files are represented by a running digest instead of their bytes.
 */
#include "support/disk_state.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace flipenc::testing {
namespace {

std::string readAll(int fd) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.append(buffer, std::size_t(got));
  }
  return bytes;
}

std::string digestOf(int fd) {
  LargeFileDigest digest;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    digest.add({buffer.data(), std::size_t(got)});
  }
  return digest.text();
}

std::string aclOf(int fd) {
  // Anything but 1 means there are no entries beyond the permission bits, or that the query
  // failed; both give an empty string.
  if (acl_extended_fd(fd) != 1) return {};
  acl_t acl = acl_get_fd(fd);
  if (acl == nullptr) return "<unreadable>";
  // Numeric ids keep the text independent of the machine's accounts, so it can be compared with a
  // fixed string.
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string result = text != nullptr ? text : "<unreadable>";
  acl_free(text);
  acl_free(acl);
  return result;
}

std::string attributesOf(int fd) {
  std::vector<char> names(std::size_t(1) << 16);
  const ssize_t listed = flistxattr(fd, names.data(), names.size());
  std::vector<std::string> found;
  // The list is a run of NUL-terminated names, so each step skips one name and its NUL. A failed
  // listing gives -1 and the loop does not run.
  for (ssize_t at = 0; at < listed; at += ssize_t(std::strlen(names.data() + at)) + 1) {
    const std::string name = names.data() + at;
    if (!name.starts_with("user.") && name != "security.capability") continue;
    std::vector<char> value(std::size_t(1) << 16);
    const ssize_t size = fgetxattr(fd, name.c_str(), value.data(), value.size());
    found.push_back(name + "=" +
                    std::string(value.data(), std::size_t(std::max<ssize_t>(size, 0))));
  }
  // The listing order is up to the file system; sorting makes equal sets of attributes compare
  // equal.
  std::sort(found.begin(), found.end());
  std::string joined;
  for (const std::string& one : found) joined += (joined.empty() ? "" : ";") + one;
  return joined;
}

std::vector<std::string> namesIn(int folderFd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // stays open. The two share one read position, so a second listing through the same descriptor
  // would start where the first stopped.
  const int listFd = dup(folderFd);
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    close(listFd);
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

// Adds every entry below folderFd to state, with prefix ("" or "a/b/") in front of its name. An
// entry that cannot be opened is still recorded with its kind, mode and owner, but with empty
// content. One descriptor stays open per level of nesting.
void readInto(int folderFd, const std::string& prefix, DiskState& state) {
  for (const std::string& name : namesIn(folderFd)) {
    struct stat info;
    if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DiskEntry entry;
    // Keeps the set-user-ID, set-group-ID and sticky bits along with the nine access bits.
    entry.mode = info.st_mode & 07777;
    entry.owner = std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
    const std::string path = prefix + name;
    if (S_ISREG(info.st_mode)) {
      entry.kind = DiskEntry::Kind::File;
      const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        // A file of exactly kLargeFile bytes is still held whole; one byte more and it becomes a
        // digest.
        entry.content = std::size_t(info.st_size) > kLargeFile ? digestOf(fd) : readAll(fd);
        entry.acl = aclOf(fd);
        entry.attributes = attributesOf(fd);
        close(fd);
      }
    } else if (S_ISDIR(info.st_mode)) {
      entry.kind = DiskEntry::Kind::Folder;
      const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        readInto(fd, path + "/", state);
        close(fd);
      }
    } else if (S_ISLNK(info.st_mode)) {
      entry.kind = DiskEntry::Kind::Link;
      // The system reports mode bits for a link too; zero matches what linkEntry builds.
      entry.mode = 0;
      std::string target(std::size_t(info.st_size) + 1, '\0');
      const ssize_t length = readlinkat(folderFd, name.c_str(), target.data(), target.size());
      // readlinkat adds no NUL and returns the length: for "a.txt" the buffer is 6 bytes and 5 are
      // kept.
      target.resize(length < 0 ? 0 : std::size_t(length));
      entry.content = target;
    } else if (S_ISFIFO(info.st_mode)) {
      // Recorded without opening it: opening a FIFO for reading would block until a writer came.
      entry.kind = DiskEntry::Kind::Fifo;
    }
    state[path] = entry;
  }
}

const char* kindName(DiskEntry::Kind kind) {
  switch (kind) {
    case DiskEntry::Kind::File:
      return "file";
    case DiskEntry::Kind::Folder:
      return "folder";
    case DiskEntry::Kind::Link:
      return "link";
    case DiskEntry::Kind::Fifo:
      return "fifo";
    default:
      return "other";
  }
}

std::string describe(const DiskEntry& entry) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", entry.mode);
  // Cut before escaping, so no \xNN is split. The byte count below is that of the string held,
  // which for a large file is the digest's text; the file's own size stands inside that text.
  std::string content = entry.content.size() > 48
                            ? printableName(entry.content.substr(0, 48)) + "..."
                            : printableName(entry.content);
  std::string text = std::string(kindName(entry.kind)) + " " + mode + " [" + content + "] (" +
                     std::to_string(entry.content.size()) + " bytes)";
  if (!entry.acl.empty()) text += " acl " + entry.acl;
  if (!entry.attributes.empty()) text += " attributes " + printableName(entry.attributes);
  if (!entry.owner.empty()) text += " owner " + entry.owner;
  return text;
}

// A name for a message: a very long one keeps its start and its end.
std::string shownName(std::string_view name) {
  constexpr std::size_t kShown = 60;
  // Up to 120 bytes are shown whole; a name of 300 shows its first 60, "...(300 bytes)..." and its
  // last 60.
  if (name.size() <= 2 * kShown) return printableName(name);
  return printableName(name.substr(0, kShown)) + "...(" + std::to_string(name.size()) +
         " bytes)..." + printableName(name.substr(name.size() - kShown));
}

void removeInside(int folderFd) {
  for (const std::string& name : namesIn(folderFd)) {
    struct stat info;
    // Without following links, a link to a folder counts as a non-folder and is itself unlinked,
    // leaving its target alone.
    if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        removeInside(fd);
        close(fd);
      }
      // Works only on an empty folder, hence after the recursion. Failures are not reported here;
      // what remains also keeps the parent folders from being removed.
      unlinkat(folderFd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(folderFd, name.c_str(), 0);
    }
  }
}

// Whether actual is what expected asks for: its owner only where expected
// names one.
bool matches(const DiskEntry& expected, DiskEntry actual) {
  // actual is a copy, so clearing its owner leaves the caller's state as it was. The arguments are
  // not interchangeable.
  if (expected.owner.empty()) actual.owner.clear();
  return actual == expected;
}

}  // namespace

void LargeFileDigest::add(std::string_view bytes) {
  // The state carries over between calls, so the way the bytes are split does not change the
  // result. The cast keeps bytes from 0x80 up from being sign-extended into the upper digest bits.
  for (const char c : bytes) digest_ = (digest_ ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  size_ += bytes.size();
}

std::string LargeFileDigest::text() const {
  char text[64];
  std::snprintf(text, sizeof text, "<%llu bytes, digest %016llx>",
                static_cast<unsigned long long>(size_), static_cast<unsigned long long>(digest_));
  return text;
}

// The bytes are stored as given: for a file above kLargeFile, pass LargeFileDigest's text instead.
// The empty owner means that it is not compared.
DiskEntry fileEntry(std::string_view bytes, unsigned mode) {
  return {DiskEntry::Kind::File, mode, std::string(bytes), {}, {}, {}};
}

DiskEntry folderEntry(unsigned mode) {
  return {DiskEntry::Kind::Folder, mode, {}, {}, {}, {}};
}

DiskEntry linkEntry(std::string_view target) {
  return {DiskEntry::Kind::Link, 0, std::string(target), {}, {}, {}};
}

DiskEntry fifoEntry(unsigned mode) {
  return {DiskEntry::Kind::Fifo, mode, {}, {}, {}, {}};
}

DiskState readDiskState(const std::string& folder) {
  DiskState state;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened reads the same as an empty one.
  if (fd < 0) return state;
  readInto(fd, "", state);
  close(fd);
  return state;
}

std::string diskDifference(const DiskState& expected, const DiskState& actual) {
  std::string difference;
  // This pass finds missing and changed entries, the next one the extra names. With a and b
  // expected but b and c found, a is missing and c unexpected.
  for (const auto& [name, entry] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end()) {
      difference += "missing: " + shownName(name) + ": " + describe(entry) + "\n";
    } else if (!matches(entry, found->second)) {
      difference += "changed: " + shownName(name) + ": expected " + describe(entry) + ", found " +
                    describe(found->second) + "\n";
    }
  }
  for (const auto& [name, entry] : actual) {
    if (!expected.contains(name)) {
      difference += "unexpected: " + shownName(name) + ": " + describe(entry) + "\n";
    }
  }
  return difference;
}

std::string printableName(std::string_view name) {
  std::string text;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a name that really contains "\x0a" as text differs from
    // one with a newline.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  return text;
}

void removeTree(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  removeInside(fd);
  close(fd);
  // Last, since rmdir needs the folder emptied first.
  rmdir(folder.c_str());
}

}  // namespace flipenc::testing
