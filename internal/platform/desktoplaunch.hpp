// Opening the desktop app at the end of an install: an ordered list of launch
// methods, each followed by a watch for a visible window of the real desktop
// executable of the discovered user and session that stays for 3 s. A
// packaged app may hand over to another instance, flash and close, or change
// under the launch, so every attempt is reported and only a proved, stable
// window counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/desktop.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/launch_reports.hpp"
#include "internal/platform/records.hpp"

namespace vq::platform {

inline constexpr std::string_view kMethodDirect = "direct";
inline constexpr std::string_view kMethodStoreAlias = "store-alias";
inline constexpr std::string_view kAttemptRediscovery = "rediscovery";
inline constexpr std::string_view kRequestedModeCodex = "codex";

inline constexpr std::string_view kCodeDesktopStart = "E_DESKTOP_START";
inline constexpr std::string_view kCodeDesktopNotObserved = "E_DESKTOP_NOT_OBSERVED";
inline constexpr std::string_view kCodeDesktopUnstable = "E_DESKTOP_UNSTABLE";
inline constexpr std::string_view kCodeDesktopRediscovery = "E_DESKTOP_REDISCOVERY";

inline constexpr std::string_view kStoreAliasName = "chatgpt-desktop.exe";
inline constexpr uint32_t kReparsePointAttribute = 0x400;
inline constexpr uint32_t kAppExecLinkTag = 0x8000001B;
inline constexpr uint32_t kDirectFlags = 0x600;      // new process group, Unicode environment
inline constexpr uint32_t kStoreAliasFlags = 0x604;  // the same, suspended
inline constexpr uint32_t kAliasRefusedExitCode = 1;

inline constexpr auto kRediscoveryPause = std::chrono::milliseconds(300);
inline constexpr auto kObserveLimit = std::chrono::seconds(13);
inline constexpr auto kObservePoll = std::chrono::milliseconds(200);
inline constexpr auto kStableTime = std::chrono::seconds(3);

// ---- the launch environment ----

// The E_LAUNCH_ENV checks of OPENAI_API_KEY and OPENAI_BASE_URL (each exactly
// once, not empty) and of the conflicting Codex credentials.
base::Error validateDesktopEnvironment(const std::vector<std::string>& environment);
// The checked entries sorted stably by their upper-cased text, each ended by
// one NUL, one more NUL at the end, in UTF-16.
base::Result<std::u16string> desktopEnvironmentBlock(const std::vector<std::string>& environment);
// That block of any entries (an empty list gives two NULs); nullopt for an
// empty entry, one with a NUL or one without "=".
std::optional<std::u16string> windowsEnvironmentBlock(const std::vector<std::string>& entries);

// ---- the operations of one launch ----

// The outcome of one start: the started process id, or the error with the
// Windows code it carries (0 when none).
struct desktopStart {
  uint32_t pid = 0;
  uint32_t code = 0;
  base::Error error;
};
// What the watch after a start saw.
struct desktopObservation {
  uint32_t pid = 0;
  bool window = false;
  bool stable = false;
};

using RediscoverFunc = std::function<base::Error(const base::Context&, Host&)>;
using StartFunc = std::function<desktopStart(const base::Context&, const std::vector<std::string>& environment,
                                             std::string_view method, const Host&)>;
using ObserveFunc = std::function<desktopObservation(const base::Context&, uint32_t started, const Host&)>;
// Waits the duration; the context's error when it ends first.
using PauseFunc = std::function<base::Error(const base::Context&, std::chrono::milliseconds)>;

// The whole launch over the four operations; the report is written on every
// way out (its attempts list exists from the start).
base::Error launchDesktopWith(const base::Context& ctx, const std::vector<std::string>& environment,
                              const RediscoverFunc& rediscover, const StartFunc& start, const ObserveFunc& observe,
                              const PauseFunc& pause, const Host& host, DesktopLaunchReport& report);
// The Host's scope first (a refusal leaves the attempts null), then the
// launch with the real operations.
base::Error LaunchDesktopMeasured(const base::Context& ctx, const std::vector<std::string>& environment,
                                  const Host& host, DesktopLaunchReport& report);

base::Error launchPause(const base::Context& ctx, std::chrono::milliseconds duration);

// "direct" and "store-alias" create the process here; the registered methods
// run the activation child.
desktopStart startDesktopMethod(const base::Context& ctx, const std::vector<std::string>& environment,
                                std::string_view method, const Host& host);

// A created desktop process with both of its handles.
struct desktopProcess {
  ProcessHandle process{};
  void* thread = nullptr;  // Windows only
  uint32_t pid = 0;
  uint32_t tid = 0;
};
void closeDesktopProcess(const desktopProcess& p);
// The desktop executable (or its store alias, suspended, proved, resumed)
// with the launch environment and the Codex URL, in the profile folder.
base::Result<desktopProcess> createDesktopProcess(const std::vector<std::string>& environment, bool storeAlias,
                                                  const Host& host);
// Before anything starts: the executable is a known, still native image and
// the profile is absolute (bare E_DESKTOP_MISSING); then the block.
base::Result<std::u16string> desktopStartBlock(const std::vector<std::string>& environment, const Host& host);

// The app execution alias of the registered app; E_DESKTOP_ALIAS.
base::Result<std::string> desktopStoreAlias(const Host& host);
// The folder part of the alias (steps before the file is opened).
base::Result<std::string> desktopStoreAliasPath(const Host& host);

// The registered app again: the greatest verified version of a fresh query
// becomes the Host's Desktop (bare E_DESKTOP_REDISCOVERY when none).
base::Error refreshLaunchPackage(const base::Context& ctx, Host& host);
// The same choice among query results.
base::Error refreshLaunchPackageFrom(const std::vector<packageRecord>& packages, Host& host);

// ---- the watch ----

// The process is the Host's desktop executable, inspected, of its user and
// session.
bool desktopProcessMatches(const Host& host, const processInfo& process);
// The process, proved again on a handle, still runs and has a visible
// top-level window.
bool verifiedDesktopWindow(const Host& host, const processInfo& process);
using WindowVerifyFunc = std::function<bool(const Host&, const processInfo&)>;
// The started process when it qualifies, else the lowest qualifying id; PID
// 0 when none.
processInfo selectDesktopWindow(const std::vector<processInfo>& processes, uint32_t preferred,
                                const WindowVerifyFunc& verify, const Host& host);

// What the watch asks of the system; tests script it.
struct observeOps {
  SnapshotFunc snapshot;
  WindowVerifyFunc verify;
  std::function<bool(uint32_t pid)> exited;
  PauseFunc pause;
  std::function<std::chrono::steady_clock::time_point()> now;
};
observeOps systemObserveOps();
desktopObservation observeDesktopWith(const base::Context& ctx, uint32_t started, const Host& host,
                                      const observeOps& ops, std::chrono::milliseconds stable,
                                      std::chrono::milliseconds limit = kObserveLimit);
desktopObservation observeDesktop(const base::Context& ctx, uint32_t started, const Host& host);

}  // namespace vq::platform
