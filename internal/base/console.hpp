// Console text: UTF-16 through WriteConsoleW on a Windows console, UTF-8 bytes
// when redirected (and always on POSIX).
#pragma once

#include <string_view>

namespace vq::base {

void WriteStdout(std::string_view utf8);
void WriteStderr(std::string_view utf8);
bool StdoutIsConsole();
bool StderrIsConsole();
// Windows: a console input buffer (the NUL device is none, although the C
// runtime calls it a terminal).
bool StdinIsConsole();

// Windows: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) and the UTF-8
// argument list. Call first thing in main. No-op on POSIX.
void HardenProcessStart();

}  // namespace vq::base

#include <string>
#include <vector>

namespace vq::base {
// The program's arguments as UTF-8 (Windows: from GetCommandLineW), argv[0] included.
std::vector<std::string> ProgramArgs(int argc, char** argv);
}  // namespace vq::base
