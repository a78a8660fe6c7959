// Best-effort call stack on Windows: module base name and offset of each
// return address (no symbol reader is loaded).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "internal/base/encoding.hpp"
#include "internal/fault/fault.hpp"

namespace vq::fault {
namespace {

std::string moduleName(HMODULE m) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(m, buf, MAX_PATH);
  // On a path too long for the buffer the call returns the buffer size, so n >= MAX_PATH means a
  // cut-off path, whose last part could be a wrong name.
  if (n == 0 || n >= MAX_PATH) return "?";
  std::wstring w(buf, n);
  size_t slash = w.find_last_of(L"\\/");
  if (slash != std::wstring::npos) w = w.substr(slash + 1);
  return base::Narrow(w);
}

}  // namespace

std::string Stack() {
  constexpr ULONG kMaxFrames = 24;
  void* frames[kMaxFrames];
  // Skip Stack itself.
  USHORT n = RtlCaptureStackBackTrace(1, kMaxFrames, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE m = nullptr;
    std::string file = "?";
    char buf[64];
    // The first flag makes the call read the pointer as an address instead of a name; the second
    // leaves the module's reference count alone, so no release is needed.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &m) &&
        m) {
      file = moduleName(m);
      // A module handle is its load address, so the difference stays the same wherever the module
      // is loaded: 0x7ff612341a2b in a module at 0x7ff612340000 gives +0x1a2b.
      auto off = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(m);
      std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(off));
      out += file + buf;
    } else {
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i])));
      out += buf;
    }
    out += "\n  ";
    out += file;
    out += ":0\n";
  }
  return Scrub(out, kStackLimit);
}

}  // namespace vq::fault
