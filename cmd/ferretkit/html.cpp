/*
 * Turns HTML character references into UTF-8. HtmlUnescape copies the text between ampersands and
 * hands each ampersand to DecodeAt, which appends the decoded text and returns how many source
 * bytes it used. Named references come from a table that has to stay sorted by byte value, because
 * Lookup searches it by halving. Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;"
 * and not "<".
 */
#include "cmd/ferretkit/html.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vq::reader {
namespace {

// The match is exact and case-sensitive. A trailing ";" is part of the key, so "amp;" and "amp"
// are separate entries.
const char* Lookup(std::string_view name) {
  const detail::Entity* begin = detail::kEntities;
  const detail::Entity* end = detail::kEntities + detail::kEntityCount;
  const detail::Entity* it = std::lower_bound(
      begin, end, name, [](const detail::Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it != end && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

// Expects a code point up to 0x10FFFF that is no surrogate; DecodeAt ensures this before the call.
// For example, 0x20AC becomes the bytes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Numeric references to 0x80-0x9F name Windows-1252 characters.
constexpr uint16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference that starts at text[i] == '&'. Returns the number of
// bytes consumed (0: not a reference, the '&' stays literal).
size_t DecodeAt(std::string_view text, size_t i, bool attribute, std::string& out) {
  size_t j = i + 1;
  if (j < text.size() && text[j] == '#') {
    ++j;
    bool hex = false;
    if (j < text.size() && (text[j] == 'x' || text[j] == 'X')) {
      hex = true;
      ++j;
    }
    size_t start = j;
    uint32_t cp = 0;
    while (j < text.size()) {
      int d = hex ? HexValue(text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
      if (d < 0) break;
      // Once the value exceeds 0x10FFFF it stops growing, so a long run of digits cannot wrap
      // around to a valid character. The remaining digits are still consumed.
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      ++j;
    }
    // "&#;" and "&#x" have no digits and stay as written.
    if (j == start) return 0;
    if (j < text.size() && text[j] == ';') ++j;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      // "&#150;" is 0x96, index 22 of the table, and gives U+2013, the en dash.
      cp = kWindows1252[cp - 0x80];
    }
    AppendUtf8(out, cp);
    return j - i;
  }

  // The scan stops at the longest name in the table, which bounds the prefix search below however
  // long the run of letters is.
  size_t k = j;
  while (k < text.size() && k - j < detail::kEntityMaxName && IsAlnum(text[k])) ++k;
  if (k == j) return 0;
  if (k < text.size() && text[k] == ';') {
    std::string name(text.substr(j, k - j + 1));
    if (const char* v = Lookup(name)) {
      out += v;
      return k + 1 - i;
    }
  }
  // Legacy names without ";": the longest one that prefixes the run.
  for (size_t len = k - j; len >= 1; --len) {
    // Trying the longest prefix first matters when one name begins another. If "not" is the
    // longest match in "&notit", 4 bytes are consumed and "it" stays as text.
    const char* v = Lookup(text.substr(j, len));
    if (!v) continue;
    size_t after = j + len;
    // Keeps query parameters in links intact: with "copy" in the table, "&copy=1" in an href stays
    // a parameter. Shorter names are not tried after this.
    if (attribute && after < text.size() && (text[after] == '=' || IsAlnum(text[after]))) return 0;
    out += v;
    return after - i;
  }
  return 0;
}

}  // namespace

std::string HtmlUnescape(std::string_view text, bool attribute) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    size_t used = DecodeAt(text, amp, attribute, out);
    // Only the "&" is copied. Scanning resumes right behind it, so what follows is handled as
    // ordinary text.
    if (used == 0) {
      out.push_back('&');
      i = amp + 1;
    } else {
      i = amp + used;
    }
  }
  return out;
}

}  // namespace vq::reader
