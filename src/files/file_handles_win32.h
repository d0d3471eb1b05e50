// What the Windows file body asks of an open file handle, shared by its parts.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>

namespace flipenc {

// Where a name leads: one file, as long as it is not replaced.
struct FileId {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;

  bool operator==(const FileId&) const = default;
};

inline FileId fileId(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Fills info for a disk file that is not a folder; false for anything else
// (console, pipe, device), which could block or has no size.
bool diskFileInformation(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info);

// While set, the system removes the file when its last handle closes.
bool setDeleteOnClose(HANDLE handle, bool deleteFile);

// Reads until buffer is full or the file ends; the count, or -1 on an error.
std::int64_t readAll(HANDLE handle, std::span<std::uint8_t> buffer);

bool writeAll(HANDLE handle, std::span<const std::uint8_t> data);

}  // namespace flipenc
