// The key editor, its drawing and the menu, driven by scripts on a fake
// console with its own clock.
#include "internal/keyinput/keyinput.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace vq::keyinput {
namespace {

using namespace std::chrono_literals;

// Starts with kKeyStart and has 41 characters, so it can be taken without Enter.
const std::u16string kKey = u"vqk-live-0123456789abcdef0123456789abcdef";

// The repeat count stands for that many presses in one record, which lets a test flood the field
// without thousands of records.
InputRecord keyDown(uint16_t vk, char16_t ch, uint32_t control = 0, uint16_t repeat = 1) {
  InputRecord r;
  r.kind = kKeyEvent;
  r.down = 1;
  r.repeat = repeat;
  r.virtualKey = vk;
  r.character = ch;
  r.control = control;
  return r;
}

// Virtual key 0 leaves the character alone to say what was typed, so these records enter text and
// trigger no editing key.
std::vector<InputRecord> typed(std::u16string_view text) {
  std::vector<InputRecord> out;
  for (char16_t c : text) {
    out.push_back(keyDown(0, c));
    InputRecord up = out.back();
    up.down = 0;
    out.push_back(up);  // releases are skipped
  }
  return out;
}

const InputRecord kEnter = keyDown(13, 13);
const InputRecord kBackspace = keyDown(8, 8);
// Has the same virtual key as kBackspace; the control state and the character 127 set it apart.
const InputRecord kCtrlBackspace = keyDown(8, 127, 0x8);
const InputRecord kEsc = keyDown(27, 27);
const InputRecord kHome = keyDown(36, 0);
const InputRecord kInsert = keyDown(45, 0);

// One wait: records to deliver, or none for a time-out; the clock moves by
// `after` before the wait returns.
struct Step {
  std::vector<InputRecord> records;
  std::chrono::milliseconds after = 25ms;
};

// Plays `steps` in order against a clock that moves only inside Wait, so timing tests run at once
// and give the same result on each run. The public flags make calls fail or record which resources
// are still held.
class FakeConsole final : public Console {
 public:
  std::deque<Step> steps;
  int columns = 80, rows = 25;
  int cursorColumn = 2, cursorRow = 3;
  bool modeFails = false, waitFails = false, interrupt = false;
  bool modeOn = false, listening = false, screenOpen = false;
  std::vector<std::u16string> drawn;
  std::chrono::steady_clock::time_point now{};
  int idle = 0;

  // The single = is meant: it records that the mode is on and yields true, and it is skipped when
  // modeFails is set.
  bool EnterKeyMode() override { return !modeFails && (modeOn = true); }
  void RestoreMode() override { modeOn = false; }
  void ListenInterrupt() override { listening = true; }
  void StopInterrupt() override { listening = false; }
  bool Interrupted() override { return interrupt; }
  WaitResult Wait(std::chrono::milliseconds) override {
    if (waitFails) return WaitResult::Failed;
    if (steps.empty()) {
      now += 25ms;
      // Ends a read that would otherwise poll forever once the script has run out. The cap is
      // 10000 idle waits of 25ms, or 250 seconds on the fake clock.
      return ++idle > 10000 ? WaitResult::Failed : WaitResult::Timeout;
    }
    now += steps.front().after;
    // A step without records is used up here as one time-out. A step with records stays in front
    // until ReadRecords takes it, so ReadRecords may be called only after Ready.
    if (steps.front().records.empty()) {
      steps.pop_front();
      return WaitResult::Timeout;
    }
    return WaitResult::Ready;
  }
  bool ReadRecords(std::vector<InputRecord>& out, size_t max) override {
    EXPECT_EQ(max, kRecordBatch);
    // Hands over the whole step and replaces what `out` held, whatever its length; keep steps
    // within kRecordBatch to match a real read.
    out = steps.front().records;
    steps.pop_front();
    return true;
  }
  std::chrono::steady_clock::time_point Now() override { return now; }
  bool OpenScreen() override { return screenOpen = true; }
  void CloseScreen() override { screenOpen = false; }
  bool ScreenSize(int& c, int& r) override {
    c = columns;
    r = rows;
    return true;
  }
  bool CursorPosition(int& c, int& r) override {
    c = cursorColumn;
    r = cursorRow;
    return true;
  }
  bool SetCursor(int c, int r) override {
    // A column equal to `columns` would already be past the line's end.
    EXPECT_LT(c, columns) << "the cursor stays on the line";
    cursorColumn = c;
    cursorRow = r;
    return true;
  }
  bool WriteCells(std::u16string_view cells) override {
    // Writing does not move the fake cursor; only SetCursor does, so a test sees the position that
    // was set explicitly.
    drawn.emplace_back(cells);
    return true;
  }

