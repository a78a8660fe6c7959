// The console window of the final notice (a classic console, or the window of
// a Windows Terminal that hosts it) and the console wait for Enter. The window
// functions are bound by name from the system folder on first use; a missing
// one counts as a failed call.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>

#include "cmd/setup/focus_windows.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/handle_windows.hpp"
#include "internal/base/winapi_windows.hpp"

namespace vq::setup {

namespace {

// Binds the functions once, on the first call, since a local static is initialized a single time
// even with several threads. Callers get null unless the table is complete, and
// findNativeNoticeWindow then reports no window.
const userFunctions* user() {
  static const userFunctions fns = [] {
    auto u = [](const char* name) { return base::win::SystemFunction<FARPROC>(L"user32.dll", name); };
    userFunctions f{};
    f.isWindow = reinterpret_cast<decltype(f.isWindow)>(u("IsWindow"));
    f.windowThreadProcessId = reinterpret_cast<decltype(f.windowThreadProcessId)>(u("GetWindowThreadProcessId"));
    f.foregroundWindow = reinterpret_cast<decltype(f.foregroundWindow)>(u("GetForegroundWindow"));
    f.lastInputInfo = reinterpret_cast<decltype(f.lastInputInfo)>(u("GetLastInputInfo"));
    f.asyncKeyState = reinterpret_cast<decltype(f.asyncKeyState)>(u("GetAsyncKeyState"));
    f.windowLongPtr = reinterpret_cast<decltype(f.windowLongPtr)>(u("GetWindowLongPtrW"));
    f.setWindowPos = reinterpret_cast<decltype(f.setWindowPos)>(u("SetWindowPos"));
    f.getWindow = reinterpret_cast<decltype(f.getWindow)>(u("GetWindow"));
    f.isIconic = reinterpret_cast<decltype(f.isIconic)>(u("IsIconic"));
    f.showWindowAsync = reinterpret_cast<decltype(f.showWindowAsync)>(u("ShowWindowAsync"));
    f.setForegroundWindow = reinterpret_cast<decltype(f.setForegroundWindow)>(u("SetForegroundWindow"));
    f.isWindowVisible = reinterpret_cast<decltype(f.isWindowVisible)>(u("IsWindowVisible"));
    f.enumWindows = reinterpret_cast<decltype(f.enumWindows)>(u("EnumWindows"));
    f.className = reinterpret_cast<decltype(f.className)>(u("GetClassNameW"));
    f.consoleWindow = reinterpret_cast<decltype(f.consoleWindow)>(
        base::win::SystemFunction<FARPROC>(L"kernel32.dll", "GetConsoleWindow"));
    return f;
  }();
  return fns.complete() ? &fns : nullptr;
}

// SWP_ASYNCWINDOWPOS | SWP_NOOWNERZORDER | SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE
constexpr UINT kMoveFlags = 0x4213;
constexpr LONG_PTR kTopmostBit = 0x8;  // WS_EX_TOPMOST

// Returns 0 when the window no longer exists.
DWORD noticePID(const userFunctions& f, HWND w) {
  DWORD pid = 0;
  return f.windowThreadProcessId(w, &pid) ? pid : 0;
}

// Drives one real window through the bound functions. It remembers the owning process and, from
// the first raise on, whether the window was topmost, so that restore can put that state back.
class nativeNoticeWindow final : public noticeWindow {
 public:
  nativeNoticeWindow(const userFunctions& f, HWND w, DWORD p) : fn(f), hwnd(w), pid(p) {}

