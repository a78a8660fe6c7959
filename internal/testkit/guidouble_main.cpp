// The vq_guidouble program; its flags are described in guidouble.hpp.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

bool g_ignoreClose = false;

void Out(std::string_view s) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!h || h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

// Closing runs in two steps: DestroyWindow sends WM_DESTROY, and PostQuitMessage there ends the
// loop in wWinMain. WM_CLOSE returns 0 even when swallowed, because DefWindowProcW would destroy
// the window.
LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      if (!g_ignoreClose) DestroyWindow(window);
      return 0;
    // The exit-after timer does not look at g_ignoreClose, so it ends a window that swallows
    // WM_CLOSE too.
    case WM_TIMER:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, msg, wp, lp);
  }
}

// Returns the child's process id, or 0 when it could not be started, so the caller then writes
// "child 0". Closing both handles does not end the child.
DWORD StartChild(const std::wstring& exe, const wchar_t* flags) {
  // CreateProcessW may write into the command line, so it needs this modifiable copy.
  std::wstring line = L"\"" + exe + L"\" " + flags;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> flags;
  for (int i = 1; i < argc; ++i) flags.emplace_back(argv[i]);
  LocalFree(argv);
  // A launch that gives no arguments of its own brings them in the environment.
  wchar_t extra[512];
  const DWORD n = GetEnvironmentVariableW(L"VQ_GUIDOUBLE_FLAGS", extra, 512);
  // 0 means unset or empty. For a value that does not fit, the call returns the size needed, 512
  // or more, and the whole value is ignored.
  if (n > 0 && n < 512) {
    std::wstring word;
    for (const wchar_t* c = extra;; ++c) {
      // The final NUL ends a word as a space does, so "hidden ignore-close" gives two flags; runs
      // of spaces give no empty ones.
      if (*c == L' ' || *c == 0) {
        if (!word.empty()) flags.push_back(word);
        word.clear();
        if (*c == 0) break;
      } else {
        word.push_back(*c);
      }
    }
  }
  bool hidden = false;
  std::wstring child, shownChild;
  UINT exitAfter = 0;
  for (size_t i = 0; i < flags.size(); ++i) {
    const std::wstring& a = flags[i];
    if (a == L"hidden") hidden = true;
    if (a == L"ignore-close") g_ignoreClose = true;
    // ++i consumes the value so that it is not read as a flag. A name in last place, with no value
    // after it, is ignored.
    if (a == L"child" && i + 1 < flags.size()) child = flags[++i];
    if (a == L"shown-child" && i + 1 < flags.size()) shownChild = flags[++i];
    if (a == L"exit-after" && i + 1 < flags.size()) exitAfter = static_cast<UINT>(_wtoi(flags[++i].c_str()));
  }
  // Children start before our own window exists, so their lines come ahead of "ready".
  if (!child.empty()) Out("child " + std::to_string(StartChild(child, L"hidden ignore-close")) + "\n");
  if (!shownChild.empty()) Out("child " + std::to_string(StartChild(shownChild, L"ignore-close")) + "\n");

  WNDCLASSW wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = L"vq_guidouble";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"vq_guidouble", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 320, 200, nullptr, nullptr, instance, nullptr);
  if (!window) return 3;
  if (!hidden) ShowWindow(window, SW_SHOWNORMAL);
  if (exitAfter > 0) SetTimer(window, 1, exitAfter, nullptr);
  Out("ready\n");
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
