// Stopping the Codex clients of the discovered user and session: the managed
// daemons through their own command first, then a close request to every
// window of the targets, then, after a grace time, termination of each target
// and of its descendants proven to be the same user's and session's. Every
// process is held open from the moment it is proven, so its id cannot be
// reused under the stop, and proven again right before it is acted on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/platform/daemonstop.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/records.hpp"

namespace vq::platform {

// What a termination failure tells of itself; callers take the first cause
// along a (joined) stop error that offers it.
class ProcessCloseFacts {
 public:
  virtual ~ProcessCloseFacts() = default;
  virtual uint32_t ProcessID() const = 0;
  virtual uint32_t WindowsCode() const = 0;
};

// A termination that Windows refused while the process kept running.
class ProcessCloseError final : public base::ErrorNode, public ProcessCloseFacts {
 public:
  ProcessCloseError(uint32_t pid, uint32_t win32) : PID(pid), Win32(win32) {}
  std::string Message() const override;
  uint32_t ProcessID() const override { return PID; }
  uint32_t WindowsCode() const override { return Win32; }

  uint32_t PID;
  uint32_t Win32;
};
base::Error NewProcessCloseError(uint32_t pid, uint32_t win32);
// {"pid","win32"}.
void WriteJson(base::JsonWriter& w, const ProcessCloseError& e);

inline constexpr auto kStopGrace = std::chrono::seconds(2);
inline constexpr auto kStopFurther = std::chrono::seconds(10);
inline constexpr auto kStopTick = std::chrono::milliseconds(100);
inline constexpr int kStopQuietScans = 2;
inline constexpr uint32_t kStopExitCode = 0;
inline constexpr size_t kTreeLimit = 1024;
// Terminate, limited query and synchronize.
inline constexpr uint32_t kTreeAccess = 0x101001;
inline constexpr uint32_t kErrorInvalidParameter = 87;

// Ends a process through its handle with the exit code; the error carries
// the Windows code (base::SystemError) when the system gave one.
using TerminateFunc = std::function<base::Error(ProcessHandle process, uint32_t exit_code)>;
// TerminateProcess (POSIX: SIGKILL through the pidfd).
base::Error terminateProcessHandle(ProcessHandle process, uint32_t exit_code);

// What the held tree asks of the system; tests script it.
struct treeOps {
  // Opens with kTreeAccess: the handle, or the Windows error code of the
  // failure (POSIX: a gone process gives 87).
  std::function<std::expected<ProcessHandle, uint32_t>(uint32_t pid)> open;
  // A wait with a zero time-out.
  std::function<waitResult(ProcessHandle)> poll;
  std::function<processInfo(ProcessHandle, const processInfo&)> inspect;
  std::function<bool(uint32_t pid)> exited;
  std::function<void(ProcessHandle)> close;
  // Whether the process owns a visible top-level window.
  std::function<bool(uint32_t pid)> visibleWindow;
};
treeOps systemTreeOps();

struct heldTreeProcess {
  processInfo info;  // as proven when it was taken in
  ProcessHandle handle;
};

// The processes of one stop, each held open; at most kTreeLimit. A
// descendant that is no Codex image and owns a visible top-level window (a
// browser or an editor opened from the app) is spared: held apart, asked to
// close, never terminated, and its own descendants are not taken in. Every
// handle is closed by close() or the destructor.
class processTree {
 public:
  explicit processTree(treeOps ops) : ops_(std::move(ops)) {}
  ~processTree() { close(); }
  processTree(const processTree&) = delete;
  processTree& operator=(const processTree&) = delete;

  // Takes in one target (parent nullptr) or descendant: whether it was
  // taken into the tree (a spared one is not), or the E_PROCESS_TREE
  // refusal. A process whose creation time differs from the candidate's is
  // another one under a reused id: the candidate is gone, nothing is held.
  base::Result<bool> hold(const processInfo* parent, const Host& host, const processInfo& candidate);
  // The targets, then every descendant of a held process, pass after pass.
  base::Error capture(const std::vector<processInfo>& all, const std::vector<processInfo>& targets, const Host& host);
  // How many held processes still run.
  base::Result<size_t> alive();
  // The spared processes still running.
  std::vector<processInfo> sparedRunning();
  // Terminates every held process still running that is still the same
  // process, roots first.
  base::Error terminateWith(const base::Context& ctx, const TerminateFunc& terminate, const Host& host);
  void close();

  const std::map<uint32_t, heldTreeProcess>& held() const { return held_; }
  const std::map<uint32_t, heldTreeProcess>& spared() const { return spared_; }

 private:
  treeOps ops_;
  std::map<uint32_t, heldTreeProcess> held_;
  std::map<uint32_t, heldTreeProcess> spared_;
};

// What one window enumeration asks of the system; tests script it.
struct windowOps {
  // Calls `each` with every top-level window until it returns false;
  // whether the enumeration reported success.
  std::function<bool(const std::function<bool(uintptr_t window)>& each)> enumerate;
  // The process id that owns the window (0 when unknown).
  std::function<uint32_t(uintptr_t window)> owner;
  // The process opened with limited-query and synchronize rights and
  // inspected (the handle is closed again); nullopt when the open fails.
  std::function<std::optional<processInfo>(const processInfo& target)> inspect;
  // Posts WM_CLOSE; whether posting succeeded.
  std::function<bool(uintptr_t window)> post;
};
windowOps systemWindowOps();

// WM_CLOSE to every top-level window of the targets, visible or not.
base::Error requestWindowClosureWith(const std::vector<processInfo>& targets, const windowOps& ops);
base::Error requestWindowClosure(const std::vector<processInfo>& targets);

// Everything a stop touches, so that tests can put fakes in place.
struct stopOps {
  SnapshotFunc snapshot;
  TerminateFunc terminate;
  std::function<base::Error(const std::vector<processInfo>&)> closeWindows;
  treeOps tree;
  // The managed daemons among the targets asked to stop; the outcome does
  // not change the stop's.
  std::function<void(const base::Context&, const std::vector<processInfo>& targets, const Host&)> daemons;
};
stopOps systemStopOps(SnapshotFunc snapshot);

// The daemon plans of the targets, each stopped in order; failures are
// recorded and otherwise left: the process stop follows in every case.
void stopManagedDaemons(const base::Context& ctx, const std::vector<processInfo>& targets, const Host& host);

base::Error stopApplicationTreesOps(const base::Context& ctx, const stopOps& ops, std::chrono::milliseconds grace,
                                    std::chrono::milliseconds further, const Host& host);
base::Error stopApplicationTreesWith(const base::Context& ctx, const SnapshotFunc& snapshot,
                                     std::chrono::milliseconds grace, std::chrono::milliseconds further,
                                     const TerminateFunc& terminate, const Host& host);
base::Error stopWithOps(const base::Context& ctx, const stopOps& ops, std::chrono::milliseconds grace,
                        std::chrono::milliseconds further, const Host& host);
base::Error stopWithSnapshot(const base::Context& ctx, const SnapshotFunc& snapshot, const Host& host);
// Closes the Codex processes of the Host's user and session; nothing once
// two scans in a row find none left.
base::Error Stop(const base::Context& ctx, const Host& host);

// Nothing when no stop target exists; the selection's error when it has one;
// else E_CODEX_RUNNING.
base::Error assertStoppedWith(const SnapshotFunc& snapshot, const Host& host);
base::Error AssertStopped(const Host& host);

}  // namespace vq::platform
