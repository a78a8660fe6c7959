#include "internal/base/console.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vq::base {
namespace {

// A console whose mode answers as scripted, and every mode set on it.
struct FakeConsole {
  bool present = true;
  uint32_t mode = 0x3;
  bool refuseVT = false;  // SetConsoleMode fails for a mode with the flag (older consoles)
  bool dropVT = false;    // the call succeeds, the flag does not stay
  std::vector<uint32_t> sets;

  ConsoleModeOps Ops() {
    return {[this](uint32_t& m) {
              if (!present) return false;
              m = mode;
              return true;
            },
            [this](uint32_t m) {
              sets.push_back(m);
              if (refuseVT && (m & kVirtualTerminalProcessing)) return false;
              mode = dropVT ? m & ~kVirtualTerminalProcessing : m;
              return true;
            }};
  }
};

TEST(VirtualTerminal, OnOnlyWhenTheConsoleKeepsIt) {
  struct Case {
    const char* name;
    FakeConsole console;
    bool on;
    std::vector<uint32_t> setsWhileOn;  // the mode calls made by the switch itself
    std::vector<uint32_t> setsAfter;    // after Restore
  };
  Case cases[] = {
      {"no console", {.present = false}, false, {}, {}},
      {"accepted", {}, true, {0x7}, {0x7, 0x3}},
      {"already on", {.mode = 0x7}, true, {}, {}},
      {"refused", {.refuseVT = true}, false, {0x7}, {0x7}},
      {"taken but not kept", {.dropVT = true}, false, {0x7, 0x3}, {0x7, 0x3}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t before = c.console.mode;
    VirtualTerminal vt(c.console.Ops());
    EXPECT_EQ(vt.On(), c.on);
    EXPECT_EQ(c.console.sets, c.setsWhileOn);
    vt.Restore();
    EXPECT_FALSE(vt.On());
    EXPECT_EQ(c.console.sets, c.setsAfter);
    EXPECT_EQ(c.console.mode, before) << "the old mode is back";
  }
}

TEST(VirtualTerminal, TheDestructorPutsTheModeBack) {
  FakeConsole console;
  {
    VirtualTerminal vt(console.Ops());
    ASSERT_TRUE(vt.On());
    EXPECT_EQ(console.mode, 0x7u);
  }
  EXPECT_EQ(console.mode, 0x3u);
}

}  // namespace
}  // namespace vq::base
