// The vq_guidouble program; its flags are described in guidouble.hpp.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>

namespace {

bool g_ignoreClose = false;

void Out(std::string_view s) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!h || h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      if (!g_ignoreClose) DestroyWindow(window);
      return 0;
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

DWORD StartChild(const std::wstring& exe) {
  std::wstring line = L"\"" + exe + L"\" hidden ignore-close";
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
  bool hidden = false;
  std::wstring child;
  UINT exitAfter = 0;
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = argv[i];
    if (a == L"hidden") hidden = true;
    if (a == L"ignore-close") g_ignoreClose = true;
    if (a == L"child" && i + 1 < argc) child = argv[++i];
    if (a == L"exit-after" && i + 1 < argc) exitAfter = static_cast<UINT>(_wtoi(argv[++i]));
  }
  LocalFree(argv);
  if (!child.empty()) Out("child " + std::to_string(StartChild(child)) + "\n");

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
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
