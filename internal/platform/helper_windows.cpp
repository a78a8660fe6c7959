// Windows folder, console-image extras and the current user's SID on Windows.
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/sys.hpp"
#include "internal/platform/win_windows.hpp"

namespace vq::platform {

namespace sys {

// GetWindowsDirectoryW returns the length without the terminator on success, but the needed size
// when the buffer is too small; n < buf.size() tells the two apart. Four attempts bound the loop.
base::Result<std::string> windowsFolder() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    UINT n = GetWindowsDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) return base::Fail(base::win::LastWinError("GetWindowsDirectoryW"));
    if (n < buf.size()) {
      buf.resize(n);
      return base::Narrow(buf);
    }
    buf.assign(n + 1, L'\0');
  }
  return base::Fail(base::win::WinError("GetWindowsDirectoryW", ERROR_INSUFFICIENT_BUFFER));
}

// Declines any file: the extra format that the POSIX build accepts here has no counterpart on
// Windows.
bool hostExecutable(std::string_view, std::string_view) { return false; }

}  // namespace sys

namespace win {

base::Result<std::string> tokenUserSid(HANDLE token) {
  std::vector<BYTE> buf(50);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD need = 0;
    if (GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
      // The SID that TOKEN_USER points to lies in buf as well, so the conversion must finish
      // before buf is resized or freed.
      const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
      base::win::UniqueLocal<wchar_t*> text;
      if (!ConvertSidToStringSidW(user->User.Sid, text.Put())) {
        return base::Fail(base::win::LastWinError("ConvertSidToStringSidW"));
      }
      return base::Narrow(text.Get());
    }
    DWORD code = GetLastError();
    // Only a stated need larger than the buffer leads to another attempt; without that growth a
    // retry would fail the same way.
    if (code != ERROR_INSUFFICIENT_BUFFER || need <= buf.size()) {
      return base::Fail(base::win::WinError("GetTokenInformation", code));
    }
    buf.resize(need);
  }
  return base::Fail(base::win::WinError("GetTokenInformation", ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace win

base::Result<std::string> OwnExecutable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(base::win::LastWinError("GetModuleFileNameW"));
    // A truncated path is reported as n equal to the buffer size, so only a smaller n means a
    // complete path.
    if (n < buf.size()) {
      buf.resize(n);
      return base::Narrow(buf);
    }
    // Sizes double from 260, so 16640 is followed by 33280, and truncation at that size ends the
    // loop.
    if (buf.size() >= 32768) return base::Fail(base::win::WinError("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}
base::Result<std::string> currentSID() {
  base::win::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put())) return base::Fail(std::string(kErrIdentity));
  auto sid = win::tokenUserSid(token.Get());
  // An empty SID counts as a failure too, with no cause to wrap, so validateScope cannot match on
  // an empty identity.
  if (!sid || sid->empty()) return base::Fail(base::WrapError(std::string(kErrIdentity), sid ? base::Error() : sid.error()));
  return sid;
}

}  // namespace vq::platform
