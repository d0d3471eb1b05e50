// A folder opened once, by its path, and everything after done in it by the
// name of one entry: the system resolves that one name in that very folder,
// whatever another user does meanwhile to the path that led there (a folder
// on it renamed, swapped or replaced by a junction).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "files/owned_handle_win32.h"
#include "files/windows_names.h"

namespace flipenc {

class OpenFolder {
 public:
  // The folder at path, followed if it is a link or a junction (the rules
  // for links apply to a file's own name), open for what the tool asks of a
  // folder: its security descriptor and the entries in it. Nothing when
  // there is no such folder.
  static std::optional<OpenFolder> open(const ExtendedPath& path);

  HANDLE handle() const { return handle_.get(); }

  // A second handle to the same folder, for what outlives this one; nothing
  // when the system gives none.
  std::optional<OpenFolder> duplicate() const;

  // The entry name in this folder (NtCreateFile relative to the handle):
  // access, share and disposition as CreateFileW takes them (OPEN_EXISTING,
  // CREATE_NEW), options the system's FILE_* create options; the handle is
  // synchronous. A security descriptor for a file it creates. On failure
  // the last error is the Win32 error for what the system answered.
  OwnedHandle openEntry(std::u16string_view name, ACCESS_MASK access, ULONG share,
                        DWORD disposition, ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL,
                        PSECURITY_DESCRIPTOR security = nullptr) const;

  // Gives the open file the name name in this folder, replacing a file
  // there only when replace is set. The file is moved through its handle,
  // never by its old name.
  bool moveInto(HANDLE file, std::u16string_view name, bool replace) const;

  // The folder's full path as the system gives it for the handle, links and
  // junctions resolved and every short name long; nothing where the system
  // gives none.
  std::optional<std::wstring> finalPath() const;

 private:
  explicit OpenFolder(OwnedHandle handle) : handle_(std::move(handle)) {}

  OwnedHandle handle_;
};

// The full path that the system gives for the file open as handle, links
// resolved; nothing when it gives none.
std::optional<std::wstring> finalPathOf(HANDLE handle);

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b);

// Whether the file open as handle is reached by exactly the entry name in
// folder: its final path is the folder's final path and that name (in any
// case), not the path of a link's target nor the long name for a short one.
bool isEntryOf(HANDLE handle, const OpenFolder& folder, std::u16string_view name);

}  // namespace flipenc
