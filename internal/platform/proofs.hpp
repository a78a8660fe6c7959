// Proofs that a copy of the desktop app's command-line agent in its local
// cache is the agent inside the installed package: both are console
// executables with one SHA-256 digest, and both are still the very files
// that were hashed. Also the path helpers of discovery (canonical form,
// inside test, cache locations, the package's resource agents).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/pe.hpp"
#include "internal/platform/records.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::platform {

// "E_DESKTOP_CACHE_FILE: ..." and "E_DESKTOP_CACHE_LIMIT: ...", one shared
// value each (compare with base::Is).
const base::Error& errDesktopCacheFile();
const base::Error& errDesktopCacheLimit();

struct desktopAgentFingerprint {
  std::string path;           // canonical
  safeio::sys::Stat info;     // as read when it was hashed
  std::array<uint8_t, 32> digest{};

  // The path is still safe and names the same unchanged file.
  bool current() const;
};

struct desktopCacheProof {
  desktopAgentFingerprint reference;  // the agent inside the package
  desktopAgentFingerprint candidate;  // the cache copy
  bool current() const { return reference.current() && candidate.current(); }
  std::function<bool()> currentFunc() const;
};

struct desktopAgentLimits {
  int64_t entries = 0;     // directory entries read from one cache folder
  int64_t candidates = 0;  // cache candidates
  int64_t fileBytes = 0;   // bytes of one hashed file
  int64_t totalBytes = 0;  // bytes hashed by one scan
  std::chrono::nanoseconds time{0};
};
desktopAgentLimits desktopCacheDefaults();

using longPathFunc = std::function<base::Result<std::string>(const std::string&)>;
// The cleaned long form of an existing, safe, absolute path that names the
// same file as the path itself. E_DESKTOP_CACHE_FILE.
base::Result<std::string> canonicalDiscoveryPath(std::string_view path);
base::Result<std::string> canonicalDiscoveryPathWith(std::string_view path, const longPathFunc& resolve);
// GetLongPathNameW (POSIX has no short names: the cleaned path).
base::Result<std::string> longWindowsPath(const std::string& path);

// path is folder or lies below it.
bool insidePath(std::string_view folder, std::string_view path);
// Inside <LocalAppData>\OpenAI\Codex\bin or the package's virtual one.
bool desktopCachePath(std::string_view path, const Host& host);
// <LocalAppData>\Packages\<family>\LocalCache\Local for a verified Desktop
// with a valid AUMID, else "".
std::string desktopVirtualLocal(const Host& host);
// resources\codex.exe, resources\codex\codex.exe, resources\bin\codex.exe
// beside an absolute Desktop executable.
std::vector<std::string> desktopResourceAgents(const std::optional<Desktop>& desktop);

bool sameDesktopFile(const std::optional<safeio::sys::Stat>& a, const std::optional<safeio::sys::Stat>& b);
// Positional reads of exactly n bytes inside the file.
base::Error desktopConsoleHeader(const base::Context& ctx, const ReadAtFunc& read, uint64_t size);
base::Result<std::array<uint8_t, 32>> hashDesktopReader(const base::Context& ctx, const ReadAtFunc& read,
                                                        uint64_t size, int64_t* budget);
// Fingerprints one agent; `budget` is shared by the caller's calls and
// lowered by each hashed file.
base::Result<desktopAgentFingerprint> fingerprintDesktopAgent(const base::Context& ctx, std::string_view path,
                                                              const desktopAgentLimits& limits, int64_t* budget);
// The proven copies of the cache bin folder of `host`, the preferred path
// first.
base::Result<std::vector<desktopCacheProof>> discoverDesktopCache(const base::Context& ctx, std::string_view preferred,
                                                                  const desktopAgentLimits& limits, const Host& host);
base::Error auditDesktopCache(const base::Context& ctx, const std::vector<desktopCacheProof>& proofs,
                              const std::function<bool(const desktopCacheProof&)>& check);

}  // namespace vq::platform
