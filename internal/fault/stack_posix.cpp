// Best-effort call stack on POSIX: symbol names where the dynamic symbol
// table has them, else the module and offset. No source lines (no debug-info
// reader); the file is the module's base name.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/fault/fault.hpp"

namespace vq::fault {
namespace {

std::string baseName(const char* path) {
  if (!path) return "?";
  std::string s(path);
  size_t slash = s.find_last_of('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

std::string Stack() {
  constexpr int kMaxFrames = 24;
  void* frames[kMaxFrames + 1];
  int n = backtrace(frames, kMaxFrames + 1);
  std::string out;
  // Frame 0 is Stack itself; the caller comes next.
  for (int i = 1; i < n; ++i) {
    Dl_info info{};
    std::string function;
    std::string file = "?";
    if (dladdr(frames[i], &info) != 0) {
      file = baseName(info.dli_fname);
      if (info.dli_sname) {
        int status = 0;
        char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        function = (status == 0 && d) ? d : info.dli_sname;
        std::free(d);
      } else {
        char buf[64];
        auto off = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
        std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(off));
        function = file + buf;
      }
    } else {
      char buf[64];
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i])));
      function = buf;
    }
    out += function;
    out += "\n  ";
    out += file;
    out += ":0\n";
  }
  return Scrub(out, kStackLimit);
}

}  // namespace vq::fault
