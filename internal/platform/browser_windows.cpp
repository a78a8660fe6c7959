// The https association on Windows, asked of shlwapi's AssocQueryStringW.
#include <windows.h>

#include <string>

#include "internal/base/winapi_windows.hpp"
#include "internal/platform/browser.hpp"

namespace vq::platform {

namespace {

constexpr DWORD kAssocIsProtocol = 0x1000;  // ASSOCF_IS_PROTOCOL
constexpr int kAssocExecutable = 2;         // ASSOCSTR_EXECUTABLE

using AssocQueryStringWFn = HRESULT(WINAPI*)(DWORD, int, LPCWSTR, LPCWSTR, LPWSTR, DWORD*);

}  // namespace

// Asks twice: first without a buffer for the length, then with one of that size. Any failure gives
// the same ErrBrowserDefault().
base::Error defaultHTTPSAssociation() {
  static const auto query = base::win::SystemFunction<AssocQueryStringWFn>(L"shlwapi.dll", "AssocQueryStringW");
  if (!query) return ErrBrowserDefault();
  DWORD units = 0;
  (void)query(kAssocIsProtocol, kAssocExecutable, L"https", nullptr, nullptr, &units);  // only the length counts
  // units stays 0 if the first query sets no length; the upper bound limits the allocation below.
  if (units < 1 || units > kAssociationMaxUnits) return ErrBrowserDefault();
  std::wstring exe(units, L'\0');
  if (query(kAssocIsProtocol, kAssocExecutable, L"https", nullptr, exe.data(), &units) != S_OK) {
    return ErrBrowserDefault();
  }
  // The length counts the closing NUL, so the text is cut at the first one; a lone NUL leaves an
  // empty name, which is refused.
  exe.resize(exe.find(L'\0') == std::wstring::npos ? exe.size() : exe.find(L'\0'));
  if (exe.empty()) return ErrBrowserDefault();
  return {};
}

}  // namespace vq::platform
