// The package fallbacks on Windows: the user's package repository key and
// the WindowsApps folder under Program Files.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/path.hpp"
#include "internal/platform/clients.hpp"
#include "internal/platform/desktop.hpp"
#include "internal/platform/helper.hpp"

namespace vq::platform {

namespace {

// Relative to HKEY_CURRENT_USER. Each package has a subkey named by its full name.
constexpr const wchar_t* kRepositoryKey =
    L"Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages";

// Gives "" for a missing value, a type that is not a string, or a value that outgrows the buffer
// four times in a row. Variables in a REG_EXPAND_SZ text are not expanded.
std::string stringValue(HKEY key, const wchar_t* name) {
  std::wstring buf(1024, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    // Counted in bytes and overwritten by the call, so it is set again on each attempt.
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      // The call left the needed byte count in size: 3000 bytes give 1502 characters, two of them
      // spare.
      buf.assign(size / sizeof(wchar_t) + 2, L'\0');
      continue;
    }
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";
    std::wstring_view text(buf.data(), size / sizeof(wchar_t));
    // Registry strings may be stored with or without their terminator, so the text ends at the
    // first NUL if there is one.
    if (auto nul = text.find(L'\0'); nul != std::wstring_view::npos) text = text.substr(0, nul);
    return base::Narrow(text);
  }
  return "";
}

}  // namespace

std::vector<packageRecord> repositoryPackages() {
  std::vector<packageRecord> out;
  base::win::UniqueKey root;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRepositoryKey, 0, KEY_ENUMERATE_SUB_KEYS, root.Put()) != ERROR_SUCCESS) {
    return out;
  }
  // The underscore keeps out packages whose name merely begins the same way, such as
  // OpenAI.CodexBeta.
  const std::string prefix = std::string(kDesktopPackageName) + "_";
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // In characters, and replaced by the length found, so it must be reset for each subkey. Key
    // names have at most 255 characters, which leaves room for the terminator.
    DWORD len = 256;
    const LONG rc = RegEnumKeyExW(root.Get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    const std::string sub = base::Narrow(std::wstring_view(name, len));
    if (sub.size() <= 12 || !sub.starts_with(prefix)) continue;
    base::win::UniqueKey key;
    if (RegOpenKeyExW(root.Get(), name, 0, KEY_QUERY_VALUE, key.Put()) != ERROR_SUCCESS) continue;
    std::string folder = stringValue(key.Get(), L"PackageRootFolder");
    if (folder.empty()) continue;
    // Version stays empty and currentUserRegistration false, which marks the record as a fallback.
    packageRecord r;
    r.Name = std::string(kDesktopPackageName);
    r.PackageFullName = sub;
    r.InstallLocation = std::move(folder);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<packageRecord> runningPackages(const std::vector<processInfo>& inventory) {
  auto sid = currentSID();
  // Without the user's own SID no process can be attributed to them.
  if (!sid) return {};
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw);
  // The path is CoTaskMemAlloc memory; copied and freed at once.
  std::string programs = raw ? base::Narrow(raw) : "";
  if (raw) CoTaskMemFree(raw);
  // The result is tested only after the release above, because the buffer must be freed even when
  // the call fails.
  if (FAILED(hr) || programs.empty()) return {};
  return runningPackagesForOwner(inventory, *sid, base::path::win::Join(programs, "WindowsApps"));
}

}  // namespace vq::platform
