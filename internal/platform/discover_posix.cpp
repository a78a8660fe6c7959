// POSIX has no Windows to discover: the version step fails, so Discover
// ends with E_PLATFORM (sandbox runs fill their Host themselves).
#include "internal/base/process.hpp"
#include "internal/platform/discover.hpp"
#include "internal/platform/sys.hpp"

namespace vq::platform {

std::string nativeArchitecture() {
#if defined(__x86_64__)
  return architectureOf(0x8664);
#elif defined(__aarch64__)
  return architectureOf(0xAA64);
#else
  return architectureOf(0);
#endif
}

base::Result<std::vector<std::string>> environmentConflicts() { return conflictNames(base::CurrentEnvironment()); }

namespace sys {

base::Result<windowsVersion> windowsVersionInfo() { return base::Fail("not Windows"); }

base::Result<uint32_t> sessionOf(uint32_t) { return currentSession(); }

base::Result<std::string> knownFolderPath(knownFolder) { return base::Fail("no known folders"); }

}  // namespace sys

}  // namespace vq::platform
