// What the mutator job and the guardian need of each system
// (mutator_*.cpp, guardian_*.cpp): the launch mutex, the job, the guardian's
// handles and the boot time. Handles travel as 64-bit values (file
// descriptors on POSIX).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The launch mutex is held by someone else (the wait ran out).
const base::Error& ErrMutexBusy();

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

// ---------- owned handles and pipes ----------

// Closes a handle value (a descriptor on POSIX).
void closeHandle(uint64_t v);

// One owned system handle as a value.
class osHandle {
 public:
  osHandle() = default;
  explicit osHandle(uint64_t v) : v_(v), has_(true) {}
  ~osHandle() { reset(); }
  osHandle(osHandle&& o) noexcept : v_(o.v_), has_(o.has_) { o.has_ = false; }
  osHandle& operator=(osHandle&& o) noexcept {
    if (this != &o) {
      reset();
      v_ = o.v_;
      has_ = o.has_;
      o.has_ = false;
    }
    return *this;
  }
  osHandle(const osHandle&) = delete;
  osHandle& operator=(const osHandle&) = delete;
  uint64_t get() const { return v_; }
  bool valid() const { return has_; }
  // Gives the handle up without closing it (someone else closes it).
  uint64_t release() {
    has_ = false;
    return v_;
  }
  void reset() {
    if (has_) closeHandle(v_);
    has_ = false;
  }

 private:
  uint64_t v_ = 0;
  bool has_ = false;
};

// Standard input, output and error of a mutating child: the child's ends
// (input read end, output and error write ends) and the parent's.
struct childPipes {
  osHandle child[3];
  osHandle parent[3];
};
base::Error makePipes(childPipes& p);
// One pipe, neither end inheritable.
base::Error pipePair(osHandle& read, osHandle& write);
// Up to `n` bytes; 0 at the end of the pipe (also when the other end broke).
base::Result<size_t> readPipe(uint64_t h, char* buf, size_t n);
// Waits at most `wait_ms` for data: nullopt when none came yet.
base::Result<std::optional<size_t>> readPipeFor(uint64_t h, char* buf, size_t n, uint32_t wait_ms);
// All of `bytes`; a reader that went away counts as done.
base::Error writePipe(uint64_t h, std::string_view bytes);

// ---------- the mutating child ----------

// Program, command line, folder and block turned into what the system takes.
struct preparedChild;
base::Result<std::shared_ptr<preparedChild>> prepareChild(const commandRecord& rec, std::u16string block,
                                                          const std::vector<uint64_t>& files);
// The job the child is created in (an attribute of its creation on Windows).
base::Error attachJob(preparedChild& child, const mutatingJob& job);
struct createdChild {
  osHandle process;  // the process handle (POSIX: the process id)
  uint32_t pid = 0;
};
// Created inside the job, inheriting exactly the three files.
base::Result<createdChild> createInJob(preparedChild& child);
// Without waiting: nullopt while it runs, else its exit code.
base::Result<std::optional<uint32_t>> pollExit(uint64_t process);

// ---------- the guardian's channels ----------

// The parent's ends and the four inheritable duplicates for the guardian.
struct guardianChannels {
  osHandle decision;  // the parent's: signals the decision
  osHandle ready;     // the parent's: tells that the guardian is ready
  osHandle job, parent, childDecision, childReady;  // the guardian's
};
base::Error makeGuardianChannels(const mutatingJob& job, guardianChannels& out);
// The values the guardian sees for the four duplicates.
guardianHandles guardianValues(const guardianChannels& c);
base::Error signalDecision(uint64_t decision);
// Without waiting.
base::Result<bool> readySignalled(uint64_t ready);
struct startedGuardian {
  osHandle process;
  uint32_t pid = 0;
};
// Hidden, in a process group of its own, outside the job, inheriting its
// standard handles and the four duplicates only; `request` is its input.
base::Result<startedGuardian> startGuardian(const std::string& exe, const std::vector<std::string>& args,
                                            const std::string& dir, const std::vector<std::string>& env,
                                            const std::string& request, const guardianChannels& c);
// Blocks until the process ended; its exit code.
base::Result<uint32_t> waitProcess(uint64_t process);
// This program's file.
base::Result<std::string> ownExecutable();

#ifndef _WIN32
// A small /proc file; "" when it cannot be read.
std::string procFile(const std::filesystem::path& path);
#endif

// When this system last started; nullopt when it cannot be told.
std::optional<std::chrono::system_clock::time_point> bootTime();

}  // namespace vq::bootstrap::sys
