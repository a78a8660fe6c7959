// The command-line clients a user could run: candidates from PATH, npm
// shims and the default npm prefix, the managed copy and the desktop app's
// own agents, each proven by its version query, then the client fields of
// the Host (chosen client, first standalone one, first desktop one).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/records.hpp"

namespace vq::platform {

// Source words.
inline constexpr std::string_view kSourcePath = "path";
inline constexpr std::string_view kSourceNpm = "npm";
inline constexpr std::string_view kSourceNpmCustom = "npm-custom";
inline constexpr std::string_view kSourceManaged = "managed";
inline constexpr std::string_view kSourceDesktopBundled = "desktop-bundled";

inline constexpr auto kCliVersionTimeout = std::chrono::seconds(5);
// The first start of a large executable under a virus scan can take longer:
// a query that ran out of time is tried once more with this limit.
inline constexpr auto kCliVersionRetryTimeout = std::chrono::seconds(30);
inline constexpr size_t kShimLimit = 65536;
inline constexpr size_t kNpmFileLimit = 1048576;

struct cliCandidate {
  std::string path;
  std::string source;
};

struct measuredCandidate {
  cliCandidate candidate;
  std::string version;
  bool isCache = false;  // proven by a desktop-cache proof
};

using versionProbeFunc = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;

// The npm layouts of a prefix for the Host's architecture (arm64 rows first
// on arm64), four paths per row.
std::vector<std::string> npmLayouts(std::string_view prefix, std::string_view architecture);

// Fills CLI to UnverifiedCLISource and knownImages; fails only when the
// context ended.
base::Error discoverCLI(const base::Context& ctx, Host& host, std::string_view path_exe, std::string_view roaming,
                        const versionProbeFunc& probe, const std::vector<std::string>& shims);
struct cliVersionLimits {
  std::chrono::milliseconds first = kCliVersionTimeout;
  std::chrono::milliseconds again = kCliVersionRetryTimeout;
};
// The default limits. Only a test build lets its tests shorten them
// (VQ_TEST_CLI_VERSION_LIMITS="first_ms,again_ms"); a product build never
// reads the variable.
cliVersionLimits defaultCliVersionLimits();
// The client ran out of both limits: it exists, its version is unknown.
const base::Error& ErrCliUnanswered();

// "--version" through the discovery helper (5 s, then once more 30 s when
// the first run out of time); the version of the first "codex-cli <version>"
// line, else E_CLI_VERSION; ErrCliUnanswered after two time-outs.
base::Result<std::string> cliVersion(const base::Context& ctx, const std::string& path);
base::Result<std::string> cliVersionWith(const base::Context& ctx, const std::string& path,
                                         const cliVersionLimits& limits);
// The version in a version query's output, or nullopt.
std::optional<std::string> parseCliVersion(std::string_view output);
// The npm prefix a codex.cmd / codex.ps1 shim belongs to, when the shim and
// the package it names check out.
std::optional<std::string> npmPrefixFromCommand(std::string_view shim);
// The whole file when it is safe, regular and at most `limit` bytes.
std::optional<std::string> readDiscoveryText(std::string_view path, size_t limit);
// Inside the desktop cache or the folder of the Desktop's executable.
bool desktopManagedCLI(std::string_view path, const Host& host);
// After a failed package query without fallback records: E_DESKTOP_DISCOVERY
// unless a complete standalone client was found (then only recorded).
base::Error acceptStandaloneAfterPackageFailure(const base::Context& ctx, Host& host, const base::Error& query_error);

}  // namespace vq::platform
