/*
 * Counts the processes in a system snapshot whose executable name matches the guardian's name plus
 * the object-name suffix, ignoring case.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <filesystem>
#include <string>

#include "internal/base/handle_windows.hpp"
#include "internal/bootstrap/testutil_test.hpp"

namespace vq::bootstrap::testing {

int RunningGuardians() {
  int n = 0;
  const std::wstring name =
      std::filesystem::path("vq-bootstrap-guardian" + detail::objectNameSuffix() + ".exe").wstring();
  base::win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return 0;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize holds the structure's size before the call.
  e.dwSize = sizeof(e);
  for (BOOL ok = Process32FirstW(snap.Get(), &e); ok; ok = Process32NextW(snap.Get(), &e)) {
    if (_wcsicmp(e.szExeFile, name.c_str()) == 0) ++n;
  }
  return n;
}

}  // namespace vq::bootstrap::testing
