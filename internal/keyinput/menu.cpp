// The one-line menu before an uninstall: a small machine over input bytes.
#include "internal/keyinput/keyinput.hpp"

#include <algorithm>

namespace vq::keyinput {

std::string maintenance(MenuInput& input, const Writer& out, std::string_view title, bool escapes) {
  struct Choice {
    std::string_view label, value;
  };
  static constexpr Choice kChoices[] = {{"Cancelar", kCancel}, {"Desinstalar proxy", kUninstall}};
  constexpr size_t n = std::size(kChoices);
  const std::string cancel(kCancel);
  if (!out(std::string(title) + "\n" + std::string(kMenuHint) + "\n")) return cancel;
  if (!input.EnterRawMode()) return cancel;
  size_t selected = 0;
  size_t drawn = 0;
  auto finish = [&](std::string_view value) {
    input.RestoreMode();
    return std::string(value);
  };
  while (true) {
    std::string choices;
    for (size_t i = 0; i < n; ++i) {
      choices += i == selected ? "[ " + std::string(kChoices[i].label) + " ]  " : std::string(kChoices[i].label) + "  ";
    }
    std::string line = escapes ? "\r\033[2K" + choices
                               : "\r" + choices + std::string(drawn > choices.size() ? drawn - choices.size() : 0, ' ');
    drawn = std::max(drawn, choices.size());
    if (!out(line)) return finish(kCancel);
    unsigned char b = 0;
    if (!input.ReadByte(b)) return finish(kCancel);
    bool escape = b == 27;
    if (escape && !input.ReadByte(b)) return finish(kCancel);
    if (b == 13 || b == 10) {
      (void)out("\r\n");  // the choice stands even when the line break cannot be written
      return finish(kChoices[selected].value);
    }
    if (b == 3 || b == 4) return finish(kCancel);
    if (escape) {
      // ESC "[" and one more byte: an arrow key, or ignored; ESC and anything else cancels.
      if (b != '[' || !input.ReadByte(b)) return finish(kCancel);
      if (b == 'B' || b == 'C') selected = (selected + 1) % n;
      if (b == 'A' || b == 'D') selected = (selected + n - 1) % n;
      continue;
    }
    if (b >= '1' && b < '1' + n) selected = b - '1';
  }
}

}  // namespace vq::keyinput
