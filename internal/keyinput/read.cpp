// The key entry loop over a console: the key table, the automatic accept after
// a paste and the masked drawing of the field.
#include <algorithm>

#include "internal/keyinput/keyinput.hpp"

namespace vq::keyinput {

namespace {

using namespace std::chrono_literals;

// Bounds how long an interrupt goes unseen: the loop in readConsole checks Interrupted() once per
// wait, and a wait without input ends after this time.
constexpr auto kPoll = 25ms;
constexpr auto kQuiet = 750ms;
// Two bits, so that either one set in a record counts as Ctrl.
constexpr uint32_t kCtrl = 0x4 | 0x8;

base::Error readError() { return base::NewError(std::string(kErrRead)); }
base::Error canceled() { return base::NewError(std::string(kErrCanceled)); }

// Word boundary for the Ctrl moves in press(). A tab, which press() inserts like text, does not
// end a word.
bool isSpace(char32_t c) { return c == U' '; }

// What one key press asks of the loop.
enum class Step { Continue, Accept, Cancel, Fail };

// Applies one key press to the editor. Plain edits only change ed and leave the drawing to
// readConsole, which renders once per batch; Enter draws here, because text has to follow the
// field. key is meaningful to the caller only with Step::Accept.
Step press(Console& console, KeyScreen& screen, LineEditor& ed, const InputRecord& r, const Writer& prompt,
           std::string& key) {
  const bool ctrl = (r.control & kCtrl) != 0;
  const char16_t ch = r.character;
  const uint16_t vk = r.virtualKey;
  if (ch == 3) return Step::Cancel;
  // Three ways to say Enter: a line break may arrive as a character without the key code 13.
  if (vk == 13 || ch == 13 || ch == 10) {
    if (ed.value(false, key)) {
      // The cursor goes to the end first, so the final drawing shows the tail of the field.
      ed.cursor = ed.chars.size();
      if (!render(console, screen, ed) || !prompt("\n")) return Step::Fail;
      return Step::Accept;
    }
    // A refused value empties the field. The message moves the console cursor, so the origin must
    // be read again afterwards, or the next render would draw at the old place.
    ed.clear();
    if (!render(console, screen, ed) || !prompt(kInvalidKey) || !resetOrigin(console, screen)) return Step::Fail;
    return Step::Continue;
  }
  switch (vk) {
    case 27:
      ed.clear();
      return Step::Continue;
    case 8:
      ed.backspace();
      // With "ab cd" and the cursor at the end, Ctrl deletes "cd" and keeps the space. The loop
      // does not run while overflow is nonzero.
      if (ctrl) {
        while (ed.cursor > 0 && ed.overflow == 0 && !isSpace(ed.chars[ed.cursor - 1])) ed.backspace();
      }
      return Step::Continue;
    case 35: ed.cursor = ed.chars.size(); return Step::Continue;
    case 36: ed.cursor = 0; return Step::Continue;
    case 37:
      if (ed.cursor > 0) --ed.cursor;
      // From the end of "ab cd" the cursor goes 5, 4, 3 and stops behind the space.
      if (ctrl) {
        while (ed.cursor > 0 && !isSpace(ed.chars[ed.cursor - 1])) --ed.cursor;
      }
      return Step::Continue;
    case 39:
      if (ed.cursor < ed.chars.size()) ++ed.cursor;
      // From the start of "ab cd" the cursor goes 0, 1, 2 and stops before the space.
      if (ctrl) {
        while (ed.cursor < ed.chars.size() && !isSpace(ed.chars[ed.cursor])) ++ed.cursor;
      }
      return Step::Continue;
    case 45: ed.overwrite = !ed.overwrite; return Step::Continue;
    case 46: ed.del(); return Step::Continue;
    default: break;
  }
  // Ctrl+U empties the field. Other control characters except the tab are dropped, as is the 0 of
  // keys without a character.
  if (ch == 21) {
    ed.clear();
  } else if (ch >= 32 || ch == 9) {
    ed.insert(ch);
  }
  return Step::Continue;
}

}  // namespace

// Makes the current cursor position the start of the field. Nothing is drawn there yet, so drawn
// restarts at 0 and render has no old stars to blank.
bool resetOrigin(Console& console, KeyScreen& screen) {
  screen.drawn = 0;
  return console.CursorPosition(screen.column, screen.row);
}

bool render(Console& console, KeyScreen& screen, const LineEditor& editor) {
  int columns = 0, rows = 0;
  if (!console.ScreenSize(columns, rows) || columns <= 0 || rows <= 0) return false;
  // The window may have shrunk since the origin was taken; the origin is pulled back inside it.
  if (screen.column >= columns - 1) screen.column = 0;
  if (screen.row > rows - 1) screen.row = rows - 1;
  const int room = columns - screen.column;
  if (room < 2) return false;
  // The last column stays free. With 80 columns and the field at column 10, room is 70 and cells
  // is 69.
  const size_t cells = static_cast<size_t>(room - 1);
  // Scrolls so that the cursor stays in view: with 69 cells and the cursor at 100, first is 32 and
  // the cursor sits on cell 68.
  const size_t first = editor.cursor < cells ? 0 : editor.cursor - cells + 1;
  const size_t shown = std::min(editor.chars.size() - std::min(first, editor.chars.size()), cells);
  // Covers what the last call drew: after five stars, three characters give three stars and two
  // blanks.
  const size_t width = std::min(std::max(shown, static_cast<size_t>(screen.drawn)), cells);
  std::u16string line(width, u' ');
  std::fill(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(shown), u'*');
  bool ok = console.SetCursor(screen.column, screen.row) && console.WriteCells(line);
  std::fill(line.begin(), line.end(), u'\0');
  if (!ok) return false;
  screen.drawn = static_cast<int>(width);
  return console.SetCursor(screen.column + static_cast<int>(editor.cursor - first), screen.row);
}

base::Result<std::string> readConsole(Console& console, const Writer& prompt) {
  // Nothing has been set up yet, so this failure returns without finish; later exits go through it
  // to undo the setup.
  if (!console.EnterKeyMode()) return base::Fail(readError());
  console.ListenInterrupt();
  LineEditor ed;
  std::vector<InputRecord> records;
  records.reserve(kRecordBatch);
  bool screen_open = false;
  // Blanks the records and the editor, which hold the typed key, then undoes the setup in reverse
  // order.
  auto finish = [&](base::Result<std::string> r) {
    std::fill(records.begin(), records.end(), InputRecord{});
    records.clear();
    ed.clear();
    if (screen_open) console.CloseScreen();
    console.StopInterrupt();
    console.RestoreMode();
    return r;
  };

  KeyScreen screen;
  if (!prompt(kPrompt)) return finish(base::Fail(readError()));
  screen_open = console.OpenScreen();
  // Taken after the prompt is written, so the field starts right behind it.
  if (!screen_open || !resetOrigin(console, screen)) return finish(base::Fail(readError()));

  bool seen = false;
  auto last = console.Now();
  std::string key;
  while (true) {
    if (console.Interrupted()) return finish(base::Fail(canceled()));
    switch (console.Wait(kPoll)) {
      case Console::WaitResult::Timeout:
        // Accepts without Enter once 750 ms have passed since the last key press. A value refused
        // here stays in the field, and later timeouts try again.
        if (seen && console.Now() - last >= kQuiet && ed.value(true, key)) {
          ed.cursor = ed.chars.size();
          if (!render(console, screen, ed) || !prompt("\n")) return finish(base::Fail(readError()));
          return finish(std::move(key));
        }
        continue;
      case Console::WaitResult::Failed: return finish(base::Fail(readError()));
      case Console::WaitResult::Ready: break;
    }
    records.clear();
    if (!console.ReadRecords(records, kRecordBatch) || records.size() > kRecordBatch) {
      return finish(base::Fail(readError()));
    }
    for (const InputRecord& r : records) {
      // Key releases and other events neither edit the field nor restart the quiet time.
      if (r.kind != kKeyEvent || r.down == 0) continue;
      for (uint16_t i = 0; i < r.repeat; ++i) {
        switch (press(console, screen, ed, r, prompt, key)) {
          case Step::Continue: break;
          case Step::Accept: return finish(std::move(key));
          case Step::Cancel: return finish(base::Fail(canceled()));
          case Step::Fail: return finish(base::Fail(readError()));
        }
      }
      seen = true;
      last = console.Now();
    }
    // Typed characters do not stay in the buffer during the next wait.
    std::fill(records.begin(), records.end(), InputRecord{});
    if (!render(console, screen, ed)) return finish(base::Fail(readError()));
  }
}

}  // namespace vq::keyinput
