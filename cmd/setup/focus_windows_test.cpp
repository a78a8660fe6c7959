// The final wait on the real console. The console case runs only in the ctest
// entry that starts the tests on a pseudo-terminal (Wine has a console only
// there); elsewhere it skips.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cmd/setup/focus_windows.hpp"

namespace vq::setup {
namespace {

// Tests the closing prompt against a real console, and the native notice window against a fake
// desktop. The console cases feed key records or a Ctrl+C to the process's own console while
// holdFinalNotice waits. They start from its print callback, because that runs once the wait has
// been set up. The window cases put a list of fake windows behind the global desk and pass
// newNativeNoticeWindow a table of captureless lambdas that read and record through it. A test
// must therefore point desk at its own fakeDesktop before it calls anything through the table.
INPUT_RECORD key(WORD vk, wchar_t c, bool down) {
  INPUT_RECORD r{};
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = down;
  r.Event.KeyEvent.wRepeatCount = 1;
  r.Event.KeyEvent.wVirtualKeyCode = vk;
  r.Event.KeyEvent.uChar.UnicodeChar = c;
  return r;
}

// Standard input when it is a console; a failure where one is required.
HANDLE consoleInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(in, &mode)) return in;
  if (std::getenv("VQ_REQUIRE_CONSOLE")) ADD_FAILURE() << "standard input is not a console";
  return nullptr;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, and
// the calling test or thread carries on.
void type(HANDLE in, std::initializer_list<INPUT_RECORD> records) {
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(in, records.begin(), static_cast<DWORD>(records.size()), &written));
  ASSERT_EQ(written, records.size());
}

