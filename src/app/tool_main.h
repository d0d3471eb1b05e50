// The tool's whole run on an argument vector of byte strings; it ends the
// process with status 0. On Windows the arguments are the wide command line
// in WTF-8 (windows_startup.cpp), elsewhere main's own.
#pragma once

[[noreturn]] void runTool(int argc, const char* const* argv);
