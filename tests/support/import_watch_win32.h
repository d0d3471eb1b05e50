// Watches the paths that the code in this executable hands to the Windows
// functions that name files (CreateFileW, DeleteFileW, MoveFileExW, and
// SetFileInformationByHandle for a rename), at the
// point where they cross into the system: the executable's import table
// entries for them are pointed at recorders that note each path and call
// the system's function.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace flipenc::testing {

struct SystemPathCall {
  std::string function;
  std::wstring path;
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

inline void note(const char* function, LPCWSTR path) {
  if (g_calls != nullptr) g_calls->push_back({function, path != nullptr ? path : L""});
}

inline decltype(&CreateFileW) g_createFile = nullptr;
inline decltype(&DeleteFileW) g_deleteFile = nullptr;
inline decltype(&MoveFileExW) g_moveFile = nullptr;
inline decltype(&SetFileInformationByHandle) g_setFileInformation = nullptr;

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
    note("SetFileInformationByHandle", name.c_str());
  }
  return g_setFileInformation(file, kind, info, size);
}

}  // namespace import_watch

// While it lives, every call of the four functions from this executable
// adds its paths to calls. One at a time.
class SystemPathWatch {
 public:
  explicit SystemPathWatch(std::vector<SystemPathCall>& calls) {
    using namespace import_watch;
    g_calls = &calls;
    for (Hook& hook : hooks_) {
      hook.entry = importEntry("kernel32.dll", hook.function);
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
    const char* function;
    void* replacement;
    void** original;
    void** entry = nullptr;
  };
  Hook hooks_[4] = {
      {"CreateFileW", reinterpret_cast<void*>(&import_watch::createFile),
       reinterpret_cast<void**>(&import_watch::g_createFile)},
      {"DeleteFileW", reinterpret_cast<void*>(&import_watch::deleteFile),
       reinterpret_cast<void**>(&import_watch::g_deleteFile)},
      {"MoveFileExW", reinterpret_cast<void*>(&import_watch::moveFile),
       reinterpret_cast<void**>(&import_watch::g_moveFile)},
      {"SetFileInformationByHandle", reinterpret_cast<void*>(&import_watch::setFileInformation),
       reinterpret_cast<void**>(&import_watch::g_setFileInformation)},
  };
};

}  // namespace flipenc::testing
