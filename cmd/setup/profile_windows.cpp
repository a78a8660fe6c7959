#include <windows.h>
#include <shlobj.h>

#include "cmd/setup/profile.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/path.hpp"
#include "internal/base/winapi_windows.hpp"

namespace vq::setup {

namespace {

base::Result<std::string> absoluteClean(const std::wstring& w, std::string_view failure) {
  std::string p = base::Narrow(w);
  if (!base::path::win::IsAbs(p)) return base::Fail(std::string(failure));
  return base::path::win::Clean(p);
}

}  // namespace

base::Result<std::string> ActualProfile() {
  using ProfileFn = BOOL(WINAPI*)(HANDLE, LPWSTR, LPDWORD);
  auto profileDir = base::win::SystemFunction<ProfileFn>(L"userenv.dll", "GetUserProfileDirectoryW");
  base::win::UniqueHandle token;
  if (!profileDir || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put())) {
    return base::Fail(std::string(text::kErrProfileUnknown));
  }
  DWORD size = 0;
  (void)profileDir(token.Get(), nullptr, &size);
  if (size == 0 || size > 32768) return base::Fail(std::string(text::kErrProfileUnknown));
  std::wstring buf(size, L'\0');
  if (!profileDir(token.Get(), buf.data(), &size)) return base::Fail(std::string(text::kErrProfileUnknown));
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return absoluteClean(buf, text::kErrProfileUnknown);
}

base::Result<std::string> LocalAppData() {
  using KnownFolderFn = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
  using FreeFn = void(WINAPI*)(LPVOID);
  auto known = base::win::SystemFunction<KnownFolderFn>(L"shell32.dll", "SHGetKnownFolderPath");
  auto release = base::win::SystemFunction<FreeFn>(L"ole32.dll", "CoTaskMemFree");
  PWSTR path = nullptr;
  if (!known || !release || FAILED(known(FOLDERID_LocalAppData, 0, nullptr, &path)) || !path) {
    if (path && release) release(path);
    return base::Fail(std::string(text::kErrLocalAppData));
  }
  std::wstring w(path);
  release(path);
  return absoluteClean(w, text::kErrLocalAppData);
}

}  // namespace vq::setup