  // Runs readConsole with everything written to the prompt collected.
  base::Result<std::string> Run(std::string* prompts = nullptr) {
    std::string text;
    auto r = readConsole(*this, [&](std::string_view s) {
      text += s;
      return true;
    });
    // Checked after success and failure alike, so each test that goes through Run also proves that
    // the mode, the interrupt handler and the screen were given back.
    EXPECT_FALSE(modeOn) << "the console mode is restored";
    EXPECT_FALSE(listening);
    EXPECT_FALSE(screenOpen);
    for (const auto& cells : drawn) {
      // Typed characters must not reach the screen, so a single one in any drawing fails the test.
      EXPECT_EQ(cells.find_first_not_of(u"* "), std::u16string::npos) << "only masks and blanks are drawn";
    }
    if (prompts) *prompts = text;
    return r;
  }
};

// Narrows unit by unit, which is right only for ASCII text such as kKey.
std::string utf8(std::u16string_view s) { return std::string(s.begin(), s.end()); }

TEST(Read, PasteIsTakenAfterQuietTime) {
  FakeConsole c;
  c.steps.push_back({typed(kKey)});
  // The first Wait moves the clock by 25ms before it delivers the paste, so this is the moment the
  // characters arrive.
  auto pasted = c.now + 25ms;
  std::string prompts;
  auto r = c.Run(&prompts);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, utf8(kKey));
  // The fake clock moves in steps of 25ms, so the two bounds allow 750ms or 775ms: 30 or 31 idle
  // waits after the paste.
  EXPECT_GE(c.now - pasted, 750ms);
  EXPECT_LT(c.now - pasted, 800ms);
  EXPECT_EQ(prompts, std::string(kPrompt) + "\n");
  EXPECT_EQ(c.drawn.back(), std::u16string(kKey.size(), u'*'));
}

TEST(Read, TextWithoutTheKeyStartWaitsForEnter) {
  FakeConsole c;
  c.steps.push_back({typed(u"abcdefghijklmnop")});
  // Sixty time-outs make 1500ms, twice the quiet time after which a text with the key start is
  // taken.
  for (int i = 0; i < 60; ++i) c.steps.push_back({});
  c.steps.push_back({{kEnter}});
  auto r = c.Run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "abcdefghijklmnop");
  EXPECT_TRUE(c.steps.empty()) << "nothing was taken before Enter";
}

TEST(Read, InvalidEnterClearsAndAsksAgain) {
  // One input for each way to fail: nothing typed, too short, and 16 characters with a blank
  // inside, which trimming does not remove.
  for (std::u16string bad : {u"", u"abc", u"abcdef ghijklmno"}) {
    FakeConsole c;
    auto first = typed(bad);
    first.push_back(kEnter);
    c.steps.push_back({first});
    auto second = typed(u"abcdefghijklm");
    second.push_back(kEnter);
    c.steps.push_back({second});
    std::string prompts;
    auto r = c.Run(&prompts);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, "abcdefghijklm");
    // The second prompt appears once, and the valid entry after it holds nothing of the rejected
    // text.
    EXPECT_EQ(prompts, std::string(kPrompt) + std::string(kInvalidKey) + "\n");
  }
}

