// The process inventory on Windows: one NtQuerySystemInformation list, and
// the identity of a process read through a handle of its own.
#include <windows.h>

#include <string>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/sys.hpp"
#include "internal/platform/win_windows.hpp"

namespace vq::platform {

namespace {

constexpr ULONG kSystemProcessInformation = 5;
constexpr DWORD kInspectAccess = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;  // 0x101000
// Room for the longest path Windows supports, so a long path needs no second call with a larger
// buffer.
constexpr DWORD kImagePathUnits = 32768;

using NtQuerySystemInformationFn = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

// Widens the high half before shifting, as a 32-bit value cannot be shifted by 32. High 1 and low
// 0 give 4294967296.
uint64_t fileTime(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

}  // namespace

namespace sys {

uint32_t currentPID() { return GetCurrentProcessId(); }

base::Result<uint32_t> currentSession() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return base::Fail(base::win::LastWinError("ProcessIdToSessionId"));
  }
  return static_cast<uint32_t>(session);
}

}  // namespace sys

base::Result<std::vector<processInfo>> systemProcessSnapshot() {
  static const NtQuerySystemInformationFn query =
      base::win::SystemFunction<NtQuerySystemInformationFn>(L"ntdll.dll", "NtQuerySystemInformation");
  // Without the function, every query reports a failing status and no length, so the caller gets
  // the usual enumeration error.
  if (!query) return systemProcessSnapshotWith([](char*, uint32_t) { return SnapshotQuery{0xC0000001, 0}; });
  return systemProcessSnapshotWith([](char* buffer, uint32_t size) {
    ULONG length = 0;
    const LONG status = query(kSystemProcessInformation, buffer, size, &length);
    return SnapshotQuery{static_cast<uint32_t>(status), static_cast<uint32_t>(length)};
  });
}

// A process that cannot be opened is kept, with its listed values and InspectError set, so that
// callers can still refuse it.
processInfo inspectProcess(const processInfo& record) {
  base::win::UniqueHandle process(OpenProcess(kInspectAccess, FALSE, record.PID));
  if (!process) {
    processInfo out = record;
    out.InspectError = true;
    return out;
  }
  return inspectProcessHandle(process.Get(), record);
}

// `process` must be a handle to record.PID; it stays open for the caller. Any failed step returns
// at once with InspectError set and the values read so far, so Image may be new while OwnerSID is
// still the listed one.
processInfo inspectProcessHandle(ProcessHandle process, const processInfo& record) {
  processInfo out = record;
  std::wstring image(kImagePathUnits, L'\0');
  DWORD units = kImagePathUnits;
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &units)) {
    out.InspectError = true;
    return out;
  }
  // On success, units is the length without the terminator; the rest of the buffer is cut off.
  image.resize(units);
  out.Image = base::Narrow(image);

  base::win::UniqueHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.Put())) {
    out.InspectError = true;
    return out;
  }
  auto sid = win::tokenUserSid(token.Get());
  token.Reset();
  if (!sid) {
    out.InspectError = true;
    return out;
  }
  out.OwnerSID = *sid;

  DWORD session = 0;
  // Asks by id, not by handle. The open handle keeps Windows from giving the id to another process
  // meanwhile.
  if (!ProcessIdToSessionId(record.PID, &session)) {
    out.InspectError = true;
    return out;
  }
  out.SessionID = session;

  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    out.InspectError = true;
    return out;
  }
  // Replaces the listed time with that of the opened process, which lets a caller notice a reused
  // id.
  out.Created = fileTime(created);
  return out;
}

bool processHasExited(uint32_t pid) {
  base::win::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  // This error means that no process has the id. Others, such as access denied, come from a
  // process that exists.
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  // An ended process can still be opened while someone holds a handle to it, so its signalled
  // state decides. The zero timeout only polls.
  return WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0;
}

}  // namespace vq::platform
