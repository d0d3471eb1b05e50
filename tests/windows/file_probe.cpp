// What the end-to-end tests need to ask Windows about a file and cannot ask
// from Linux: file_probe COMMAND PATH [VALUE]. Names and output are UTF-8.
//   short PATH           the short (8.3) name of the file's last component
//   attributes PATH      its attributes, in hexadecimal
//   dacl PATH            its DACL in SDDL
//   set-dacl PATH SDDL   gives it the DACL of SDDL ("D:...")
// Exits 0 with the answer on standard output, 1 when the system refused.
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(length > 0 ? length : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), length, nullptr,
                      nullptr);
  return out;
}

int answer(const std::wstring& text) {
  const std::string out = utf8(text) + "\n";
  DWORD put = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), DWORD(out.size()), &put, nullptr);
  return 0;
}

int shortName(const wchar_t* path) {
  wchar_t found[32768];
  const DWORD length = GetShortPathNameW(path, found, 32768);
  if (length == 0 || length >= 32768) return 1;
  const std::wstring whole(found, length);
  return answer(whole.substr(whole.find_last_of(L'\\') + 1));
}

int attributes(const wchar_t* path) {
  const DWORD value = GetFileAttributesW(path);
  if (value == INVALID_FILE_ATTRIBUTES) return 1;
  wchar_t text[16];
  swprintf(text, 16, L"%lx", value);
  return answer(text);
}

int dacl(const wchar_t* path) {
  char descriptor[65536];
  DWORD needed = 0;
  wchar_t* sddl = nullptr;
  if (!GetFileSecurityW(path, DACL_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed) ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
    return 1;
  }
  const int status = answer(sddl);
  LocalFree(sddl);
  return status;
}

int setDacl(const wchar_t* path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return 1;
  }
  const bool set = SetFileSecurityW(path, DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  return set ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring command = argv[1];
  if (command == L"short") return shortName(argv[2]);
  if (command == L"attributes") return attributes(argv[2]);
  if (command == L"dacl") return dacl(argv[2]);
  if (command == L"set-dacl" && argc > 3) return setDacl(argv[2], argv[3]);
  return 2;
}
