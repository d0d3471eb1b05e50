// Watches the paths that the code in this executable hands to the Windows
// functions that name files (CreateFileW, DeleteFileW, MoveFileExW, and
// SetFileInformationByHandle for a rename; ntdll's NtCreateFile and
// NtSetInformationFile for a rename, which name an entry of an open
// folder), at the point where they cross into the system: the executable's
// import table entries for them are pointed at recorders that note each
// path and call the system's function. RenameHold runs a test's action at
// the moment just before a rename.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace flipenc::testing {

struct SystemPathCall {
  std::string function;
  std::wstring path;
  // The path names an entry of this open folder; null for a full path.
  HANDLE folder = nullptr;
};

namespace import_watch {

inline std::vector<SystemPathCall>* g_calls = nullptr;

// The import table entry of function from dll in this executable; null when
// it does not import it by name.
inline void** importEntry(const char* dll, const char* function) {
  auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       module->Name != 0; ++module) {
    if (_stricmp(reinterpret_cast<const char*>(base + module->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
    auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
        return reinterpret_cast<void**>(&addresses->u1.Function);
      }
    }
  }
  return nullptr;
}

// Points the entry at replacement; returns what it held.
inline void* swapEntry(void** entry, void* replacement) {
  DWORD protection = 0;
  VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &protection);
  void* previous = *entry;
  *entry = replacement;
  VirtualProtect(entry, sizeof *entry, protection, &protection);
  return previous;
}

inline void note(const char* function, LPCWSTR path, HANDLE folder = nullptr) {
  if (g_calls != nullptr) g_calls->push_back({function, path != nullptr ? path : L"", folder});
}

// Run just before every rename while a RenameHold lives; not again for a
// rename that it asks for itself.
inline std::function<void()>* g_beforeRename = nullptr;

inline void beforeRename() {
  if (std::function<void()>* action = std::exchange(g_beforeRename, nullptr)) {
    (*action)();
    g_beforeRename = action;
  }
}

inline decltype(&CreateFileW) g_createFile = nullptr;
inline decltype(&DeleteFileW) g_deleteFile = nullptr;
inline decltype(&MoveFileExW) g_moveFile = nullptr;
inline decltype(&SetFileInformationByHandle) g_setFileInformation = nullptr;
inline decltype(&NtCreateFile) g_ntCreateFile = nullptr;
inline decltype(&NtSetInformationFile) g_ntSetInformationFile = nullptr;

inline std::wstring counted(const UNICODE_STRING* name) {
  return name != nullptr ? std::wstring(name->Buffer, name->Length / sizeof(wchar_t))
                         : std::wstring();
}

inline NTSTATUS NTAPI ntCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object,
                                   PIO_STATUS_BLOCK io, PLARGE_INTEGER size, ULONG attributes,
                                   ULONG share, ULONG disposition, ULONG options, PVOID ea,
                                   ULONG eaLength) {
  note("NtCreateFile", counted(object->ObjectName).c_str(), object->RootDirectory);
  return g_ntCreateFile(handle, access, object, io, size, attributes, share, disposition, options,
                        ea, eaLength);
}

// The system's rename record, as FILE_RENAME_INFO begins too.
struct RenameRecord {
  BOOLEAN replaceIfExists;
  HANDLE rootDirectory;
  ULONG fileNameLength;
  WCHAR fileName[1];
};

inline NTSTATUS NTAPI ntSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io, PVOID info, ULONG size,
                                           FILE_INFORMATION_CLASS kind) {
  if (kind == FileRenameInformation && info != nullptr) {
    const auto* rename = static_cast<const RenameRecord*>(info);
    const std::wstring name(rename->fileName, rename->fileNameLength / sizeof(wchar_t));
    note("NtSetInformationFile", name.c_str(), rename->rootDirectory);
    beforeRename();
  }
  return g_ntSetInformationFile(file, io, info, size, kind);
}

inline HANDLE WINAPI createFile(LPCWSTR path, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE templateFile) {
  note("CreateFileW", path);
  return g_createFile(path, access, share, security, disposition, flags, templateFile);
}