// The key-up of Enter and the letter A must be consumed without ending the wait, and only the
// later key-down of Enter may end it. The flag enterSent records which of the two happened.
TEST(FinalNoticeConsole, OnlyAnEnterKeyDownEndsTheWait) {
  HANDLE in = consoleInput();
  if (!in) GTEST_SKIP() << "no console";
  std::atomic<bool> enterSent{false};
  std::thread typist;
  std::string printed;
  holdFinalNotice(nullptr, [&](std::string_view s) {
    printed += s;
    // Typed after the wait flushed the buffer: a key-up of Enter and another key.
    type(in, {key(VK_RETURN, L'\r', false), key('A', L'a', true), key('A', L'a', false)});
    typist = std::thread([&] {
      // The deadline bounds the polling, so the thread goes on to send Enter, and can be joined,
      // even if the earlier records are never consumed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Starts above zero so that the loop condition does not depend on an unset value; each
      // successful query overwrites it.
      DWORD pending = 1;
      while (GetNumberOfConsoleInputEvents(in, &pending) && pending > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Consumed: a wait that ended on them would be over long before this.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Set before Enter is typed. In the other order the wait could end and the flag be read
      // while it was still false.
      enterSent = true;
      type(in, {key(VK_RETURN, L'\r', true)});
    });
  });
  // Read before the join, since after the join the flag is true however the wait ended.
  const bool waitedForEnter = enterSent.load();
  // A std::thread that is still joinable when destroyed ends the process. The thread also uses
  // locals of this test by reference.
  typist.join();
  EXPECT_TRUE(waitedForEnter) << "the wait ended before Enter went down";
  EXPECT_EQ(printed, "\nPressione Enter para fechar.\n");
}

TEST(FinalNoticeConsole, CtrlCEndsTheWait) {
  HANDLE in = consoleInput();
  if (!in) GTEST_SKIP() << "no console";
  std::thread interrupter;
  holdFinalNotice(nullptr, [&](std::string_view) {
    // A key-up of Enter alone must not end the wait, so the interrupt is left to do it.
    type(in, {key(VK_RETURN, L'\r', false)});
    interrupter = std::thread([] {
      // Gives the callback time to return and the wait time to begin before the interrupt arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Group 0 sends the event to every process that shares this console, the test process
      // included.
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    });
  });
  interrupter.join();
  // Reaching this line is the proof: a wait that ignored the interrupt would hang, and an
  // unhandled Ctrl+C would have ended the process.
  SUCCEED() << "the interrupt ended the wait and the process lives on";
}

// A desktop of fake windows in z-order, top first, for the notice window's calls.
struct fakeDesktop {
  struct win {
    HWND h;
    LONG_PTR exstyle;
  };
  std::vector<win> z;
  HWND fg = nullptr;
  DWORD owner = 7;
  bool iconic = false;
  // Counts calls to asyncKeyState, so a test can tell whether a scan stopped at the first pressed
  // key.
  int keyQueries = 0;
  SHORT keyState = 0;
  struct move {
    HWND h, after;
    UINT flags;
  };
  std::vector<move> moves;
  std::vector<std::string> calls;  // activate's order
};
// Global because the table holds plain function pointers, and a lambda converts to one only when
// it captures nothing.
fakeDesktop* desk = nullptr;

HWND kConsoleWnd = reinterpret_cast<HWND>(0x100);
HWND kAppWnd = reinterpret_cast<HWND>(0x200);
HWND kOtherWnd = reinterpret_cast<HWND>(0x300);

// Returns a pointer into desk->z, valid only until that vector is changed. Null means the handle
// is not on the desktop, which is how isWindow reports a window as gone.
fakeDesktop::win* find(HWND h) {
  for (auto& w : desk->z) {
    if (w.h == h) return &w;
  }
  return nullptr;
}

// Members not assigned here stay null from the value initialization, among them enumWindows and
// consoleWindow, so complete() is false for this table. A test whose path reaches one of them must
// add a fake first.
userFunctions fakeFunctions() {
  userFunctions f{};
  f.isWindow = [](HWND h) -> BOOL { return find(h) != nullptr; };
  // The comma operator stores the owner through pid and then returns 1 as the thread id. All
  // windows share the one owner.
  f.windowThreadProcessId = [](HWND, LPDWORD pid) -> DWORD { return *pid = desk->owner, 1; };
  f.foregroundWindow = []() -> HWND { return desk->fg; };
  f.lastInputInfo = [](PLASTINPUTINFO) -> BOOL { return FALSE; };
  f.asyncKeyState = [](int) -> SHORT { return ++desk->keyQueries, desk->keyState; };
  f.windowLongPtr = [](HWND h, int) -> LONG_PTR { return find(h) ? find(h)->exstyle : 0; };
  // Only records the request. It changes neither the z-order nor the extended style, so a test
  // that needs a new band sets exstyle itself.
  f.setWindowPos = [](HWND h, HWND after, int, int, int, int, UINT flags) -> BOOL {
    desk->moves.push_back({h, after, flags});
    return TRUE;
  };
  // The list runs from the top down, so the window above index i is at i - 1. With app, other,
  // console, the one above console is other, and the one above app is null, which ends an upward
  // walk.
  f.getWindow = [](HWND h, UINT rel) -> HWND {
    for (size_t i = 0; i < desk->z.size(); ++i) {
      if (desk->z[i].h == h && rel == GW_HWNDPREV) return i == 0 ? nullptr : desk->z[i - 1].h;
    }
    return nullptr;
  };
  f.isIconic = [](HWND) -> BOOL { return desk->iconic; };
  f.showWindowAsync = [](HWND, int cmd) -> BOOL { return desk->calls.push_back("show " + std::to_string(cmd)), TRUE; };
  f.setForegroundWindow = [](HWND) -> BOOL { return desk->calls.push_back("foreground"), TRUE; };
  return f;
}

const HWND kTop = HWND_TOPMOST, kNoTop = HWND_NOTOPMOST;

// The console counts as covered only when the foreground window stands above it and is not
// topmost. The second row shows that a third window between the two changes nothing.
TEST(NativeNoticeWindow, CoveredOnlyByAnOrdinaryWindowAbove) {
  struct Row {
    std::string name;
    std::vector<fakeDesktop::win> z;
    HWND fg;
    bool covered;
  };
  for (const Row& row : std::vector<Row>{
           {"app above", {{kAppWnd, 0}, {kConsoleWnd, 0}}, kAppWnd, true},
           {"app two above", {{kAppWnd, 0}, {kOtherWnd, 0}, {kConsoleWnd, 0}}, kAppWnd, true},
           {"topmost app above", {{kAppWnd, WS_EX_TOPMOST}, {kConsoleWnd, 0}}, kAppWnd, false},
           {"app below", {{kConsoleWnd, 0}, {kAppWnd, 0}}, kAppWnd, false},
           {"console in front", {{kConsoleWnd, 0}, {kAppWnd, 0}}, kConsoleWnd, false},
           {"no foreground", {{kAppWnd, 0}, {kConsoleWnd, 0}}, nullptr, false},
       }) {
    SCOPED_TRACE(row.name);
    fakeDesktop d;
    desk = &d;
    d.z = row.z;
    d.fg = row.fg;
    const userFunctions fn = fakeFunctions();
    auto w = newNativeNoticeWindow(fn, kConsoleWnd, 7);
    EXPECT_EQ(w->coveredByForeground(), row.covered);
  }
}

// raise makes two moves, to topmost and straight back to the window's own band. restore moves the
// window only if its band differs from the first one seen. For the ordinary console, the style is
// switched to topmost by hand, and restore then answers with a single move to kNoTop.
TEST(NativeNoticeWindow, RaiseAndRestoreKeepTheOriginalBand) {
  const UINT flags = 0x4213;
  for (bool topmost : {false, true}) {
    SCOPED_TRACE(topmost);
    fakeDesktop d;
    desk = &d;
    d.z = {{kAppWnd, 0}, {kConsoleWnd, topmost ? WS_EX_TOPMOST : 0}};
    const userFunctions fn = fakeFunctions();
    auto w = newNativeNoticeWindow(fn, kConsoleWnd, 7);
    EXPECT_TRUE(w->raise());
    ASSERT_EQ(d.moves.size(), 2u);
    EXPECT_EQ(d.moves[0].after, kTop);
    EXPECT_EQ(d.moves[1].after, topmost ? kTop : kNoTop) << "back to its own band at once";
    for (const auto& m : d.moves) {
      EXPECT_EQ(m.h, kConsoleWnd);
      EXPECT_EQ(m.flags, flags);
    }
    d.moves.clear();
    w->restore();
    EXPECT_TRUE(d.moves.empty()) << "the band did not change";
    // Something changed the console's band: the release puts it back.
    find(kConsoleWnd)->exstyle = topmost ? 0 : WS_EX_TOPMOST;
    (void)w->raise();  // the style seen first stays the original
    // Drops the moves of the second raise, so the count below belongs to restore alone.
    d.moves.clear();
    w->restore();
    ASSERT_EQ(d.moves.size(), 1u);
    EXPECT_EQ(d.moves[0].after, topmost ? kTop : kNoTop);
  }
}

TEST(NativeNoticeWindow, ValidityChoiceAndActivation) {
  fakeDesktop d;
  desk = &d;
  d.z = {{kConsoleWnd, 0}};
  const userFunctions fn = fakeFunctions();
  auto w = newNativeNoticeWindow(fn, kConsoleWnd, 7);
  EXPECT_TRUE(w->valid());
  d.keyState = 0;
  EXPECT_FALSE(w->choiceInput());
  EXPECT_EQ(d.keyQueries, 9) << "every key every time";
  // The high bit of the result means the key is down. The count then goes from 9 to 18, so the
  // scan goes through all its keys even when the first is already pressed.
  d.keyState = static_cast<SHORT>(0x8000);
  EXPECT_TRUE(w->choiceInput());
  EXPECT_EQ(d.keyQueries, 18);
  d.iconic = true;
  w->activate();
  EXPECT_EQ(d.calls, (std::vector<std::string>{"show 9", "foreground"}));
  // The handle still exists, but its owner no longer matches the pid 7 given at construction, so
  // the window is invalid and raise refuses.
  d.owner = 8;
  EXPECT_FALSE(w->valid()) << "another process owns the handle now";
  EXPECT_FALSE(w->raise());
  d.z.clear();
  // Puts the matching owner back, so that only the missing window can make valid() false.
  d.owner = 7;
  EXPECT_FALSE(w->valid());
  desk = nullptr;
}

TEST(FinalNotice, WithoutAConsoleReturnsAtOnceAndReleases) {
  DWORD mode = 0;
  // On a console the call would wait for an Enter that nobody presses, so the test runs only where
  // standard input is something else. The prompt must be printed even then.
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) GTEST_SKIP() << "standard input is a console";
  auto focus = std::make_shared<noticeFocus>(nullptr, false);
  std::string printed;
  holdFinalNotice(focus, [&](std::string_view s) { printed += s; });
  EXPECT_EQ(printed, "\nPressione Enter para fechar.\n");
}

}  // namespace
}  // namespace vq::setup
