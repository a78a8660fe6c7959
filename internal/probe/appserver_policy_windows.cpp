// The machine's ProgramData known folder, joined with OpenAI\Codex.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/probe/appserver.hpp"

namespace vq::probe {

// Asks Windows for the ProgramData folder instead of reading an environment variable, and returns
// the Codex policy folder beneath it or the system error.
base::Result<std::string> hostPolicyFolder() {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw);
  std::string folder = SUCCEEDED(hr) && raw ? base::Narrow(raw) : std::string();
  // The caller must free this buffer even when the lookup failed; a null pointer is accepted.
  CoTaskMemFree(raw);
  if (FAILED(hr) || !base::path::win::IsAbs(folder)) {
    return base::Fail(base::win::WinError("SHGetKnownFolderPath", static_cast<DWORD>(hr)));
  }
  return base::path::win::Join(base::path::win::Join(folder, "OpenAI"), "Codex");
}

}  // namespace vq::probe
