// What the mutator job and the guardian need of each system
// (mutator_*.cpp, guardian_*.cpp): the launch mutex, the job, the guardian's
// handles and the boot time. Handles travel as 64-bit values (file
// descriptors on POSIX).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/error.hpp"
#include "internal/bootstrap/mutator.hpp"

namespace vq::bootstrap::sys {

inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// The launch mutex, held by the thread that took it.
class launchMutex {
 public:
  virtual ~launchMutex() = default;
  // Releases and closes; a second call does nothing.
  virtual base::Error release() = 0;
};

// Creates or opens the launch mutex and waits for it (an abandoned one
// counts as taken). A timeout is an error.
base::Result<std::unique_ptr<launchMutex>> takeLaunchMutex(const std::string& sid, uint32_t wait_ms);

// The launch mutex taken within `wait_ms` and the job opened and checked.
base::Result<mutatingJob> openLocked(const std::string& sid, uint32_t wait_ms);

// Live processes of a job handle value (the guardian's inherited one).
base::Result<uint32_t> jobActiveOf(uint64_t job);

// The guardian's four inherited handles.
struct guardianHandles {
  uint64_t job = 0, parent = 0, decision = 0, ready = 0;
};
// A folder, not a link to one.
bool isPlainFolder(const std::string& path);
// No limit on the job, the guardian outside it, parent and decision waitable.
base::Error guardianCheck(const guardianHandles& h);
// No longer inheritable.
void guardianSeal(const guardianHandles& h);
base::Error guardianSignalReady(const guardianHandles& h);
// Until the parent decided or ended.
base::Error guardianWait(const guardianHandles& h);
void guardianRelease(const guardianHandles& h);

// When this system last started; nullopt when it cannot be told.
std::optional<std::chrono::system_clock::time_point> bootTime();

}  // namespace vq::bootstrap::sys
