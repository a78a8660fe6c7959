// Windows only: the window functions the notice window calls, as one table,
// so that tests can put their own in place of user32's.
#pragma once

#include <windows.h>

#include <memory>

#include "cmd/setup/focus.hpp"

namespace vq::setup {

struct userFunctions {
  decltype(&::IsWindow) isWindow;
  decltype(&::GetWindowThreadProcessId) windowThreadProcessId;
  decltype(&::GetForegroundWindow) foregroundWindow;
  decltype(&::GetLastInputInfo) lastInputInfo;
  decltype(&::GetAsyncKeyState) asyncKeyState;
  decltype(&::GetWindowLongPtrW) windowLongPtr;
  decltype(&::SetWindowPos) setWindowPos;
  decltype(&::GetWindow) getWindow;
  decltype(&::IsIconic) isIconic;
  decltype(&::ShowWindowAsync) showWindowAsync;
  decltype(&::SetForegroundWindow) setForegroundWindow;
  decltype(&::IsWindowVisible) isWindowVisible;
  decltype(&::EnumWindows) enumWindows;
  decltype(&::GetClassNameW) className;
  decltype(&::GetConsoleWindow) consoleWindow;

  bool complete() const {
    return isWindow && windowThreadProcessId && foregroundWindow && lastInputInfo && asyncKeyState && windowLongPtr &&
           setWindowPos && getWindow && isIconic && showWindowAsync && setForegroundWindow && isWindowVisible &&
           enumWindows && className && consoleWindow;
  }
};

// The notice window over `fn` for the window `hwnd` owned by process `pid`.
std::unique_ptr<noticeWindow> newNativeNoticeWindow(const userFunctions& fn, HWND hwnd, DWORD pid);

}  // namespace vq::setup
