// The Windows console behind the key entry and the menu.
#include <windows.h>

#include <atomic>

#include "internal/base/handle_windows.hpp"
#include "internal/keyinput/keyinput.hpp"

namespace vq::keyinput {

namespace {

using ReadConsoleInputWFn = BOOL(WINAPI*)(HANDLE, PINPUT_RECORD, DWORD, LPDWORD);

// Bound by name once, when the package is first used.
ReadConsoleInputWFn readConsoleInput() {
  // The static's initializer runs once even with several threads calling. A failed lookup is kept
  // as well: the pointer stays null and ReadRecords then returns false each time.
  static const ReadConsoleInputWFn fn = [] {
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    return k32 ? reinterpret_cast<ReadConsoleInputWFn>(reinterpret_cast<void*>(GetProcAddress(k32, "ReadConsoleInputW")))
               : nullptr;
  }();
  return fn;
}

// The interrupt queue of one slot: Ctrl+C and Ctrl+Break while a key is read.
std::atomic<bool> g_interrupted{false};

// Windows calls this on a thread of its own, which is why the flag is atomic. TRUE ends the
// handling, so Ctrl+C does not terminate the process; FALSE passes other events, such as closing
// the window, to the next handler.
BOOL WINAPI onInterrupt(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  g_interrupted.store(true);
  return TRUE;
}

// The caller pairs EnterKeyMode with RestoreMode and ListenInterrupt with StopInterrupt, since
// destroying the object undoes neither. The size, cursor and write calls need a successful
// OpenScreen first.
class WinConsole final : public Console {
 public:
  explicit WinConsole(HANDLE in) : in_(in) {}

  bool EnterKeyMode() override {
    if (!GetConsoleMode(in_, &saved_)) return false;
    // A saved mode of 0x1F7 becomes 0x1E1: the OR changes nothing there, and the mask takes out
    // 0x16.
    if (!SetConsoleMode(in_, (saved_ | 0xE1) & ~static_cast<DWORD>(0x216))) return false;
    switched_ = true;
    return true;
  }
  void RestoreMode() override {
    // saved_ holds a real mode only after a successful switch, so without this check a failed
    // EnterKeyMode would be followed by setting mode 0.
    if (switched_) SetConsoleMode(in_, saved_);
    switched_ = false;
  }
  void ListenInterrupt() override {
    // Cleared before the handler is registered, so a press left over from an earlier read cannot
    // cancel this one, and a press right after registration is not lost.
    g_interrupted.store(false);
    listening_ = SetConsoleCtrlHandler(onInterrupt, TRUE) != 0;
  }
  void StopInterrupt() override {
    if (listening_) SetConsoleCtrlHandler(onInterrupt, FALSE);
    listening_ = false;
  }
  bool Interrupted() override { return g_interrupted.exchange(false); }
  WaitResult Wait(std::chrono::milliseconds timeout) override {
    switch (WaitForSingleObject(in_, static_cast<DWORD>(timeout.count()))) {
      case WAIT_OBJECT_0: return WaitResult::Ready;
      case WAIT_TIMEOUT: return WaitResult::Timeout;
      default: return WaitResult::Failed;
    }
  }
  bool ReadRecords(std::vector<InputRecord>& out, size_t max) override {
    ReadConsoleInputWFn read = readConsoleInput();
    if (!read) return false;
    INPUT_RECORD buf[kRecordBatch];
    DWORD n = 0;
    // ReadConsoleInputW blocks while the queue is empty, so Wait should have returned Ready first.
    // A max of 1000 is cut to the 256 records that buf holds, and the check on n keeps the loop
    // inside buf.
    bool ok = read(in_, buf, static_cast<DWORD>(std::min(max, kRecordBatch)), &n) != 0 && n <= kRecordBatch;
    for (DWORD i = 0; ok && i < n; ++i) {
      InputRecord r;
      // Other events, such as a resize, are passed on with their kind and zeros elsewhere; the
      // caller tells them apart by kind.
      r.kind = buf[i].EventType;
      if (buf[i].EventType == KEY_EVENT) {
        const KEY_EVENT_RECORD& k = buf[i].Event.KeyEvent;
        r.down = static_cast<uint32_t>(k.bKeyDown);
        r.repeat = k.wRepeatCount;
        r.virtualKey = k.wVirtualKeyCode;
        r.scan = k.wVirtualScanCode;
        r.character = static_cast<char16_t>(k.uChar.UnicodeChar);
        r.control = k.dwControlKeyState;
      }
      out.push_back(r);
    }
    // buf held the typed characters. SecureZeroMemory is used because a plain memset on a buffer
    // about to go out of scope may be optimized away.
    SecureZeroMemory(buf, sizeof buf);
    return ok;
  }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  bool OpenScreen() override {
    // CONOUT$ names the active screen buffer, so the field can be drawn even when standard output
    // is redirected.
    screen_.Reset(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    return screen_.Valid();
  }
  void CloseScreen() override { screen_.Reset(); }
  bool ScreenSize(int& columns, int& rows) override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen_.Get(), &info)) return false;
    // This is the size of the whole buffer, not of the visible window; cursor positions use the
    // same coordinates.
    columns = info.dwSize.X;
    rows = info.dwSize.Y;
    return true;
  }
  bool CursorPosition(int& column, int& row) override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen_.Get(), &info)) return false;
    column = info.dwCursorPosition.X;
    row = info.dwCursorPosition.Y;
    return true;
  }
  bool SetCursor(int column, int row) override {
    return SetConsoleCursorPosition(screen_.Get(), COORD{static_cast<SHORT>(column), static_cast<SHORT>(row)}) != 0;
  }
  bool WriteCells(std::u16string_view cells) override {
    DWORD written = 0;
    return WriteConsoleW(screen_.Get(), cells.data(), static_cast<DWORD>(cells.size()), &written, nullptr) != 0 &&
           written == cells.size();
  }

 private:
  HANDLE in_;  // the process's standard input, not ours to close
  DWORD saved_ = 0;
  bool switched_ = false;
  bool listening_ = false;
  base::win::UniqueHandle screen_;
};

