// Console text: UTF-16 through WriteConsoleW on a Windows console, UTF-8 bytes
// when redirected (and always on POSIX).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace vq::base {

void WriteStdout(std::string_view utf8);
void WriteStderr(std::string_view utf8);
bool StdoutIsConsole();
bool StderrIsConsole();
// Windows: a console input buffer (the NUL device is none, although the C
// runtime calls it a terminal).
bool StdinIsConsole();

// The mode of an output console as the escape switch reads and sets it; tests
// put a console that refuses virtual-terminal processing in its place.
struct ConsoleModeOps {
  std::function<bool(uint32_t& mode)> get;  // false: no console
  std::function<bool(uint32_t mode)> set;
};
// Standard output's console (POSIX: none, so escapes are never switched on).
ConsoleModeOps StdoutConsoleMode();

inline constexpr uint32_t kProcessedOutput = 0x1;
inline constexpr uint32_t kVirtualTerminalProcessing = 0x4;

// Virtual-terminal processing on one console for one screen. The classic
// console prints escape sequences as text unless this mode is on, and older
// ones refuse it, so a screen writes escapes only while On(); otherwise it is
// drawn without them. On() only when the mode read back holds the flag. The
// old mode comes back on Restore or destruction.
class VirtualTerminal {
 public:
  explicit VirtualTerminal(ConsoleModeOps ops);
  ~VirtualTerminal() { Restore(); }
  VirtualTerminal(const VirtualTerminal&) = delete;
  VirtualTerminal& operator=(const VirtualTerminal&) = delete;
  bool On() const { return on_; }
  void Restore();

 private:
  ConsoleModeOps ops_;
  uint32_t saved_ = 0;
  bool switched_ = false;
  bool on_ = false;
};

// Windows: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) and the UTF-8
// argument list. POSIX: SIGXFSZ ignored, so that a write past the file size
// limit fails instead of killing the program. Call first thing in main.
void HardenProcessStart();

}  // namespace vq::base

#include <string>
#include <vector>

namespace vq::base {
// The program's arguments as UTF-8 (Windows: from GetCommandLineW), argv[0] included.
std::vector<std::string> ProgramArgs(int argc, char** argv);
}  // namespace vq::base
