// Process handles for the daemon stop on Windows.
#include <windows.h>

#include "internal/base/winapi_windows.hpp"
#include "internal/platform/daemonstop.hpp"

namespace vq::platform {

processHandle::~processHandle() {
  // -1 marks a handle never opened or moved from; OpenProcess reports failure as null, which
  // openProcess turns into an error.
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

ProcessHandle processHandle::get() const { return reinterpret_cast<HANDLE>(h_); }

namespace sys {

base::Result<processHandle> openProcess(uint32_t pid, bool terminate) {
  // SYNCHRONIZE is what waitProcess needs, and the query right serves the inspection through the
  // handle.
  const DWORD access = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | (terminate ? PROCESS_TERMINATE : 0);
  // FALSE keeps the handle from being inherited by the stop command that runs meanwhile.
  HANDLE h = OpenProcess(access, FALSE, pid);
  if (!h) return base::Fail(base::win::LastWinError("OpenProcess"));
  return processHandle(reinterpret_cast<intptr_t>(h));
}

waitResult waitProcess(const processHandle& process, std::chrono::milliseconds wait) {
  switch (WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count()))) {
    case WAIT_OBJECT_0: return waitResult::exited;
    case WAIT_TIMEOUT: return waitResult::running;
    default: return waitResult::failed;
  }
}

// The call returns before the process is surely gone, so the caller waits on the handle
// afterwards.
bool terminateProcess(const processHandle& process) { return TerminateProcess(process.get(), 0) != 0; }

}  // namespace sys

}  // namespace vq::platform
