#include "transcoder/file_metadata_posix.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#if defined(FLIPENC_HAVE_LIBACL)
#include <acl/libacl.h>
#include <sys/acl.h>
#endif
#if defined(__linux__) && !defined(FLIPENC_PORTABLE_POSIX)
#include <sys/xattr.h>
#define FLIPENC_LINUX_XATTRS 1
#endif

namespace flipenc {
namespace {

constexpr mode_t kGroupBits = S_IRWXG;

#if defined(FLIPENC_HAVE_LIBACL) || defined(FLIPENC_LINUX_XATTRS)
// The old file is read through its name under /proc: its descriptor opens
// nothing (O_PATH), so that reading it breaks no other process's lease.
struct SourceName {
  explicit SourceName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};
#endif

#if defined(FLIPENC_HAVE_LIBACL)
// Frees an ACL when dropped.
struct AclDelete {
  void operator()(void* acl) const { acl_free(acl); }
};
using OwnedAcl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDelete>;

// The rwx bits of the ACL entry with tag, or none when it has none.
mode_t entryBits(acl_t acl, acl_tag_t tag) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t found;
    acl_permset_t permissions;
    if (acl_get_tag_type(entry, &found) != 0 || found != tag) continue;
    if (acl_get_permset(entry, &permissions) != 0) return 0;
    return mode_t((acl_get_perm(permissions, ACL_READ) == 1 ? 4 : 0) |
                  (acl_get_perm(permissions, ACL_WRITE) == 1 ? 2 : 0) |
                  (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? 1 : 0));
  }
  return 0;
}

// With an ACL beyond the bits, the group bits show its mask, not the
// owning group's rights: the bits alone would give the group the mask.
// Sets mode to bits no wider than any right the ACL gives, then the ACL.
void carryOverAcl(const SourceName& from, int to, mode_t mode) {
  const int extended = acl_extended_file(from.text);
  // Where it cannot be told whether the old file has an ACL, its group bits
  // may be the mask of one: they are not given.
  if (extended == -1 && errno != ENOTSUP) {
    ::fchmod(to, mode & ~kGroupBits);
    return;
  }
  if (extended != 1) {
    ::fchmod(to, mode);
    // The new file may have taken a default ACL of its folder: make it plain.
    if (acl_extended_fd(to) == 1) {
      const OwnedAcl plain(acl_from_mode(mode));
      if (!plain || acl_set_fd(to, plain.get()) != 0) ::fchmod(to, mode & ~kGroupBits);
    }
    return;
  }
  const OwnedAcl acl(acl_get_file(from.text, ACL_TYPE_ACCESS));
  // The owning group's effective rights; none when the ACL cannot be read.
  const mode_t group =
      acl ? entryBits(acl.get(), ACL_GROUP_OBJ) & entryBits(acl.get(), ACL_MASK) : 0;
  ::fchmod(to, (mode & ~kGroupBits) | (group << 3));
  if (acl) acl_set_fd(to, acl.get());
}
#endif

#if defined(FLIPENC_LINUX_XATTRS)
// The ACLs travel with carryOverAcl, which knows their meaning.
bool isAclAttribute(const char* name) {
  return std::strcmp(name, "system.posix_acl_access") == 0 ||
         std::strcmp(name, "system.posix_acl_default") == 0;
}

// A buffer for a listing or a value; empty when no memory can be had.
std::unique_ptr<char[]> buffer(ssize_t size) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[std::size_t(size > 0 ? size : 1)]);
}

// File capabilities are never given to new content: whoever wrote it may
// not be whoever gave the old file its capabilities.
bool isCapabilityAttribute(const char* name) {
  return std::strcmp(name, "security.capability") == 0;
}

// Copies every attribute it may; one that cannot be read or written is left out.
void carryOverAttributes(const SourceName& from, int to) {
  const ssize_t listSize = ::listxattr(from.text, nullptr, 0);
  if (listSize <= 0) return;
  const auto names = buffer(listSize);
  if (!names) return;
  const ssize_t listed = ::listxattr(from.text, names.get(), std::size_t(listSize));
  for (ssize_t at = 0; at < listed; at += ssize_t(std::strlen(names.get() + at)) + 1) {
    const char* name = names.get() + at;
    if (isAclAttribute(name) || isCapabilityAttribute(name)) continue;
    const ssize_t size = ::getxattr(from.text, name, nullptr, 0);
    if (size < 0) continue;
    const auto value = buffer(size);
    if (!value) continue;
    const ssize_t got = ::getxattr(from.text, name, value.get(), std::size_t(size));
    if (got >= 0) ::fsetxattr(to, name, value.get(), std::size_t(got), 0);
  }
}
#endif

}  // namespace

void carryOverMetadata(int from, const struct stat& fromInfo, int to) {
  // The owner and the group each on its own: a user who cannot give the
  // file its owner (not root) may still give it its group.
  [[maybe_unused]] const int ownerGiven = ::fchown(to, fromInfo.st_uid, static_cast<gid_t>(-1));
  [[maybe_unused]] const int groupGiven = ::fchown(to, static_cast<uid_t>(-1), fromInfo.st_gid);
  // Set-user-ID and set-group-ID bits are never given to new content.
  const mode_t mode = fromInfo.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
#if defined(FLIPENC_HAVE_LIBACL) || defined(FLIPENC_LINUX_XATTRS)
  const SourceName source(from);
#else
  (void)from;
#endif
#if defined(FLIPENC_HAVE_LIBACL)
  carryOverAcl(source, to, mode);
#else
  ::fchmod(to, mode);
#endif
#if defined(FLIPENC_LINUX_XATTRS)
  carryOverAttributes(source, to);
#endif
}

}  // namespace flipenc
