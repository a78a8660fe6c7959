/*
 * Asks Windows for the profile folder of the process token and for the local application data
 * folder, and returns each as a cleaned narrow string. The API functions are looked up at run
 * time, and both paths go through absoluteClean, which refuses one that is not absolute. A failed
 * call keeps the look-up's own text and carries the call's name and error code as its cause.
 */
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

base::Error ProfileFailure(std::string_view text, std::string_view call, DWORD code) {
  return base::WrapError(std::string(text), base::win::WinError(call, code));
}

base::Result<std::string> ActualProfile() {
  using ProfileFn = BOOL(WINAPI*)(HANDLE, LPWSTR, LPDWORD);
  auto fail = [](std::string_view call, DWORD code) { return base::Fail(ProfileFailure(text::kErrProfileUnknown, call, code)); };
  auto profileDir = base::win::SystemFunction<ProfileFn>(L"userenv.dll", "GetUserProfileDirectoryW");
  // GetLastError runs as an argument, before the lambda builds its message, since other calls may
  // replace the thread's last error.
  if (!profileDir) return fail("GetProcAddress(GetUserProfileDirectoryW)", GetLastError());
  base::win::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put())) return fail("OpenProcessToken", GetLastError());
  DWORD size = 0;
  // The size query fails by design (ERROR_INSUFFICIENT_BUFFER); only its size counts.
  const BOOL sized = profileDir(token.Get(), nullptr, &size);
  const DWORD sizeError = sized ? ERROR_SUCCESS : GetLastError();
  // The upper bound keeps a wrong size from driving a huge allocation. A size query that succeeded
  // has no error to report, hence ERROR_INVALID_DATA.
  if (size == 0 || size > 32768) {
    return fail("GetUserProfileDirectoryW", sizeError != ERROR_SUCCESS ? sizeError : ERROR_INVALID_DATA);
  }
  std::wstring buf(size, L'\0');
  if (!profileDir(token.Get(), buf.data(), &size)) return fail("GetUserProfileDirectoryW", GetLastError());
  // The size counts the terminator, which would otherwise stay inside the path.
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return absoluteClean(buf, text::kErrProfileUnknown);
}

base::Result<std::string> LocalAppData() {
  using KnownFolderFn = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
  using FreeFn = void(WINAPI*)(LPVOID);
  auto fail = [](std::string_view call, DWORD code) { return base::Fail(ProfileFailure(text::kErrLocalAppData, call, code)); };
  auto known = base::win::SystemFunction<KnownFolderFn>(L"shell32.dll", "SHGetKnownFolderPath");
  if (!known) return fail("GetProcAddress(SHGetKnownFolderPath)", GetLastError());
  // Resolved before the folder is asked for, so that a missing CoTaskMemFree cannot strand the
  // returned buffer.
  auto release = base::win::SystemFunction<FreeFn>(L"ole32.dll", "CoTaskMemFree");
  if (!release) return fail("GetProcAddress(CoTaskMemFree)", GetLastError());
  PWSTR path = nullptr;
  const HRESULT hr = known(FOLDERID_LocalAppData, 0, nullptr, &path);
  if (FAILED(hr) || !path) {
    if (path) release(path);
    // An HRESULT is shown as the unsigned number Windows tools print.
    return fail("SHGetKnownFolderPath(FOLDERID_LocalAppData)", FAILED(hr) ? static_cast<DWORD>(hr) : ERROR_PATH_NOT_FOUND);
  }
  std::wstring w(path);
  release(path);
  return absoluteClean(w, text::kErrLocalAppData);
}

}  // namespace vq::setup