  uintptr_t handle() override { return reinterpret_cast<uintptr_t>(hwnd); }
  // Windows can reuse a handle after its window is destroyed, so the owner must still be the
  // process recorded at construction.
  bool valid() override { return fn.isWindow(hwnd) && noticePID(fn, hwnd) == pid; }
  uintptr_t foreground() override { return reinterpret_cast<uintptr_t>(fn.foregroundWindow()); }
  // Cut to 32 bits to share the wrapping scale of LASTINPUTINFO::dwTime, which the focus subtracts
  // from it.
  uint32_t tickTime() override { return static_cast<uint32_t>(GetTickCount64()); }
  uint32_t inputTime() override {
    LASTINPUTINFO info{};
    // The call fails unless the size is set; the structure is two 32-bit fields, 8 bytes.
    info.cbSize = 8;
    return fn.lastInputInfo(&info) ? info.dwTime : 0;
  }
  bool choiceInput() override {
    std::array<uint16_t, 9> states{};
    // Each key is queried without stopping at the first hit, because a query also clears the
    // pressed-since bit. The order of kChoiceKeys must match the indexes that choiceFromKeyStates
    // reads.
    for (size_t i = 0; i < states.size(); ++i) states[i] = static_cast<uint16_t>(fn.asyncKeyState(kChoiceKeys[i]));
    return choiceFromKeyStates(states);
  }
  bool raise() override {
    if (!valid()) return false;
    // Captured only once, before the first move, so that a later raise cannot record a topmost
    // state set by this class.
    if (!styleCaptured) {
      originallyTopmost = (fn.windowLongPtr(hwnd, GWL_EXSTYLE) & kTopmostBit) != 0;
      styleCaptured = true;
    }
    // Going topmost lifts the window above the others without activating it. The forced restyle
    // then returns it to its original band, and the result reports only this first move.
    const bool moved = fn.setWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, kMoveFlags);
    restoreStyle(true);  // back to the top of its own band
    return moved;
  }
  // Walks upward in the Z order from the console. Meeting the foreground window means that it lies
  // above, but a topmost one does not count as a cover.
  bool coveredByForeground() override {
    HWND fg = fn.foregroundWindow();
    if (!fg || fg == hwnd) return false;
    HWND w = hwnd;
    // Bounded, since the Z order can change during the walk and lead it round in circles.
    for (int step = 0; step < 256; ++step) {
      w = fn.getWindow(w, GW_HWNDPREV);
      if (!w) return false;
      if (w == fg) return (fn.windowLongPtr(fg, GWL_EXSTYLE) & kTopmostBit) == 0;
    }
    return false;
  }
  void activate() override {
    if (!valid()) return;
    // A minimized window has to be restored to be seen; the asynchronous call does not wait for
    // the thread that owns it.
    if (fn.isIconic(hwnd)) fn.showWindowAsync(hwnd, SW_RESTORE);
    fn.setForegroundWindow(hwnd);
  }
  void restore() override { restoreStyle(false); }

 private:
  void restoreStyle(bool force) {
    if (!styleCaptured || !valid()) return;
    const bool topmost = (fn.windowLongPtr(hwnd, GWL_EXSTYLE) & kTopmostBit) != 0;
    // Without force, a window whose topmost state already matches the original is left where it
    // is.
    if (!force && topmost == originallyTopmost) return;
    fn.setWindowPos(hwnd, originallyTopmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, kMoveFlags);
  }

  const userFunctions& fn;
  HWND hwnd;
  DWORD pid;
  bool styleCaptured = false;
  bool originallyTopmost = false;
};

}  // namespace

std::unique_ptr<noticeWindow> newNativeNoticeWindow(const userFunctions& fn, HWND hwnd, DWORD pid) {
  return std::make_unique<nativeNoticeWindow>(fn, hwnd, pid);
}

namespace {

// State of one enumeration. `fn` and `pids` are borrowed and need to live only until EnumWindows
// returns.
struct terminalWindows {
  const userFunctions* fn;
  const std::set<uint32_t>* pids;
  std::vector<HWND> found;
};

// Collects visible windows of the given processes whose class name matches in full. It returns
// TRUE for rejected windows too, because FALSE would end the enumeration.
BOOL CALLBACK collectTerminal(HWND w, LPARAM param) {
  auto* t = reinterpret_cast<terminalWindows*>(param);
  if (!t->pids->contains(noticePID(*t->fn, w)) || !t->fn->isWindowVisible(w)) return TRUE;
  wchar_t name[256];
  const int n = t->fn->className(w, name, 256);
  if (n > 0 && std::wstring_view(name, n) == L"CASCADIA_HOSTING_WINDOW_CLASS") t->found.push_back(w);
  return TRUE;
}

// Ctrl+C and the console's termination events end the final wait.
std::atomic<HANDLE> signalEvent{nullptr};

// Runs on a thread of its own, so it only sets the event. Returning TRUE marks Ctrl+C as handled,
// which keeps the default handler from ending the process before the wait has cleaned up.
BOOL WINAPI onConsoleSignal(DWORD) {
  if (HANDLE e = signalEvent.load()) SetEvent(e);
  return TRUE;
}

}  // namespace

