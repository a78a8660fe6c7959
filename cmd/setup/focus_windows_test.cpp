// The final wait on the real console. The console case runs only in the ctest
// entry that starts the tests on a pseudo-terminal (Wine has a console only
// there); elsewhere it skips.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cmd/setup/focus.hpp"

namespace vq::setup {
namespace {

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

void type(HANDLE in, std::initializer_list<INPUT_RECORD> records) {
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(in, records.begin(), static_cast<DWORD>(records.size()), &written));
  ASSERT_EQ(written, records.size());
}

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
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      DWORD pending = 1;
      while (GetNumberOfConsoleInputEvents(in, &pending) && pending > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Consumed: a wait that ended on them would be over long before this.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      enterSent = true;
      type(in, {key(VK_RETURN, L'\r', true)});
    });
  });
  const bool waitedForEnter = enterSent.load();
  typist.join();
  EXPECT_TRUE(waitedForEnter) << "the wait ended before Enter went down";
  EXPECT_EQ(printed, "\nPressione Enter para fechar.\n");
}

TEST(FinalNoticeConsole, CtrlCEndsTheWait) {
  HANDLE in = consoleInput();
  if (!in) GTEST_SKIP() << "no console";
  std::thread interrupter;
  holdFinalNotice(nullptr, [&](std::string_view) {
    type(in, {key(VK_RETURN, L'\r', false)});
    interrupter = std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    });
  });
  interrupter.join();
  SUCCEED() << "the interrupt ended the wait and the process lives on";
}

TEST(FinalNotice, WithoutAConsoleReturnsAtOnceAndReleases) {
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) GTEST_SKIP() << "standard input is a console";
  auto focus = std::make_shared<noticeFocus>(nullptr, false);
  std::string printed;
  holdFinalNotice(focus, [&](std::string_view s) { printed += s; });
  EXPECT_EQ(printed, "\nPressione Enter para fechar.\n");
}

}  // namespace
}  // namespace vq::setup
