/*
 * Finds the running program's path and tells whether a process is alive, through the Windows API.
 */
#include <windows.h>

#include <string>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::testkit {

std::string TestProgramPath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n < buf.size() ? n : 0);
  return base::Narrow(buf);
}

bool ProcessRunning(unsigned long pid) {
  base::win::UniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // A process handle becomes signalled when the process ends, so a timeout means it still runs.
  return h && WaitForSingleObject(h.Get(), 0) == WAIT_TIMEOUT;
}

}  // namespace vq::testkit
