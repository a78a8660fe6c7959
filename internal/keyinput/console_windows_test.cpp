// The key entry and the menu on the real Windows console. These run only in
// the ctest entry that starts the tests on a pseudo-terminal (Wine has a
// console only there); elsewhere they skip.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/console.hpp"
#include "internal/keyinput/keyinput.hpp"

namespace vq::keyinput {
namespace {

HANDLE consoleOrSkip(DWORD& mode) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (GetConsoleMode(in, &mode)) return in;
  if (std::getenv("VQ_REQUIRE_CONSOLE")) ADD_FAILURE() << "standard input is not a console";
  return nullptr;
}

// Puts key presses (and their releases) into the console's input queue.
void type(HANDLE in, std::u16string_view text) {
  std::vector<INPUT_RECORD> records;
  for (char16_t c : text) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = TRUE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = c == u'\r' ? VK_RETURN : 0;
    r.Event.KeyEvent.uChar.UnicodeChar = static_cast<WCHAR>(c);
    records.push_back(r);
    r.Event.KeyEvent.bKeyDown = FALSE;
    records.push_back(r);
  }
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written));
  ASSERT_EQ(written, records.size());
}

TEST(RealConsole, KeyEntry) {
  DWORD before = 0;
  HANDLE in = consoleOrSkip(before);
  if (!in) GTEST_SKIP() << "no console";
  FlushConsoleInputBuffer(in);
  type(in, u"abc\rvqk-live-0123456789abcdef0123456789abcdef\r");
  std::string prompts;
  auto r = Read([&](std::string_view s) { return prompts += s, true; });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "vqk-live-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(prompts, std::string(kPrompt) + std::string(kInvalidKey) + "\n");
  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(in, &after));
  EXPECT_EQ(after, before) << "the console mode is restored";
}

// What the menu wrote, also passed on to the console.
Writer recordingConsole(std::string& out) {
  return [&out](std::string_view s) {
    out += s;
    base::WriteStdout(s);
    return true;
  };
}

DWORD outputMode() {
  DWORD mode = 0;
  EXPECT_TRUE(GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) << "standard output is a console";
  return mode;
}

TEST(RealConsole, Menu) {
  DWORD before = 0;
  HANDLE in = consoleOrSkip(before);
  if (!in) GTEST_SKIP() << "no console";
  const DWORD outBefore = outputMode();
  FlushConsoleInputBuffer(in);
  type(in, u"2\r");
  std::string out;
  EXPECT_EQ(Maintenance(recordingConsole(out), "Remover?"), kUninstall);
  EXPECT_TRUE(out.starts_with("Remover?\n")) << out;
  EXPECT_NE(out.find("\r\033[2K[ Cancelar ]"), std::string::npos) << "this console takes escapes: " << out;
  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(in, &after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(outputMode(), outBefore) << "the output mode is restored";
}

// Wine's console interprets escapes whatever its mode, so the classic console
// that refuses virtual-terminal processing (as older Windows consoles do) is
// this console behind a mode seam: no escape may reach it.
TEST(RealConsole, MenuOnAConsoleThatRefusesVirtualTerminal) {
  DWORD before = 0;
  HANDLE in = consoleOrSkip(before);
  if (!in) GTEST_SKIP() << "no console";
  const DWORD outBefore = outputMode();
  base::ConsoleModeOps real = base::StdoutConsoleMode();
  int refused = 0;
  base::ConsoleModeOps classic{real.get, [&](uint32_t mode) {
                                 if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
                                   ++refused;
                                   SetLastError(ERROR_INVALID_PARAMETER);
                                   return false;
                                 }
                                 return real.set(mode);
                               }};
  if (outBefore & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
    // Already on here: the classic console reports it off.
    classic.get = [&](uint32_t& mode) { return real.get(mode) && ((mode &= ~ENABLE_VIRTUAL_TERMINAL_PROCESSING), true); };
  }
  FlushConsoleInputBuffer(in);
  type(in, u"2\r");
  std::string out;
  EXPECT_EQ(Maintenance(recordingConsole(out), "Remover?", classic), kUninstall);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(out.find('\033'), std::string::npos) << out;
  EXPECT_NE(out.find("\rCancelar  [ Desinstalar proxy ]  \r\n"), std::string::npos) << out;
  EXPECT_EQ(outputMode(), outBefore);
  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(in, &after));
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace vq::keyinput
