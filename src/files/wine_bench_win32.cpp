#include "files/wine_bench_win32.h"

#include <optional>
#include <string>

namespace flipenc {

namespace {

std::wstring toWide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

}  // namespace

bool openedAsItself(HANDLE handle, const OpenFolder& folder, std::u16string_view name) {
  return isEntryOf(handle, folder, name);
}

bool isOwnMark(HANDLE mark, HANDLE file, const OpenFolder& folder, std::u16string_view name,
               std::u16string_view streamSuffix) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!diskFileInformation(mark, info) || info.nNumberOfLinks != 1 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION fileInfo;
  if (file && GetFileInformationByHandle(file, &fileInfo) && fileId(fileInfo) == fileId(info)) {
    return true;  // a stream of the file
  }
  // The mark's own path: the file's, or for an entry without a file, the
  // folder's and the entry name.
  std::optional<std::wstring> own;
  if (file) {
    own = finalPathOf(file);
  } else if ((own = folder.finalPath())) {
    if (!own->ends_with(L'\\')) *own += L'\\';
    *own += toWide(name);
  }
  const std::optional<std::wstring> final = finalPathOf(mark);
  return own && final && equalIgnoringCase(*final, *own + toWide(streamSuffix));
}

bool isStill(HANDLE handle, FileId id) {
  BY_HANDLE_FILE_INFORMATION info;
  return diskFileInformation(handle, info) && info.nNumberOfLinks == 1 && fileId(info) == id;
}

}  // namespace flipenc
