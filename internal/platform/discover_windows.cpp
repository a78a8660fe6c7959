// The system operations of Discover on Windows.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/process.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/discover.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"

namespace vq::platform {

namespace {

using RtlGetVersionFn = LONG(NTAPI*)(PRTL_OSVERSIONINFOEXW);
using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);

// Looks RtlGetVersion up once, on the first call, and keeps the pointer in a static. This call
// reports the real system version, whereas GetVersionEx can answer with an older one when the
// program has no matching manifest.
base::Result<windowsVersion> readVersion() {
  static const RtlGetVersionFn get = base::win::SystemFunction<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion");
  if (!get) return base::Fail("RtlGetVersion unavailable");
  RTL_OSVERSIONINFOEXW info{};
  // Must be set before the call: the size tells the system that this is the extended structure,
  // the one with wProductType.
  info.dwOSVersionInfoSize = sizeof info;  // 284
  // The result is an NTSTATUS, where negative values are failures and zero or above is success.
  if (get(&info) < 0) return base::Fail("RtlGetVersion failed");
  return windowsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.wProductType};
}

base::Result<std::string> shellFolder(knownFolder which) {
  // Any value other than the three tested here falls through to the roaming folder, so a new
  // knownFolder value needs its own branch.
  const KNOWNFOLDERID& id = which == knownFolder::Profile        ? FOLDERID_Profile
                            : which == knownFolder::LocalAppData ? FOLDERID_LocalAppData
                            : which == knownFolder::Programs     ? FOLDERID_Programs
                                                                 : FOLDERID_RoamingAppData;
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  // The text is copied before the shell's buffer is released, and the release also happens when
  // the call failed but left a pointer.
  std::string path = raw ? base::Narrow(raw) : "";
  if (raw) CoTaskMemFree(raw);
  if (FAILED(hr) || path.empty()) return base::Fail(base::win::WinError("SHGetKnownFolderPath", static_cast<DWORD>(hr)));
  return path;
}

// Appends "NAME=" for every value of the key; a missing key adds nothing.
base::Error appendValueNames(HKEY root, const wchar_t* subkey, std::vector<std::string>& out) {
  base::win::UniqueKey key;
  const LONG rc = RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE, key.Put());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) {
    return fault::Wrap(kErrEnvRead, "discovery.environment", base::win::WinError("RegOpenKeyExW", static_cast<DWORD>(rc)));
  }
  for (DWORD i = 0;; ++i) {
    // A registry value name has at most 16383 characters, so this buffer also holds the
    // terminator.
    wchar_t name[16384];
    // Reset on each pass, because the call overwrites it with the length of the name it found,
    // terminator excluded.
    DWORD len = 16384;
    const LONG e = RegEnumValueW(key.Get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) return {};
    if (e != ERROR_SUCCESS) {
      return fault::Wrap(kErrEnvNames, "discovery.environment-names",
                         base::win::WinError("RegEnumValueW", static_cast<DWORD>(e)));
    }
    // Only the name is read, never its data. A value called Path becomes "Path=", the same
    // NAME=value shape as the process entries it joins.
    out.push_back(base::Narrow(std::wstring_view(name, len)) + "=");
  }
}

}  // namespace

// Gives the machine's own architecture, not that of this process: an x64 build emulated on ARM64
// still gets the ARM64 code in native.
std::string nativeArchitecture() {
  static const IsWow64Process2Fn wow =
      base::win::SystemFunction<IsWow64Process2Fn>(L"kernel32.dll", "IsWow64Process2");
  USHORT process = 0, native = 0;
  if (!wow || !wow(GetCurrentProcess(), &process, &native)) return "unknown";
  return architectureOf(native);
}

// Joins the process environment with the user and machine values in the registry, so a variable
// stored after this process started is seen too. A failed registry read discards the whole answer
// instead of returning a partial list.
base::Result<std::vector<std::string>> environmentConflicts() {
  std::vector<std::string> entries = base::CurrentEnvironment();
  if (base::Error e = appendValueNames(HKEY_CURRENT_USER, L"Environment", entries)) return base::Fail(e);
  if (base::Error e = appendValueNames(HKEY_LOCAL_MACHINE,
                                       L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", entries)) {
    return base::Fail(e);
  }
  return conflictNames(entries);
}

namespace sys {

base::Result<windowsVersion> windowsVersionInfo() { return readVersion(); }

base::Result<uint32_t> sessionOf(uint32_t pid) {
  DWORD s = 0;
  if (!ProcessIdToSessionId(pid, &s)) return base::Fail(base::win::LastWinError("ProcessIdToSessionId"));
  return static_cast<uint32_t>(s);
}

base::Result<std::string> knownFolderPath(knownFolder which) { return shellFolder(which); }

}  // namespace sys

}  // namespace vq::platform
