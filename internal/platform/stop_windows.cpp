// The stop's system operations on Windows: process handles with terminate
// rights, zero waits, TerminateProcess, and the top-level windows with
// their close requests.
#include <windows.h>

#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/platform/stop.hpp"

namespace vq::platform {

namespace {

// Without PROCESS_TERMINATE, a handle opened for a window check cannot be used to end the process;
// SYNCHRONIZE lets it be waited on.
constexpr DWORD kWindowInspectAccess = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;  // 0x101000

// A process handle becomes signalled when the process ends, so a wait of zero asks for the state
// without blocking. WAIT_FAILED, for instance on a handle without SYNCHRONIZE, gives failed and is
// not mistaken for an exit.
waitResult pollHandle(ProcessHandle h) {
  switch (WaitForSingleObject(h, 0)) {
    case WAIT_OBJECT_0: return waitResult::exited;
    case WAIT_TIMEOUT: return waitResult::running;
    default: return waitResult::failed;
  }
}

// Carries the callback through the single LPARAM of EnumWindows. It only borrows the function,
// which is enough because EnumWindows returns after its last callback.
struct enumState {
  const std::function<bool(uintptr_t)>* each;
};

struct visibleSearch {
  DWORD pid;
  bool found;
};

BOOL CALLBACK findVisible(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<visibleSearch*>(param);
  DWORD owner = 0;
  if (GetWindowThreadProcessId(window, &owner) != 0 && owner == search->pid && IsWindowVisible(window)) {
    search->found = true;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK enumWindow(HWND window, LPARAM param) {
  auto* state = reinterpret_cast<enumState*>(param);
  return (*state->each)(reinterpret_cast<uintptr_t>(window)) ? TRUE : FALSE;
}

}  // namespace

// Needs a handle with PROCESS_TERMINATE. Success means that termination has begun; the exit itself
// shows up later, through a wait on the handle.
base::Error terminateProcessHandle(ProcessHandle process, uint32_t exit_code) {
  if (!TerminateProcess(process, exit_code)) return base::win::LastWinError("TerminateProcess");
  return {};
}

treeOps systemTreeOps() {
  treeOps ops;
  // The caller owns the handle and gives it back through ops.close. While it is open, Windows does
  // not reuse the PID.
  ops.open = [](uint32_t pid) -> std::expected<ProcessHandle, uint32_t> {
    HANDLE h = OpenProcess(kTreeAccess, FALSE, pid);
    if (!h) return std::unexpected(static_cast<uint32_t>(GetLastError()));
    return h;
  };
  ops.poll = pollHandle;
  ops.inspect = inspectProcessHandle;
  ops.exited = processHasExited;
  ops.close = [](ProcessHandle h) { CloseHandle(h); };
  ops.visibleWindow = [](uint32_t pid) {
    visibleSearch search{pid, false};
    EnumWindows(findVisible, reinterpret_cast<LPARAM>(&search));  // FALSE also when the search stopped at a find
    return search.found;
  };
  return ops;
}

windowOps systemWindowOps() {
  windowOps ops;
  // False means either that the enumeration failed or that `each` ended it by returning false.
  ops.enumerate = [](const std::function<bool(uintptr_t)>& each) {
    enumState state{&each};
    return EnumWindows(enumWindow, reinterpret_cast<LPARAM>(&state)) != FALSE;
  };
  // 0 reports a window that no longer exists.
  ops.owner = [](uintptr_t window) -> uint32_t {
    DWORD pid = 0;
    if (GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &pid) == 0) return 0;
    return pid;
  };
  ops.inspect = [](const processInfo& target) -> std::optional<processInfo> {
    base::win::UniqueHandle process(OpenProcess(kWindowInspectAccess, FALSE, target.PID));
    if (!process) return std::nullopt;
    return inspectProcessHandle(process.Get(), target);
  };
  // Posting only queues the request, so a hung program cannot block the caller; true does not mean
  // that the window closed.
  ops.post = [](uintptr_t window) { return PostMessageW(reinterpret_cast<HWND>(window), WM_CLOSE, 0, 0) != FALSE; };
  return ops;
}

}  // namespace vq::platform
