// The process entry on Windows: the wide command line, so that every name
// arrives exactly as typed or dropped (the byte command line turns a
// character that the ANSI code page lacks into a look-alike or "?").
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/tool_main.h"
#include "files/windows_names.h"

// The C start-up of mingw-w64 reads this variable before wmain: nonzero asks it
// to expand wildcards in the command line into the names of matching files,
// so "flipenc *.txt" gets the first matching name as its argument 1.
extern "C" {
int _dowildcard = -1;
}

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    const std::wstring_view argument(argv[i]);
    arguments.push_back(flipenc::wtf8FromUtf16(std::u16string(argument.begin(), argument.end())));
  }
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  runTool(argc, pointers.data());
}