inline BOOL WINAPI deleteFile(LPCWSTR path) {
  note("DeleteFileW", path);
  return g_deleteFile(path);
}

inline BOOL WINAPI moveFile(LPCWSTR from, LPCWSTR to, DWORD flags) {
  note("MoveFileExW", from);
  note("MoveFileExW", to);
  return g_moveFile(from, to, flags);
}

// Only a rename names a file: the new name, which need not end in a zero.
inline BOOL WINAPI setFileInformation(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                      DWORD size) {
  if (kind == FileRenameInfo && info != nullptr) {
    const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
    const std::wstring name(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
    note("SetFileInformationByHandle", name.c_str(), rename->RootDirectory);
    beforeRename();
  }
  return g_setFileInformation(file, kind, info, size);
}

}  // namespace import_watch

// While it lives, every call of the six functions from this executable
// adds its paths to calls. One at a time.
class SystemPathWatch {
 public:
  explicit SystemPathWatch(std::vector<SystemPathCall>& calls) {
    using namespace import_watch;
    g_calls = &calls;
    for (Hook& hook : hooks_) {
      hook.entry = importEntry(hook.dll, hook.function);
      if (hook.entry == nullptr) {
        // Without its entry a call would go unseen: say so as a call that
        // names no path, which fails the test's check.
        note(hook.function, nullptr);
        continue;
      }
      *hook.original = swapEntry(hook.entry, hook.replacement);
    }
  }
  ~SystemPathWatch() {
    for (Hook& hook : hooks_) {
      if (hook.entry != nullptr) import_watch::swapEntry(hook.entry, *hook.original);
    }
    import_watch::g_calls = nullptr;
  }
  SystemPathWatch(const SystemPathWatch&) = delete;
  SystemPathWatch& operator=(const SystemPathWatch&) = delete;

 private:
  struct Hook {
    const char* dll;
    const char* function;
    void* replacement;
    void** original;
    void** entry = nullptr;
  };
  Hook hooks_[6] = {
      {"kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&import_watch::createFile),
       reinterpret_cast<void**>(&import_watch::g_createFile)},
      {"kernel32.dll", "DeleteFileW", reinterpret_cast<void*>(&import_watch::deleteFile),
       reinterpret_cast<void**>(&import_watch::g_deleteFile)},
      {"kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&import_watch::moveFile),
       reinterpret_cast<void**>(&import_watch::g_moveFile)},
      {"kernel32.dll", "SetFileInformationByHandle",
       reinterpret_cast<void*>(&import_watch::setFileInformation),
       reinterpret_cast<void**>(&import_watch::g_setFileInformation)},
      {"ntdll.dll", "NtCreateFile", reinterpret_cast<void*>(&import_watch::ntCreateFile),
       reinterpret_cast<void**>(&import_watch::g_ntCreateFile)},
      {"ntdll.dll", "NtSetInformationFile",
       reinterpret_cast<void*>(&import_watch::ntSetInformationFile),
       reinterpret_cast<void**>(&import_watch::g_ntSetInformationFile)},
  };
};

// While it lives, action runs just before every rename that this
// executable asks of the system, with the watch's paths noted as well: the
// test acts at the very moment between the tool's last look and its rename.
class RenameHold {
 public:
  explicit RenameHold(std::function<void()> action) : action_(std::move(action)), watch_(calls_) {
    import_watch::g_beforeRename = &action_;
  }
  ~RenameHold() { import_watch::g_beforeRename = nullptr; }
  RenameHold(const RenameHold&) = delete;
  RenameHold& operator=(const RenameHold&) = delete;

  // How many renames the action was run before.
  std::size_t renames() const {
    std::size_t count = 0;
    for (const SystemPathCall& call : calls_) {
      count +=
          call.function == "NtSetInformationFile" || call.function == "SetFileInformationByHandle";
    }
    return count;
  }

 private:
  std::function<void()> action_;
  std::vector<SystemPathCall> calls_;
  SystemPathWatch watch_;
};

}  // namespace flipenc::testing
