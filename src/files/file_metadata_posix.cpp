#include "files/file_metadata_posix.h"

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

// Calls visit(tag, permissions) for each entry of acl whose tag and
// rights can be read.
template <typename Visit>
void forEachEntry(acl_t acl, Visit visit) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permissions;
    if (acl_get_tag_type(entry, &tag) == 0 && acl_get_permset(entry, &permissions) == 0) {
      visit(tag, permissions);
    }
  }
}

// The rwx bits of the ACL entry with tag, or none when it has none.
mode_t entryBits(acl_t acl, acl_tag_t tag) {
  mode_t bits = 0;
  forEachEntry(acl, [&](acl_tag_t found, acl_permset_t permissions) {
    if (found != tag) return;
    bits = mode_t((acl_get_perm(permissions, ACL_READ) == 1 ? 4 : 0) |
                  (acl_get_perm(permissions, ACL_WRITE) == 1 ? 2 : 0) |
                  (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? 1 : 0));
  });
  return bits;
}

// Gives the tag's entries no rights.
void clearEntries(acl_t acl, acl_tag_t tag) {
  forEachEntry(acl, [&](acl_tag_t found, acl_permset_t permissions) {
    if (found == tag) acl_clear_perms(permissions);
  });
}

// Sets the access ACL of the staged file to in one step (the ACL carries
// the permission bits with it), so that no moment in between gives more
// than the end: a chmod first would raise the mask of an ACL the file took
// from its folder. Where the ACL cannot be set, the bits of mode, without
// the group's unless the file surely has no ACL whose mask they would be.
void setAccess(int to, acl_t acl, mode_t mode) {
  if (acl && acl_set_fd(to, acl) == 0) return;
  const int extended = acl_extended_fd(to);
  const bool plain = extended == 0 || (extended == -1 && (errno == ENOTSUP || errno == EOPNOTSUPP));
  ::fchmod(to, plain ? mode : mode & ~kGroupBits);
}

// With an ACL beyond the bits, the group bits show its mask, not the
// owning group's rights: the bits alone would give the group the mask.
// Where the owning group could not be kept, its rights are not given to
// the group the new file has.
void copyAclOnto(const SourceName& from, int to, mode_t mode, bool groupKept) {
  if (!groupKept) mode &= ~kGroupBits;
  const int extended = acl_extended_file(from.text);
  OwnedAcl acl;
  if (extended == 1) {
    acl.reset(acl_get_file(from.text, ACL_TYPE_ACCESS));
    // Should the ACL not take, the group bits give the owning group's
    // effective rights, not the mask.
    const mode_t group =
        acl ? entryBits(acl.get(), ACL_GROUP_OBJ) & entryBits(acl.get(), ACL_MASK) : 0;
    mode = (mode & ~kGroupBits) | (groupKept ? group << 3 : 0);
  } else if (extended == 0 || errno == ENOTSUP || errno == EOPNOTSUPP) {
    acl.reset(acl_from_mode(mode));
  }
  // Where it cannot be told whether the old file has an ACL, or it cannot
  // be read, its group bits may be the mask of one: they are not given.
  if (!acl) {
    ::fchmod(to, mode & ~kGroupBits);
    return;
  }
  if (!groupKept) clearEntries(acl.get(), ACL_GROUP_OBJ);
  setAccess(to, acl.get(), mode);
}

// The access ACL that a file made in the folder with mode takes from the
// folder's default ACL, as the kernel makes it: the owner's, the mask's
// (or without one, the owning group's) and the others' rights cut to
// mode's. None when the folder has no default ACL.
OwnedAcl inheritedAcl(const SourceName& folder, mode_t mode) {
  OwnedAcl acl(acl_get_file(folder.text, ACL_TYPE_DEFAULT));
  if (!acl || acl_entries(acl.get()) <= 0) return nullptr;
  bool hasMask = false;
  forEachEntry(acl.get(), [&](acl_tag_t tag, acl_permset_t) { hasMask |= tag == ACL_MASK; });
  forEachEntry(acl.get(), [&](acl_tag_t tag, acl_permset_t permissions) {
    int shift = -1;
    if (tag == ACL_USER_OBJ) shift = 6;
    if (tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !hasMask)) shift = 3;
    if (tag == ACL_OTHER) shift = 0;
    if (shift < 0) return;
    const mode_t allowed = (mode >> shift) & 7;
    if ((allowed & 4) == 0) acl_delete_perm(permissions, ACL_READ);
    if ((allowed & 2) == 0) acl_delete_perm(permissions, ACL_WRITE);
    if ((allowed & 1) == 0) acl_delete_perm(permissions, ACL_EXECUTE);
  });
  return acl;
}
#endif

#if defined(FLIPENC_LINUX_XATTRS)
// The ACLs travel with copyAclOnto, which knows their meaning.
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
void copyAttributesOnto(const SourceName& from, int to) {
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

void copyMetadataOnto(int from, const struct stat& fromInfo, int to) {
  // The owner and the group each on its own: a user who cannot give the
  // file its owner (not root) may still give it its group.
  [[maybe_unused]] const int ownerGiven = ::fchown(to, fromInfo.st_uid, static_cast<gid_t>(-1));
  const bool groupKept = ::fchown(to, static_cast<uid_t>(-1), fromInfo.st_gid) == 0;
  // Set-user-ID and set-group-ID bits are never given to new content.
  const mode_t mode = fromInfo.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
#if defined(FLIPENC_HAVE_LIBACL) || defined(FLIPENC_LINUX_XATTRS)
  const SourceName source(from);
#else
  (void)from;
#endif
#if defined(FLIPENC_HAVE_LIBACL)
  copyAclOnto(source, to, mode, groupKept);
#else
  ::fchmod(to, groupKept ? mode : mode & ~kGroupBits);
#endif
#if defined(FLIPENC_LINUX_XATTRS)
  copyAttributesOnto(source, to);
#endif
}

void giveNewFileAccess(int folder, int to, mode_t mode) {
  mode &= 0777;
#if defined(FLIPENC_HAVE_LIBACL)
  if (const OwnedAcl acl = inheritedAcl(SourceName(folder), mode)) {
    setAccess(to, acl.get(), mode);
    return;
  }
#else
  (void)folder;
#endif
  // The process has one thread here: the mask is back before anything
  // else creates a file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(to, mode & ~mask);
}

}  // namespace flipenc
