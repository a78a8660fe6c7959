/*
 * Shows a notice through MessageBoxW, looked up at run time, and turns its answer into the shown
 * flag and error that Deliver acts on.
 */
#include <windows.h>

#include "internal/base/encoding.hpp"
#include "internal/base/winapi_windows.hpp"
#include "internal/guidance/guidance.hpp"

namespace vq::guidance {

namespace {
using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
// Information icon, set-foreground, topmost.
constexpr UINT kStyle = 0x50040;
}  // namespace

std::pair<bool, base::Error> ShowNative(std::string_view title, std::string_view text) {
  // Looked up on the first call only; a failed lookup is kept as well.
  static const auto box = base::win::SystemFunction<MessageBoxWFn>(L"user32.dll", "MessageBoxW");
  if (!box) return {false, base::NewError(std::string(kErrUser32))};
  const std::wstring wtitle = base::Widen(title);
  const std::wstring wtext = base::Widen(text);
  // Cleared so that a code left by an earlier call is not reported as this one's failure.
  SetLastError(0);
  const int answer = box(nullptr, wtext.c_str(), wtitle.c_str(), kStyle);
  // Without a display the call answers -1 (or 0) and shows nothing.
  if (answer > 0) return {true, base::Error()};
  const DWORD code = GetLastError();
  if (code != 0) return {false, base::win::WinError("MessageBoxW", code)};
  return {false, base::NewError(std::string(kErrNotShown))};
}

}  // namespace vq::guidance
