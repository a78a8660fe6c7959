/*
 * Tests the focus through a fake window whose clock, input and foreground are plain values. Most
 * tests switch the watcher off and call observe themselves, so each step happens at a chosen tick;
 * one test runs the real thread. The counters in Screen show whether the console was raised,
 * activated or restored. The remaining tests cover capturing, the key states and the process walk.
 */
#include "cmd/setup/focus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace vq::setup {
namespace {

constexpr uintptr_t kConsole = 100;
constexpr uintptr_t kApp = 200;

// What a fake console window sees and what was done to it.
struct Screen {
  // These are atomic because the watcher test changes them from the test thread while the watcher
  // reads them.
  std::atomic<uintptr_t> fg{kConsole};
  std::atomic<uint32_t> now{10000};
  std::atomic<uint32_t> input{9000};
  std::atomic<bool> covered{false};
  std::atomic<bool> valid{true};
  std::atomic<bool> raiseWorks{true};
  std::deque<bool> choices;  // answers of choiceInput, then false
  std::atomic<int> choiceQueries{0}, raises{0}, restores{0}, activates{0};
};

// Borrows the Screen, which must therefore be declared before the focus and outlive it, since
// closing the focus may still call restore.
class fakeWindow final : public noticeWindow {
 public:
  explicit fakeWindow(Screen& s) : s(s) {}
  void activate() override { ++s.activates; }
  bool choiceInput() override {
    ++s.choiceQueries;
    if (s.choices.empty()) return false;
    bool c = s.choices.front();
    s.choices.pop_front();
    return c;
  }
  bool coveredByForeground() override { return s.covered; }
  uintptr_t foreground() override { return s.fg; }
  uintptr_t handle() override { return kConsole; }
  uint32_t inputTime() override { return s.input; }
  // The attempt is counted even when raiseWorks is false, so `raises` counts calls and not
  // successes.
  bool raise() override { return ++s.raises, s.raiseWorks.load(); }
  void restore() override { ++s.restores; }
  uint32_t tickTime() override { return s.now; }
  bool valid() override { return s.valid; }