TEST(Read, OverlongKeyIsJudgedOnlyAfterBackspace) {
  // One record repeated 4097 times fills the 4096 places and leaves an overflow of 1.
  std::vector<InputRecord> flood = {keyDown(0, u'a', 0, 4097)};
  {
    FakeConsole c;
    auto step = flood;
    step.push_back(kEnter);
    c.steps.push_back({step});
    std::string prompts;
    EXPECT_FALSE(c.Run(&prompts).has_value());  // nothing more is typed; the fake's idle cap ends the read
    EXPECT_NE(prompts.find(kInvalidKey), std::string::npos);
  }
  FakeConsole c;
  auto step = flood;
  // This backspace only brings the overflow back to 0, so all 4096 stored characters remain and
  // Enter accepts them.
  step.push_back(kBackspace);
  step.push_back(kEnter);
  c.steps.push_back({step});
  auto r = c.Run();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, std::string(4096, 'a'));
}

TEST(Read, EditingKeys) {
  struct Case {
    const char* name;
    std::vector<InputRecord> keys;
    std::string want;
  } cases[] = {
      {"ctrl+backspace takes the last word", [] {
         auto k = typed(u"abcdefghijklmn opq");
         k.push_back(kCtrlBackspace);
         return k;
       }(), "abcdefghijklmn"},
      {"ctrl+backspace at the start stops", [] {
         auto k = typed(u"abcdefghijklm");
         k.push_back(kHome);
         k.push_back(kCtrlBackspace);
         k.push_back(keyDown(37, 0, 0x4));
         return k;
       }(), "abcdefghijklm"},
      {"esc keeps overwrite mode", [] {
         auto k = typed(u"zz");
         k.push_back(kInsert);
         k.push_back(kEsc);
         auto more = typed(u"abcdefghijklm");
         k.insert(k.end(), more.begin(), more.end());
         k.push_back(kHome);
         k.push_back(keyDown(0, u'X'));
         return k;
       }(), "Xbcdefghijklm"},
      {"delete and ctrl+left", [] {
         auto k = typed(u"abcdefgh ijklmnX");
         k.push_back(keyDown(37, 0));  // before X
         k.push_back(keyDown(46, 0));  // delete X
         // Moves to the start of "ijklmn", just behind the blank, so the plain backspace that
         // follows joins the two words.
         k.push_back(keyDown(37, 0, 0x8));
         k.push_back(keyDown(8, 8));  // the space before "ijklmn"
         return k;
       }(), "abcdefghijklmn"},
      {"ctrl+u clears", [] {
         auto k = typed(u"wrong");
         k.push_back(keyDown('U', 21, 0x8));
         auto more = typed(u"abcdefghijklm");
         k.insert(k.end(), more.begin(), more.end());
         return k;
       }(), "abcdefghijklm"},
  };
  for (auto& c : cases) {
    FakeConsole con;
    c.keys.push_back(kEnter);
    con.steps.push_back({c.keys});
    auto r = con.Run();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// The field shows room - 1 cells from the origin, scrolls with the cursor
// and blanks what a longer drawing left.
TEST(Read, FieldIsMaskedScrolledAndBlanked) {
  FakeConsole c;
  c.columns = 20;
  c.cursorColumn = 5;
  // Thirty characters, more than the field can show; Home in the same batch puts the cursor at 0
  // before anything is drawn.
  auto first = typed(u"abcdefghijklmnopqrstuvwxyz0123");
  first.push_back(kHome);
  c.steps.push_back({first});
  c.steps.push_back({{keyDown(35, 0)}});  // End
  c.steps.push_back({{kEsc}});
  auto key = typed(u"abcdefghijklm");
  key.push_back(kEnter);
  c.steps.push_back({key});
  auto r = c.Run();
  ASSERT_TRUE(r.has_value());
  // One drawing for each batch of records, not for each key.
  ASSERT_EQ(c.drawn.size(), 4u);
  EXPECT_EQ(c.drawn[0], std::u16string(14, u'*'));         // room 15, one column kept free
  // With the cursor at 30, the window begins at 17: 13 masks for characters 17 to 29, then the
  // blank cell under the cursor.
  EXPECT_EQ(c.drawn[1], std::u16string(13, u'*') + u" ");  // scrolled: the cursor cell at the end
  EXPECT_EQ(c.drawn[2], std::u16string(14, u' '));         // cleared: the old drawing blanked
  EXPECT_EQ(c.drawn[3], std::u16string(13, u'*') + u" ");
  // Origin 5 plus 13 typed characters is column 18, inside the 20 columns.
  EXPECT_EQ(c.cursorColumn, 5 + 13);
}

TEST(Read, FailuresAndCancels) {
  auto text = [](const base::Result<std::string>& r) { return r ? std::string() : r.error().Text(); };
  {
    FakeConsole c;
    c.steps.push_back({typed(u"abc")});
    // Ctrl+C can also arrive as a key record with character 3; it cancels just like the interrupt
    // flag in the next block.
    c.steps.push_back({{keyDown('C', 3, 0x8)}});
    EXPECT_EQ(text(c.Run()), kErrCanceled);
  }
  {
    FakeConsole c;
    c.interrupt = true;
    EXPECT_EQ(text(c.Run()), kErrCanceled);
  }
  {
    FakeConsole c;
    c.waitFails = true;
    EXPECT_EQ(text(c.Run()), kErrRead);
  }
  {
    FakeConsole c;
    c.columns = 3;
    c.cursorColumn = 2;  // at the last column: the origin moves to 0
    auto k = typed(u"abcdefghijklm");
    k.push_back(kEnter);
    c.steps.push_back({k});
    EXPECT_TRUE(c.Run().has_value());
    EXPECT_EQ(c.drawn.front(), u"*");
  }
  {
    FakeConsole c;
    // One column is always kept free, so a one-column screen has no cell to draw in and the read
    // fails.
    c.columns = 1;
    c.steps.push_back({typed(u"a")});
    EXPECT_EQ(text(c.Run()), kErrRead);
  }
  FakeConsole c;
  c.modeFails = true;
  EXPECT_EQ(text(readConsole(c, [](std::string_view) { return true; })), kErrRead);
  FakeConsole quiet;
  // A prompt that cannot be written fails the read, and the key mode must be off afterwards.
  EXPECT_EQ(text(readConsole(quiet, [](std::string_view) { return false; })), kErrRead);
  EXPECT_FALSE(quiet.modeOn);
}

TEST(Normalize, Bounds) {
  std::string out;
  // Exactly 12 characters remain after trimming, the shortest length allowed; the next text has
  // 11.
  EXPECT_TRUE(normalize("  abcdefghijkl \n", out));
  EXPECT_EQ(out, "abcdefghijkl");
  EXPECT_FALSE(normalize("abcdefghijk", out));
  EXPECT_TRUE(normalize(std::string(4096, '!'), out));
  EXPECT_FALSE(normalize(std::string(4097, '!'), out));
  EXPECT_FALSE(normalize("abcdef\x7fghijkl", out));
  EXPECT_FALSE(normalize("abcdef\xc3\xa9ghijkl", out));
  // Two characters of key start plus ten make the minimum of 12; the second text is as long and
  // fails only on its start.
  EXPECT_TRUE(automaticKey("vq" + std::string(10, 'x'), out));
  EXPECT_FALSE(automaticKey("xv" + std::string(10, 'x'), out));
}

// Feeds the menu fixed bytes; running out of them reads as the end of input.
class FakeMenu final : public MenuInput {
 public:
  explicit FakeMenu(std::string bytes, bool rawFails = false) : bytes_(std::move(bytes)), rawFails_(rawFails) {}
  bool EnterRawMode() override { return !rawFails_ && (raw = true); }
  void RestoreMode() override { raw = false; }
  bool ReadByte(unsigned char& b) override {
    if (at_ >= bytes_.size()) return false;
    b = static_cast<unsigned char>(bytes_[at_++]);
    return true;
  }
  bool raw = false;

 private:
  std::string bytes_;
  size_t at_ = 0;
  bool rawFails_;
};

TEST(Maintenance, Keys) {
  // Cancel is selected at first, so Enter alone cancels. An arrow moves to the other choice and a
  // second one comes back. Input that ends, or byte 3 or 4, cancels even with uninstall selected,
  // while unknown bytes such as x, 9 and the blank change nothing.
  struct Case {
    std::string bytes;
    std::string_view want;
  } cases[] = {
      {"\r", kCancel},          {"2\r", kUninstall},           {"2", kCancel},
      {"\033[D\n", kUninstall}, {"\033[C\033[C\r", kCancel},   {"\033[B\r", kUninstall},
      {"\033x2\r", kCancel},    {"2\033\r", kUninstall},       {"\033[Z\r", kCancel},
      {"2\x03", kCancel},       {"2\x04", kCancel},            {"x9 2\r", kUninstall},
  };
  for (const auto& c : cases) {
    FakeMenu in(c.bytes);
    std::string out;
    std::string got = maintenance(in, [&](std::string_view s) { return out += s, true; }, "Remover o proxy?", true);
    EXPECT_EQ(got, c.want) << c.bytes;
    EXPECT_FALSE(in.raw);
    // The first drawing comes before any key is read and has Cancel in brackets, so this start is
    // the same in all cases.
    EXPECT_TRUE(out.starts_with("Remover o proxy?\n" + std::string(kMenuHint) + "\n\r\033[2K[ Cancelar ]  Desinstalar proxy  "))
        << out;
  }
  FakeMenu selected("\033[C\r");
  std::string out;
  EXPECT_EQ(maintenance(selected, [&](std::string_view s) { return out += s, true; }, "T", true), kUninstall);
  EXPECT_TRUE(out.ends_with("\r\033[2KCancelar  [ Desinstalar proxy ]  \r\n")) << out;
  // The bytes would choose uninstall, but without raw mode the answer must be cancel.
  FakeMenu noRaw("2\r", true);
  EXPECT_EQ(maintenance(noRaw, [](std::string_view) { return true; }, "T", true), kCancel);
}

// A console without virtual-terminal processing prints escapes as text: the
// same keys give the same choices, and the line is redrawn over itself.
TEST(Maintenance, PlainRedrawWithoutEscapes) {
  FakeMenu in("\033[C\033[D\033[C\r");
  std::string out;
  EXPECT_EQ(maintenance(in, [&](std::string_view s) { return out += s, true; }, "Remover o proxy?", false), kUninstall);
  EXPECT_EQ(out.find('\033'), std::string::npos) << out;
  // Four drawings: the first one and one for each arrow. Both forms of the line are 33 characters
  // wide, so each covers the one before without extra blanks.
  EXPECT_EQ(out, "Remover o proxy?\n" + std::string(kMenuHint) + "\n" +
                     "\r[ Cancelar ]  Desinstalar proxy  \rCancelar  [ Desinstalar proxy ]  "
                     "\r[ Cancelar ]  Desinstalar proxy  \rCancelar  [ Desinstalar proxy ]  \r\n");
}

TEST(Console, StandardInputOfTheTestIsNoKeySource) {
  // Test runs have no console on standard input (redirected or absent).
  auto r = Read([](std::string_view) { return true; });
  // Both entry points must return at once with their failure answer and not wait for keys.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kErrRead);
  EXPECT_EQ(Maintenance([](std::string_view) { return true; }, "T"), kCancel);
}

}  // namespace
}  // namespace vq::keyinput
