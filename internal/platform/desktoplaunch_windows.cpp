// The desktop launch on Windows: the process creation with an explicit
// environment, the suspended alias start proved before it runs, the alias's
// reparse tag, and the visible-window check of one process.
#include <windows.h>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/process.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/platform/activation.hpp"
#include "internal/platform/desktoplaunch.hpp"
#include "internal/platform/errors.hpp"

namespace vq::platform {

namespace {

// verifiedDesktopWindow needs both rights on one handle: the query right to inspect the process
// again, and SYNCHRONIZE so that WaitForSingleObject can tell whether it still runs.
constexpr DWORD kWindowCheckAccess = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;  // 0x101000

// Ties the project's own constants to the windows.h values, so a mismatch stops the build instead
// of reaching CreateProcessW or the reparse check.
static_assert(kDirectFlags == (CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT));
static_assert(kStoreAliasFlags == (kDirectFlags | CREATE_SUSPENDED));
static_assert(kReparsePointAttribute == FILE_ATTRIBUTE_REPARSE_POINT);

// One enumeration's question: does a visible top-level window of `pid` exist.
struct desktopWindowQuery {
  DWORD pid = 0;
  bool found = false;
};

// The one callback of every desktop window query.
BOOL CALLBACK visibleWindowOf(HWND window, LPARAM param) {
  // The pointer refers to a local of the caller; that is sound because EnumWindows returns only
  // after its last callback.
  auto* query = reinterpret_cast<desktopWindowQuery*>(param);
  DWORD owner = 0;
  // TRUE means "go on with the next window". A zero thread id means the window handle is no longer
  // valid, so such a window is passed over.
  if (GetWindowThreadProcessId(window, &owner) == 0 || owner != query->pid) return TRUE;
  if (!IsWindowVisible(window)) return TRUE;
  query->found = true;
  // FALSE ends the enumeration at the first match. EnumWindows then returns FALSE too, so callers
  // read `found` and not its result.
  return FALSE;
}

}  // namespace

// Null handles are skipped, but the record keeps its values after the close, so call this once per
// created process.
void closeDesktopProcess(const desktopProcess& p) {
  if (p.thread) CloseHandle(p.thread);
  if (p.process) CloseHandle(p.process);
}

// On success the caller owns both handles and releases them with closeDesktopProcess. A direct
// start is already running on return; an alias start is created suspended, matched against the
// host's desktop, and then resumed or ended.
base::Result<desktopProcess> createDesktopProcess(const std::vector<std::string>& environment, bool storeAlias,
                                                  const Host& host) {
  auto block = desktopStartBlock(environment, host);
  if (!block) return base::Fail(block.error());
  std::string program = host.Desktop->Path;
  if (storeAlias) {
    auto alias = desktopStoreAlias(host);
    if (!alias) return base::Fail(alias.error());
    program = *alias;
  }
  const std::wstring application = base::Widen(program);
  // Kept in a mutable string because CreateProcessW may write into its command-line buffer.
  std::wstring line = base::Widen(base::BuildWindowsCommandLine(program, {std::string(kDesktopActivationURI)}));
  const std::wstring dir = base::Widen(host.Profile);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                      storeAlias ? kStoreAliasFlags : kDirectFlags, const_cast<char16_t*>(block->c_str()),
                      dir.c_str(), &startup, &pi)) {
    return base::Fail(base::win::LastWinError("CreateProcessW"));
  }
  const desktopProcess created{pi.hProcess, pi.hThread, pi.dwProcessId, pi.dwThreadId};
  if (!storeAlias) return created;

  // The alias may now point at another app: prove it before it runs a line.
  processInfo record;
  record.PID = created.pid;
  base::Error refused;
  if (!desktopProcessMatches(host, inspectProcessHandle(created.process, record))) {
    refused = base::NewError(kErrDesktopAliasChanged);
  } else if (ResumeThread(created.thread) == static_cast<DWORD>(-1)) {
    // ResumeThread returns the previous suspend count, so the all-ones DWORD is its failure value
    // and not a count.
    refused = base::win::LastWinError("ResumeThread");
  }
  if (refused) {
    // Closing handles does not end a process: without this call a refused alias would stay behind,
    // suspended. It must come before the close, which gives up the handle it needs.
    TerminateProcess(created.process, kAliasRefusedExitCode);
    closeDesktopProcess(created);
    return base::Fail(refused);
  }
  return created;
}

base::Result<std::string> desktopStoreAlias(const Host& host) {
  auto path = desktopStoreAliasPath(host);
  if (!path) return path;
  // FILE_FLAG_OPEN_REPARSE_POINT opens the alias itself; without it the open would try to follow
  // the link and the tag could not be read.
  base::win::UniqueHandle file(CreateFileW(base::Widen(*path).c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return base::Fail(base::win::LastWinError("CreateFileW"));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(file.Get(), FileAttributeTagInfo, &info, sizeof info)) {
    return base::Fail(base::win::LastWinError("GetFileInformationByHandleEx"));
  }
  // The tag has a meaning only when the reparse attribute is set, so both are required.
  if ((info.FileAttributes & kReparsePointAttribute) == 0 || info.ReparseTag != kAppExecLinkTag) {
    return base::Fail(kErrDesktopAlias);
  }
  return path;
}

bool verifiedDesktopWindow(const Host& host, const processInfo& process) {
  // The handle stays open to the end of the function, which keeps Windows from giving this PID to
  // another process between the checks.
  base::win::UniqueHandle handle(OpenProcess(kWindowCheckAccess, FALSE, process.PID));
  if (!handle) return false;
  const processInfo again = inspectProcessHandle(handle.Get(), process);
  if (!sameProcess(again, process) || !desktopProcessMatches(host, again)) return false;
  desktopWindowQuery query{process.PID, false};
  EnumWindows(visibleWindowOf, reinterpret_cast<LPARAM>(&query));
  // A zero wait that times out means the process has not ended, so a window seen just before an
  // exit does not count.
  return query.found && WaitForSingleObject(handle.Get(), 0) == WAIT_TIMEOUT;
}

}  // namespace vq::platform
