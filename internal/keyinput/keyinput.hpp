// Reading the customer key from the Windows console without showing it, and
// the one-line arrow-key menu that confirms an uninstall. The editor, its key
// table, the drawing of the field and the menu run over small console
// interfaces, so that scripts drive them on any build; only Windows has a
// console to read from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/console.hpp"
#include "internal/base/error.hpp"

namespace vq::keyinput {

inline constexpr std::string_view kErrRead = "E_KEY_READ: nao foi possivel acessar o terminal";
inline constexpr std::string_view kErrCanceled = "E_KEY_CANCELED: entrada cancelada; nada configurado";
inline constexpr std::string_view kPrompt =
    "Cole com Ctrl+V ou botão direito do mouse a chave que você recebeu. A leitura é automática; Enter também "
    "funciona.\nChave: ";
inline constexpr std::string_view kInvalidKey = "\nChave invalida. Cole somente a chave.\nChave: ";
inline constexpr std::string_view kMenuHint =
    "Escolha com as setas e pressione Enter. O Codex e suas conversas serao mantidos.";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kUninstall = "uninstall";

// The first two characters of the customer keys' prefix: a paste that begins
// with them is taken without Enter.
inline constexpr std::string_view kKeyStart = "vq";
inline constexpr size_t kMaxKeyChars = 4096;

// Writes prompt text; false when the write failed.
using Writer = std::function<bool(std::string_view)>;

// The key from the console on standard input, its prompt through `prompt`.
// Standard input that is not a console gives E_KEY_READ; Ctrl+C gives
// E_KEY_CANCELED.
base::Result<std::string> Read(const Writer& prompt);
// "cancel" or "uninstall"; "cancel" also for any failure and for standard
// input that is not a console. `out` writes to the console behind `screen`
// (by default standard output's): the menu redraws its line with escapes
// only while that console has virtual-terminal processing on.
std::string Maintenance(const Writer& out, std::string_view title);
std::string Maintenance(const Writer& out, std::string_view title, const base::ConsoleModeOps& screen);

// ---- the pieces, for the console backends and the tests ----

// Trimmed; 12 to 4096 bytes, each printable ASCII without space.
bool normalize(std::string_view text, std::string& out);
// normalize, and the key begins with kKeyStart.
bool automaticKey(std::string_view text, std::string& out);

// The key being typed.
class LineEditor {
 public:
  ~LineEditor() { clear(); }
  void insert(char32_t c);
  void backspace();
  void del();
  void clear();  // zeroes the characters first
  // The text through automaticKey (automatic) or normalize; never while
  // characters were dropped beyond the limit.
  bool value(bool automatic, std::string& out) const;

  std::vector<char32_t> chars;
  size_t cursor = 0;
  size_t overflow = 0;
  bool overwrite = false;
};

// One console input record as ReadConsoleInputW fills it.
struct InputRecord {
  uint16_t kind = 0;  // 1: a key event
  uint32_t down = 0;
  uint16_t repeat = 0;
  uint16_t virtualKey = 0;
  uint16_t scan = 0;
  char16_t character = 0;
  uint32_t control = 0;
};
inline constexpr uint16_t kKeyEvent = 1;
inline constexpr size_t kRecordBatch = 256;

// The console that readConsole works on.
class Console {
 public:
  enum class WaitResult { Ready, Timeout, Failed };
  virtual ~Console() = default;
  // Saves the input mode and sets (old | 0xE1) & ~0x216; restores it.
  virtual bool EnterKeyMode() = 0;
  virtual void RestoreMode() = 0;
  virtual void ListenInterrupt() = 0;
  virtual void StopInterrupt() = 0;
  virtual bool Interrupted() = 0;
  virtual WaitResult Wait(std::chrono::milliseconds timeout) = 0;
  // Up to `max` records; false when the read failed.
  virtual bool ReadRecords(std::vector<InputRecord>& out, size_t max) = 0;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // The output console for drawing the field.
  virtual bool OpenScreen() = 0;
  virtual void CloseScreen() = 0;
  virtual bool ScreenSize(int& columns, int& rows) = 0;
  virtual bool CursorPosition(int& column, int& row) = 0;
  virtual bool SetCursor(int column, int row) = 0;
  virtual bool WriteCells(std::u16string_view cells) = 0;
};

// Where the field starts and how wide it was drawn last.
struct KeyScreen {
  int column = 0;
  int row = 0;
  int drawn = 0;
};

bool resetOrigin(Console& console, KeyScreen& screen);
bool render(Console& console, KeyScreen& screen, const LineEditor& editor);

base::Result<std::string> readConsole(Console& console, const Writer& prompt);

// The byte side of the menu.
class MenuInput {
 public:
  virtual ~MenuInput() = default;
  virtual bool EnterRawMode() = 0;
  virtual void RestoreMode() = 0;
  // One byte; false at the end of input or on a read error.
  virtual bool ReadByte(unsigned char& b) = 0;
};

// `escapes`: the output interprets escape sequences; without, the line is
// redrawn from its start with blanks over what a longer drawing left.
std::string maintenance(MenuInput& input, const Writer& out, std::string_view title, bool escapes);

}  // namespace vq::keyinput
