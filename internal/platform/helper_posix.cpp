// POSIX stand-ins: no Windows folder, executable ELF files as console
// programs, and a SID made from the user id.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "internal/platform/helper.hpp"
#include "internal/platform/sys.hpp"

namespace vq::platform {

namespace sys {

base::Result<std::string> windowsFolder() { return std::string("C:\\Windows"); }

bool hostExecutable(std::string_view path, std::string_view head) {
  if (head.substr(0, 4) != std::string_view("\x7f" "ELF", 4)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

}  // namespace sys

// The form that Unix users take in Windows-style SID spaces.
base::Result<std::string> currentSID() { return "S-1-22-1-" + std::to_string(::getuid()); }

base::Result<std::string> OwnExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail("/proc/self/exe: " + ec.message());
  return p.string();
}

}  // namespace vq::platform
