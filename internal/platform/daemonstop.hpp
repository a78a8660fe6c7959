// Stopping the proven app-server daemons: the plan from each home's pid
// files, and the stop through the daemon's own command. Every identity is
// proven again right before it is acted on; any doubt refuses with
// E_DAEMON_SCOPE and stops nothing.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/records.hpp"

namespace vq::platform {

inline constexpr std::string_view kDaemonPidFile = "daemon.pid";
inline constexpr std::string_view kDaemonUpdaterPidFile = "daemon-updater.pid";
inline constexpr auto kDaemonStopTimeout = std::chrono::seconds(15);
inline constexpr auto kDaemonExitWait = std::chrono::milliseconds(5000);

struct daemonRecord {
  uint32_t pid = 0;
  std::string processStartTime;  // decimal creation time, 100 ns units since 1601
};

struct daemonStopPlan {
  managedDaemonImage image;
  std::map<std::string, processInfo> records;  // by pid file name
};

// The pid file of `name` in the home; the open error comes back unchanged.
base::Result<daemonRecord> readDaemonRecord(const std::string& home, std::string_view name);
// The plans of the homes whose daemons run in `processes`, sorted by home.
base::Result<std::vector<daemonStopPlan>> planManagedDaemonStops(const std::vector<processInfo>& processes,
                                                                 const Host& host);
// The helper environment with CODEX_HOME set to the home.
base::Result<std::vector<std::string>> daemonStopEnvironment(const std::vector<std::string>& environment,
                                                             const std::string& home);
base::Error stopManagedDaemon(const base::Context& ctx, const std::string& home, const std::string& executable,
                              const std::function<bool()>& current, const std::map<std::string, processInfo>& records,
                              const Host& host);

// A process opened for waiting (and terminating when asked).
class processHandle {
 public:
  processHandle() = default;
  explicit processHandle(intptr_t h) : h_(h) {}
  ~processHandle();
  processHandle(processHandle&& o) noexcept : h_(o.h_) { o.h_ = -1; }
  processHandle& operator=(processHandle&&) = delete;
  processHandle(const processHandle&) = delete;
  ProcessHandle get() const;

 private:
  intptr_t h_ = -1;
};
enum class waitResult { exited, running, failed };
namespace sys {
base::Result<processHandle> openProcess(uint32_t pid, bool terminate);
waitResult waitProcess(const processHandle& process, std::chrono::milliseconds wait);
bool terminateProcess(const processHandle& process);
}  // namespace sys

}  // namespace vq::platform
