#include "files/folder_win32.h"

#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace flipenc {

namespace {

std::wstring toWide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

constexpr ULONG kOpen = 1;              // FILE_OPEN
constexpr ULONG kCreate = 2;            // FILE_CREATE
constexpr ULONG kSynchronousIo = 0x20;  // FILE_SYNCHRONOUS_IO_NONALERT

// The entry name as the system's functions count it: bytes, at most 65534.
bool asCountedName(std::u16string_view name, UNICODE_STRING& counted) {
  if (name.empty() || name.size() > 32767) return false;
  counted.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(name.data()));
  counted.Length = USHORT(name.size() * sizeof(wchar_t));
  counted.MaximumLength = counted.Length;
  return true;
}

bool succeeded(NTSTATUS status) {
  if (status >= 0) return true;
  SetLastError(RtlNtStatusToDosError(status));
  return false;
}

}  // namespace

std::optional<OpenFolder> OpenFolder::open(const ExtendedPath& path) {
  OwnedHandle handle(CreateFileW(toWide(path.text()).c_str(),
                                 READ_CONTROL | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!handle || !GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::nullopt;
  }
  return OpenFolder(std::move(handle));
}

std::optional<OpenFolder> OpenFolder::duplicate() const {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle_.get(), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return std::nullopt;
  }
  return OpenFolder(OwnedHandle(copy));
}

OwnedHandle OpenFolder::openEntry(std::u16string_view name, ACCESS_MASK access, ULONG share,
                                  DWORD disposition, ULONG options, ULONG attributes,
                                  PSECURITY_DESCRIPTOR security) const {
  UNICODE_STRING counted;
  if (!asCountedName(name, counted)) {
    SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  OBJECT_ATTRIBUTES object{};
  object.Length = sizeof object;
  object.RootDirectory = handle_.get();
  object.ObjectName = &counted;
  object.Attributes = OBJ_CASE_INSENSITIVE;
  object.SecurityDescriptor = security;
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  const NTSTATUS status = NtCreateFile(
      &opened, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share,
      disposition == CREATE_NEW ? kCreate : kOpen, options | kSynchronousIo, nullptr, 0);
  if (!succeeded(status)) return {};
  return OwnedHandle(opened);
}

bool OpenFolder::moveInto(HANDLE file, std::u16string_view name, bool replace) const {
  // The system's rename record: the flag, the folder the name is in, the
  // name's length in bytes and the name, which the caller sizes; the words
  // keep it aligned.
  struct RenameInformation {
    BOOLEAN replaceIfExists;
    HANDLE rootDirectory;
    ULONG fileNameLength;
    WCHAR fileName[1];
  };
  const std::size_t nameBytes = name.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> buffer(
      (offsetof(RenameInformation, fileName) + nameBytes + sizeof(wchar_t) + 7) / 8);
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->replaceIfExists = replace ? TRUE : FALSE;
  info->rootDirectory = handle_.get();
  info->fileNameLength = ULONG(nameBytes);
  std::memcpy(info->fileName, name.data(), nameBytes);
  IO_STATUS_BLOCK io{};
  return succeeded(NtSetInformationFile(
      file, &io, info, ULONG(buffer.size() * sizeof(std::uint64_t)), FileRenameInformation));
}

std::optional<std::wstring> OpenFolder::finalPath() const {
  return finalPathOf(handle_.get());
}

std::optional<std::wstring> finalPathOf(HANDLE handle) {
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return std::nullopt;
    if (length < final.size()) {
      final.resize(length);
      return final;
    }
    final.resize(length);
  }
}

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

bool isEntryOf(HANDLE handle, const OpenFolder& folder, std::u16string_view name) {
  const std::optional<std::wstring> file = finalPathOf(handle);
  std::optional<std::wstring> expected = folder.finalPath();
  if (!file || !expected) return false;
  if (!expected->ends_with(L'\\')) *expected += L'\\';
  *expected += toWide(name);
  return equalIgnoringCase(*file, *expected);
}

}  // namespace flipenc