// Prefers the console's own window when it is visible. Otherwise it looks for a terminal among the
// ancestor processes and then for that terminal's window.
std::unique_ptr<noticeWindow> findNativeNoticeWindow() {
  const userFunctions* f = user();
  if (!f) return nullptr;
  HWND console = f->consoleWindow();
  if (!console) return nullptr;
  if (f->isWindowVisible(console)) return std::make_unique<nativeNoticeWindow>(*f, console, noticePID(*f, console));

  std::map<uint32_t, noticeProcess> processes;
  {
    base::win::UniqueSnapshot snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return nullptr;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    for (BOOL ok = Process32FirstW(snap.Get(), &e); ok; ok = Process32NextW(snap.Get(), &e)) {
      processes[e.th32ProcessID] = {e.th32ParentProcessID, base::Narrow(e.szExeFile)};
    }
  }
  // Two walks, from the owner of the console window and from this process, since either chain may
  // lead to the terminal.
  const std::set<uint32_t> terminals = terminalAncestorPIDs(processes, {noticePID(*f, console), GetCurrentProcessId()});
  if (terminals.empty()) return nullptr;
  terminalWindows t{f, &terminals, {}};
  f->enumWindows(collectTerminal, reinterpret_cast<LPARAM>(&t));
  HWND chosen = nullptr;
  HWND fg = f->foregroundWindow();
  for (HWND w : t.found) {
    if (w == fg) chosen = w;
  }
  // With several windows and none in front, nothing tells which one hosts this console, so none is
  // chosen.
  if (!chosen && t.found.size() == 1) chosen = t.found[0];
  if (!chosen) return nullptr;
  return std::make_unique<nativeNoticeWindow>(*f, chosen, noticePID(*f, chosen));
}

void holdFinalNotice(const std::shared_ptr<noticeFocus>& focus, const std::function<void(std::string_view)>& out) {
  // Closes the focus on each return below. Declared first, it is destroyed last, after the event
  // handle.
  struct release {
    const std::shared_ptr<noticeFocus>& f;
    ~release() {
      if (f) f->close();
    }
  } released{focus};
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  // Drops keys typed during the run, so that an earlier Enter does not dismiss the notice at once.
  FlushConsoleInputBuffer(in);
  out("\n" + std::string(text::kFinalNotice) + "\n");
  if (focus) focus->present();
  DWORD mode = 0;
  // Fails when standard input is a file or a pipe, where no key press can arrive.
  if (!GetConsoleMode(in, &mode)) return;

  base::win::UniqueHandle signalled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!signalled) return;
  // Stored before the handler is registered, so that a signal arriving right afterwards finds the
  // event.
  signalEvent.store(signalled.Get());
  const bool subscribed = SetConsoleCtrlHandler(onConsoleSignal, TRUE);
  for (;;) {
    // Sleeps up to 30 ms for a signal, then looks at the input, so an Enter is noticed within
    // about one tick.
    if (WaitForSingleObject(signalled.Get(), static_cast<DWORD>(kFocusTick.count())) == WAIT_OBJECT_0) break;
    DWORD pending = 0;
    if (!GetNumberOfConsoleInputEvents(in, &pending)) break;
    if (pending == 0) continue;
    INPUT_RECORD records[32];
    DWORD got = 0;
    // Asks for no more records than are pending, at most 32, so the read does not block and miss a
    // signal. With 40 pending, the other 8 are read in the next round.
    if (!ReadConsoleInputW(in, records, pending < 32 ? pending : 32, &got)) break;
    bool enter = false;
    for (DWORD i = 0; i < got; ++i) {
      const INPUT_RECORD& r = records[i];
      if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown && r.Event.KeyEvent.wVirtualKeyCode == VK_RETURN) {
        enter = true;
      }
    }
    if (enter) break;
  }
  // The handler is removed and the pointer cleared before `signalled` closes the event on leaving
  // the function.
  if (subscribed) SetConsoleCtrlHandler(onConsoleSignal, FALSE);
  signalEvent.store(nullptr);
}

}  // namespace vq::setup