 private:
  Screen& s;
};

// Returns a focus without a watcher, on which arm has run. It is closed already if the screen did
// not have the console in front.
std::unique_ptr<noticeFocus> armed(Screen& s) {
  auto f = std::make_unique<noticeFocus>(std::make_unique<fakeWindow>(s), false);
  f->arm();
  return f;
}

// Arming uses up the queued press. If it stayed queued, the observation below would see a choice 0
// ms old and input 10 ms old that differs from the baseline 9000, and would release the focus.
TEST(NoticeFocus, ArmingRaisesOnceAndClearsEarlierPresses) {
  Screen s;
  s.choices = {true};  // a press from before the launch
  auto f = armed(s);
  EXPECT_EQ(s.raises, 1);
  EXPECT_EQ(s.choiceQueries, 1);
  s.fg = kApp;
  s.input = s.now - 10;
  f->observe();
  EXPECT_EQ(s.restores, 0) << "the earlier press does not count";
}

// Another window in front at arming closes the focus for good, so a later cover or present has no
// effect.
TEST(NoticeFocus, NotInFrontAtArmingIsNeverRaised) {
  Screen s;
  s.fg = kApp;
  auto f = armed(s);
  s.covered = true;
  f->observe();
  f->present();
  EXPECT_EQ(s.raises, 0);
  EXPECT_EQ(s.activates, 0);
  EXPECT_EQ(s.restores, 0);
}

TEST(NoticeFocus, CoverWithoutInputIsRaised) {
  Screen s;
  auto f = armed(s);
  s.fg = kApp;
  f->observe();
  EXPECT_EQ(s.raises, 1) << "not covered: nothing";
  s.covered = true;
  f->observe();
  f->observe();
  // Arming raised once and each of the two covered observations once more, which makes 3.
  EXPECT_EQ(s.raises, 3);
  f->close();
  EXPECT_EQ(s.restores, 1);
  f->close();
  f->observe();
  EXPECT_EQ(s.restores, 1) << "released once";
  EXPECT_EQ(s.raises, 3);
}

// Armed at `start` with the last input at start + armInput (the baseline);
// a choice at start + choiceAfter with the console in front; then the app in
// front with the last input at start + inputAfter, observed at start + nowAfter.
struct ChoiceRow {
  std::string name;
  uint32_t start;
  int32_t armInput, choiceAfter, inputAfter, nowAfter;
  bool released;
};

// The limits are inclusive. A click at 10100 observed at 10700 is 600 ms old and releases, while
// at 10701 it is too old. Input at 10100 observed at 10601 is 501 ms old and does not count. In
// the wrap row the click at 0xFFFFFFE4 is observed at 0xAC, which is still only 200 ms later.
TEST(NoticeFocus, UserChoosingAnotherWindowReleases) {
  for (const ChoiceRow& row : std::vector<ChoiceRow>{
           {"fresh click", 10000, -1000, 100, 90, 150, true},
           {"click 600 ms ago", 10000, -1000, 100, 600, 700, true},
           {"click 601 ms ago", 10000, -1000, 100, 600, 701, false},
           {"input 501 ms old", 10000, -1000, 100, 100, 601, false},
           {"input is the baseline", 10000, -10, 100, -10, 150, false},
           {"tick wrap", 0xFFFFFF80u, -1000, 100, 90, 300, true},
       }) {
    SCOPED_TRACE(row.name);
    Screen s;
    s.now = row.start;
    s.input = row.start + row.armInput;
    auto f = armed(s);
    s.now = row.start + row.choiceAfter;
    // Queued after arming, which would otherwise have used it up.
    s.choices = {true};
    f->observe();  // the click, console still in front
    s.fg = kApp;
    s.input = row.start + row.inputAfter;
    s.now = row.start + row.nowAfter;
    s.covered = true;
    const int before = s.raises;
    f->observe();
    EXPECT_EQ(s.restores, row.released ? 1 : 0);
    // The app covers the console in each row, so a focus that was not released must answer with
    // exactly one raise.
    EXPECT_EQ(s.raises - before, row.released ? 0 : 1);
  }
}

TEST(NoticeFocus, PresentActivatesOnceUnlessTheUserChoseOther) {
  Screen s;
  auto f = armed(s);
  f->present();
  f->present();
  EXPECT_EQ(s.activates, 1);

  // No observation runs on this second screen, so present itself has to notice the press and the
  // new foreground window.
  Screen t;
  auto g = armed(t);
  t.choices = {true};
  t.fg = kApp;
  t.input = t.now - 5;
  g->present();
  EXPECT_EQ(t.activates, 0);
  EXPECT_EQ(t.restores, 1);
}

// A raise that failed leaves nothing to undo, so closing on the invalid window must not call
// restore.
TEST(NoticeFocus, InvalidWindowReleasesAndUnraisedIsNotRestored) {
  Screen s;
  s.raiseWorks = false;
  auto f = armed(s);
  s.valid = false;
  f->observe();
  f->present();
  EXPECT_EQ(s.restores, 0) << "never raised, nothing to restore";
  EXPECT_EQ(s.activates, 0);
}

TEST(NoticeFocus, WatcherRaisesAndEndsOnClose) {
  Screen s;
  noticeFocus f(std::make_unique<fakeWindow>(s), true);
  f.arm();
  s.fg = kApp;
  s.covered = true;
  // The deadline turns a watcher that never raises into a failed expectation instead of an endless
  // wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.raises < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(s.raises, 2);
  f.close();
  const int after = s.raises;
  // Spans about three ticks of 30 ms, enough for a watcher that was still running to raise the
  // covered console again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.raises, after) << "the watcher has ended";
  EXPECT_EQ(s.restores, 1);
}

// With no window, arm returns before it starts a thread, even though the watcher is requested.
TEST(NoticeFocus, WithoutAWindowOnlyCloseActs) {
  noticeFocus f(nullptr, true);
  f.arm();
  f.observe();
  f.present();
  f.close();
}

TEST(CaptureNoticeFocus, OnlyInteractiveRunsThatOpenAClient) {
  int finds = 0;
  // Finds no window but counts the searches. The focus is expected even so, and an excluded run
  // must not search at all.
  const noticeWindowFinder find = [&finds]() -> std::unique_ptr<noticeWindow> { return ++finds, nullptr; };
  struct Row {
    std::string name;
    bool interactive;
    std::function<void(Options&)> set;
    bool focus;
  };
  for (const Row& row : std::vector<Row>{
           {"interactive install", true, [](Options&) {}, true},
           {"not interactive", false, [](Options&) {}, false},
           {"json", true, [](Options& o) { o.json = true; }, false},
           {"non-interactive", true, [](Options& o) { o.nonInteractive = true; }, false},
           {"no-open", true, [](Options& o) { o.noOpen = true; }, false},
           {"diagnose", true, [](Options& o) { o.diagnose = true; }, false},
           {"uninstall", true, [](Options& o) { o.uninstall = true; }, false},
           {"sandbox", true, [](Options& o) { o.sandbox = "/sb"; }, false},
       }) {
    SCOPED_TRACE(row.name);
    Options o;
    row.set(o);
    finds = 0;
    EXPECT_EQ(captureNoticeFocus(row.interactive, o, find) != nullptr, row.focus);
    EXPECT_EQ(finds, row.focus ? 1 : 0);
  }
}

TEST(ArmNoticeFocus, ThroughTheContext) {
  armNoticeFocus(base::Context::Background());  // no focus: nothing
  Screen s;
  auto focus = std::make_shared<noticeFocus>(std::make_unique<fakeWindow>(s), false);
  armNoticeFocus(withNoticeFocus(base::Context::Background(), focus));
  EXPECT_EQ(s.raises, 1);
  focus->close();
  EXPECT_EQ(s.restores, 1);
}

// Only the bits 0x8000 and 0x0001 count, so 0x4000 and 0x0002 in the last row are ignored. Alt or
// Tab alone is no choice, but Alt held with a Tab pressed since the last query is.
TEST(ChoiceInput, KeyStates) {
  struct Row {
    std::array<uint16_t, 9> states;
    bool choice;
  };
  for (const Row& row : std::vector<Row>{
           {{}, false},
           {{0x8000}, true},
           {{0, 0, 0, 0, 1}, true},
           {{0, 0, 0, 0, 0, 0x8000}, false},
           {{0, 0, 0, 0, 0, 0, 0x0001}, false},
           {{0, 0, 0, 0, 0, 0x8000, 0x0001}, true},
           {{0, 0, 0, 0, 0, 0, 0, 0x8000}, true},
           {{0, 0, 0, 0, 0, 0, 0, 0, 0x0001}, true},
           {{0x4000, 0x0002}, false},
       }) {
    EXPECT_EQ(choiceFromKeyStates(row.states), row.choice)
        << row.states[0] << " " << row.states[5] << " " << row.states[6] << " " << row.states[7];
  }
}

// The name matches without regard to case, and a start process counts as well as its ancestors.
// From 20 the walk goes to 21 and stops on returning to 20.
TEST(TerminalAncestorPIDs, Walks) {
  std::map<uint32_t, noticeProcess> p{
      {10, {9, "conhost.exe"}},     {9, {8, "windowsterminal.EXE"}}, {8, {0, "explorer.exe"}},
      {20, {21, "cmd.exe"}},        {21, {20, "WindowsTerminal.exe"}},  // a cycle
      {30, {99, "WindowsTerminal.exe"}},                                 // missing parent
  };
  EXPECT_EQ(terminalAncestorPIDs(p, {10}), (std::set<uint32_t>{9}));
  EXPECT_EQ(terminalAncestorPIDs(p, {20}), (std::set<uint32_t>{21}));
  EXPECT_EQ(terminalAncestorPIDs(p, {30, 8}), (std::set<uint32_t>{30}));
  EXPECT_TRUE(terminalAncestorPIDs(p, {0, 99}).empty());
  // A chain of 40: only the first 32 steps, the start included, are walked.
  std::map<uint32_t, noticeProcess> chain;
  // Step 0 looks at id 1, so step 31, the last, looks at id 32. The terminal at id 33 is just out
  // of reach.
  for (uint32_t id = 1; id <= 40; ++id) chain[id] = {id + 1, id == 32 || id == 33 ? "WindowsTerminal.exe" : "x.exe"};
  EXPECT_EQ(terminalAncestorPIDs(chain, {1}), (std::set<uint32_t>{32}));
}

}  // namespace
}  // namespace vq::setup
