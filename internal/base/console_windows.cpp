/*
 * Writes UTF-8 text to the standard handles, as UTF-16 if the handle is a console and as unchanged
 * bytes otherwise, and prepares the process at start. The kind of handle is tested again on each
 * write, so no state is kept between calls. HardenProcessStart affects only DLL loads that come
 * after it, hence its place at the start of main.
 */
#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "internal/base/console.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"

namespace vq::base {

namespace {

bool IsConsole(HANDLE h) {
  // GetConsoleMode fails for files, pipes and NUL, so its success is the test for a console.
  DWORD mode = 0;
  return h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

void Write(DWORD which, std::string_view utf8) {
  HANDLE h = GetStdHandle(which);
  if (!h || h == INVALID_HANDLE_VALUE || utf8.empty()) return;
  if (IsConsole(h)) {
    std::wstring w = Widen(utf8);
    std::wstring_view rest(w);
    while (!rest.empty()) {
      DWORD n = 0;
      // If unit 8191 of a longer text is a high surrogate, chunk drops to 8191 and the pair goes
      // whole into the next write.
      size_t chunk = std::min<size_t>(rest.size(), 8192);
      // Never split a surrogate pair between two writes.
      if (chunk < rest.size() && rest[chunk - 1] >= 0xD800 && rest[chunk - 1] <= 0xDBFF) --chunk;
      // A write may take fewer units than offered, so only n are removed; stopping at zero keeps
      // the loop from spinning.
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(chunk), &n, nullptr) || n == 0) return;
      rest.remove_prefix(n);
    }
    return;
  }
  while (!utf8.empty()) {
    DWORD n = 0;
    // The cap makes the size fit a DWORD; longer text takes several rounds.
    if (!WriteFile(h, utf8.data(), static_cast<DWORD>(std::min<size_t>(utf8.size(), 1u << 30)), &n, nullptr) || n == 0) {
      return;
    }
    utf8.remove_prefix(n);
  }
}

}  // namespace

void WriteStdout(std::string_view utf8) { Write(STD_OUTPUT_HANDLE, utf8); }
void WriteStderr(std::string_view utf8) { Write(STD_ERROR_HANDLE, utf8); }
bool StdoutIsConsole() { return IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }
bool StderrIsConsole() { return IsConsole(GetStdHandle(STD_ERROR_HANDLE)); }
bool StdinIsConsole() { return IsConsole(GetStdHandle(STD_INPUT_HANDLE)); }

ConsoleModeOps StdoutConsoleMode() {
  // Both lambdas capture this one handle, so a mode is put back on the console it was read from.
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  ConsoleModeOps ops;
  ops.get = [h](uint32_t& mode) {
    DWORD m = 0;
    if (!h || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &m)) return false;
    mode = m;
    return true;
  };
  ops.set = [h](uint32_t mode) { return h && h != INVALID_HANDLE_VALUE && SetConsoleMode(h, mode) != 0; };
  return ops;
}

void HardenProcessStart() {
  // Later DLL loads (including the delay-loaded ones) come from the system
  // folder only, never from beside the program or the current folder.
  using SetDefaultFn = BOOL(WINAPI*)(DWORD);
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  // Looked up at run time because an import of a function missing from the system would keep the
  // program from starting.
  auto set_default = k32 ? reinterpret_cast<SetDefaultFn>(reinterpret_cast<void*>(
                               GetProcAddress(k32, "SetDefaultDllDirectories")))
                         : nullptr;
  if (set_default) set_default(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
}

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int n = 0;
  win::UniqueLocal<LPWSTR*> w(CommandLineToArgvW(GetCommandLineW(), &n));
  if (!w) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(Narrow(w.Get()[i]));
  return out;
}

}  // namespace vq::base
