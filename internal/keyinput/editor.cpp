// The line editor of the key field and the key checks.
#include <algorithm>

#include "internal/base/encoding.hpp"
#include "internal/keyinput/keyinput.hpp"

namespace vq::keyinput {

namespace {

// Lists the blanks itself: std::isspace depends on the locale and is undefined for negative char
// values.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool normalize(std::string_view text, std::string& out) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // The limits apply after trimming, and `out` is left untouched on every failure.
  if (text.size() < 12 || text.size() > kMaxKeyChars) return false;
  // Bytes of a non-ASCII character fail whether char is signed or not: 0xC3 is -61 or 195, both
  // out of range.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; })) return false;
  out.assign(text);
  return true;
}

bool automaticKey(std::string_view text, std::string& out) {
  std::string key;
  if (!normalize(text, key) || !key.starts_with(kKeyStart)) return false;
  out = std::move(key);
  return true;
}

void LineEditor::insert(char32_t c) {
  // del() can make room while overflow is above zero; testing overflow too keeps later characters
  // from being joined on after a gap.
  if (chars.size() >= kMaxKeyChars || overflow > 0) {
    ++overflow;
    return;
  }
  if (overwrite && cursor < chars.size()) {
    chars[cursor] = c;
  } else {
    chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(cursor), c);
  }
  ++cursor;
}

void LineEditor::backspace() {
  // Dropped characters were typed last, so they are taken back first: after 4097 characters, one
  // backspace leaves all 4096 stored.
  if (overflow > 0) {
    --overflow;
    return;
  }
  if (cursor == 0) return;
  chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(cursor - 1));
  --cursor;
}

void LineEditor::del() {
  if (cursor < chars.size()) chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(cursor));
}

void LineEditor::clear() {
  std::fill(chars.begin(), chars.end(), U'\0');
  chars.clear();
  cursor = 0;
  overflow = 0;
}

bool LineEditor::value(bool automatic, std::string& out) const {
  if (overflow > 0) return false;
  std::u16string units;
  units.reserve(chars.size());
  for (char32_t c : chars) units.push_back(static_cast<char16_t>(c));
  std::string text = base::Utf16ToUtf8(units);
  // Both temporary copies of the key are overwritten before they are freed, whether or not the
  // check passes.
  std::fill(units.begin(), units.end(), u'\0');
  bool ok = automatic ? automaticKey(text, out) : normalize(text, out);
  std::fill(text.begin(), text.end(), '\0');
  return ok;
}

}  // namespace vq::keyinput