class WinMenuInput final : public MenuInput {
 public:
  explicit WinMenuInput(HANDLE in) : in_(in) {}
  bool EnterRawMode() override {
    if (!GetConsoleMode(in_, &saved_)) return false;
    // With processed input off, Ctrl+C arrives as byte 3 instead of raising an event, and with
    // terminal input on, the arrows arrive as sequences such as ESC [ C.
    DWORD raw = (saved_ & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                ENABLE_VIRTUAL_TERMINAL_INPUT;
    if (!SetConsoleMode(in_, raw)) return false;
    switched_ = true;
    return true;
  }
  void RestoreMode() override {
    if (switched_) SetConsoleMode(in_, saved_);
    switched_ = false;
  }
  bool ReadByte(unsigned char& b) override {
    DWORD n = 0;
    // A successful read of zero bytes is the end of input, so n is checked too.
    return ReadFile(in_, &b, 1, &n, nullptr) != 0 && n == 1;
  }

 private:
  HANDLE in_;
  DWORD saved_ = 0;
  bool switched_ = false;
};

HANDLE consoleInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so a pipe or a file on standard input gives
  // nullptr here.
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return nullptr;
  return in;
}

}  // namespace

base::Result<std::string> Read(const Writer& prompt) {
  HANDLE in = consoleInput();
  if (!in) return base::Fail(base::NewError(std::string(kErrRead)));
  WinConsole console(in);
  return readConsole(console, prompt);
}

std::string Maintenance(const Writer& out, std::string_view title, const base::ConsoleModeOps& screen) {
  HANDLE in = consoleInput();
  if (!in) return std::string(kCancel);
  WinMenuInput input(in);
  // A named local, so that it lives until maintenance has returned.
  const base::VirtualTerminal vt(screen);
  return maintenance(input, out, title, vt.On());
}

std::string Maintenance(const Writer& out, std::string_view title) {
  return Maintenance(out, title, base::StdoutConsoleMode());
}

}  // namespace vq::keyinput
