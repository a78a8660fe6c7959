// Discover: the one discovery record of a run. Which Windows, the user and
// session of this process, the profile folders, conflicting variables,
// whether the process runs below Codex, the desktop package, the
// command-line clients and the managed daemons. The steps run over a table
// of system operations, so that tests can script a Windows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/cli.hpp"
#include "internal/platform/desktop.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/records.hpp"

namespace vq::platform {

struct windowsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t productType = 0;  // 1 workstation, 2 domain controller, 3 server
};

enum class knownFolder { Profile, LocalAppData, RoamingAppData, Programs };

// What Discover asks of the system.
struct discoverOps {
  std::function<base::Result<windowsVersion>()> version;
  std::function<std::string()> architecture;
  std::function<uint32_t()> pid;
  std::function<base::Result<uint32_t>(uint32_t pid)> session;
  std::function<base::Result<std::string>()> sid;
  std::function<base::Result<std::string>(knownFolder)> folder;
  std::function<base::Result<std::vector<std::string>>()> conflicts;
  SnapshotFunc snapshot;
  std::function<base::Result<std::vector<packageRecord>>(const base::Context&)> packages;
  std::function<std::vector<packageRecord>()> repository;
  std::function<std::vector<packageRecord>(const std::vector<processInfo>&)> running;
  // The PATH match of a file name ("" when none).
  std::function<std::string(std::string_view name)> search;
  versionProbeFunc probe;
  std::function<std::optional<std::string>(std::string_view name)> getenv;
};

// This system's operations (POSIX: the version fails, so Discover gives
// E_PLATFORM; sandbox runs do not discover).
discoverOps systemDiscoverOps();

namespace sys {
// The parts of systemDiscoverOps that each backend gives.
base::Result<windowsVersion> windowsVersionInfo();
base::Result<uint32_t> sessionOf(uint32_t pid);
base::Result<std::string> knownFolderPath(knownFolder which);
}  // namespace sys

// The 19 steps; the whole working record is written to `out` on every way out.
base::Error discoverWith(const base::Context& ctx, Host& out, const discoverOps& ops);
base::Error Discover(const base::Context& ctx, Host& out);

// "386", "amd64", "arm64" or "unknown" for the native machine.
std::string nativeArchitecture();
// The architecture word of a native machine value.
std::string architectureOf(uint16_t machine);
// CODEX_API_KEY / CODEX_ACCESS_TOKEN among the process environment and the
// value names of the user and machine Environment keys. E_ENV_READ.
base::Result<std::vector<std::string>> environmentConflicts();
// The sorted conflicting names among NAME=value texts (names compared upper-cased).
std::vector<std::string> conflictNames(const std::vector<std::string>& entries);
// PATH entries only (absolute ones, in order): never the current or the
// program's folder.
std::string searchPathFor(std::string_view name, std::string_view path_value);

}  // namespace vq::platform
