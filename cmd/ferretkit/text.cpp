/*
 * Cleans, shortens, escapes and checks text on its way into a request or onto a terminal. Clean,
 * Plain, TerminalSafe and Direct walk their input with DecodeRune, which reports an invalid byte
 * as U+FFFD with length 1, so the walk always advances and a real U+FFFD, three bytes long, stays
 * distinguishable. The small predicates above them decide which code points count as separators,
 * controls or direction marks. The functions share no mutable state.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/ferretkit/ferretkit.hpp"
#include "cmd/ferretkit/html.hpp"
#include "re2/re2.h"

namespace vq::reader {
namespace {

// One code point from s[i]; an invalid byte reads as U+FFFD of length 1.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  // Without the cast, bytes from 0x80 up could be negative and the mask and range tests would go
  // wrong.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  size_t n = 0;
  // min is the smallest code point that needs n bytes; the check at the end uses it to refuse
  // overlong forms.
  uint32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Example: C0 80 decodes to 0, below the minimum of 0x80 for two bytes, and ED A0 80 decodes to
  // the surrogate U+D800. Both are refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  *len = n;
  return cp;
}

// The embedding, override and isolate controls: they can reorder a line.
bool IsBidiControl(uint32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// The left-to-right, right-to-left and Arabic letter marks only set the
// direction of neutral characters beside them: text keeps them.
bool IsDirectionMark(uint32_t cp) { return cp == 0x200E || cp == 0x200F || cp == 0x061C; }

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Unicode White_Space.
bool IsWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Direction marks are left out on purpose, so Clean keeps them.
bool IsSeparator(uint32_t cp) { return IsControl(cp) || IsWhiteSpace(cp) || IsBidiControl(cp); }

size_t CountCodePoints(std::string_view s) {
  size_t n = 0, len = 0;
  for (size_t i = 0; i < s.size(); i += len) {
    DecodeRune(s, i, &len);
    ++n;
  }
  return n;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host name may hold (RFC 3986 reg-name, plus UTF-8 for IDNs).
bool IsHostChar(char ch) {
  // Bytes from 0x80 up pass unexamined here because Direct has already checked the whole address
  // as UTF-8.
  auto c = static_cast<unsigned char>(ch);
  if (c >= 0x80 || IsAlpha(ch) || IsDigit(ch)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(ch) != std::string_view::npos;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// A separator run is only noted and becomes one blank when the next kept character arrives.
// Leading and trailing runs therefore vanish: "  a \t b " gives "a b".
std::string Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;  // a separator run since the last kept character
  size_t len = 0;
  for (size_t i = 0; i < text.size(); i += len) {
    uint32_t cp = DecodeRune(text, i, &len);
    if (IsSeparator(cp)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    if (cp == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, len));
    }
  }
  return out;
}

// Tags are removed before entities are decoded, so &lt;b&gt; survives as the visible text <b>. The
// limit n counts code points after cleaning and includes the ellipsis.
std::string Plain(std::string_view fragment, size_t n) {
  static const RE2 kTag("<[^>]*>");
  std::string text(fragment);
  RE2::GlobalReplace(&text, kTag, "");
  text = Clean(HtmlUnescape(text));
  if (n == 0) return "";
  if (CountCodePoints(text) <= n) return text;
  size_t i = 0, len = 0;
  // Copies n - 1 code points and leaves room for the ellipsis: "a b cd" with n = 3 gives "a " and
  // the ellipsis. Cutting by code point never splits a UTF-8 sequence.
  for (size_t k = 0; k + 1 < n; ++k) {
    DecodeRune(text, i, &len);
    i += len;
  }
  return text.substr(0, i) + "\xE2\x80\xA6";
}

// Works on bytes, so a character of several bytes becomes several escapes: ç is C3 A7 and gives
// %C3%A7.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlpha(ch) || IsDigit(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Controls are spelled out rather than dropped, so the reader sees that they were there. Newlines
// and tabs are escaped as well, so callers add their line breaks afterwards.
std::string TerminalSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  size_t len = 0;
  for (size_t i = 0; i < text.size(); i += len) {
    uint32_t cp = DecodeRune(text, i, &len);
    if (cp == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else if (cp < 0x80 && IsControl(cp)) {
      out += "\\x";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 0x0F]);
    } else if (IsControl(cp) || IsBidiControl(cp)) {
      out += "\\u";
      // Four hex digits are enough, as the highest code point that gets here is U+2069.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0x0F]);
    } else {
      out.append(text.substr(i, len));
    }
  }
  return out;
}

// Accepts only absolute http and https addresses without user information whose host is not one of
// the search service's three listed hosts. The character checks run first, over the whole address,
// so the later steps can split it by bytes.
bool Direct(std::string_view a) {
  if (a.empty() || a.size() > 2048) return false;
  // Refused outright: blanks and markup, and anything a terminal would act on
  // (control and bidirectional-control characters) or that is not UTF-8.
  size_t len = 0;
  for (size_t i = 0; i < a.size(); i += len) {
    uint32_t cp = DecodeRune(a, i, &len);
    if (cp == 0xFFFD && len == 1) return false;
    if (cp == ' ' || cp == '<' || cp == '>' || cp == '\\' || IsControl(cp) || IsBidiControl(cp) ||
        IsDirectionMark(cp)) {
      return false;
    }
    // Requires two hex digits after each percent sign; the size test comes first so that a sign
    // near the end reads nothing past it.
    if (cp == '%' && (i + 2 >= a.size() || !IsHex(a[i + 1]) || !IsHex(a[i + 2]))) return false;
  }

  size_t colon = a.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(a[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = a[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string scheme = LowerAscii(a.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = a.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // With no slash, question mark or hash the search yields npos, and substr then takes the whole
  // rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host, port;
  // An address in brackets holds colons of its own, so the port can only begin after the closing
  // bracket.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    for (char c : host) {
      if (!IsHex(c) && c != ':' && c != '.') return false;
    }
  } else {
    // Splits at the first colon; a second one would land in the port and fail the digit check.
    size_t pc = authority.find(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    for (char c : host) {
      if (!IsHostChar(c)) return false;
    }
  }
  if (host.empty()) return false;
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  // The comparison is exact apart from ASCII case, so other hosts under the same domain, such as
  // news.yahoo.co.jp, pass.
  std::string h = LowerAscii(host);
  return h != kSearchHost && h != kRedirectHost && h != kThumbnailHost;
}

}  // namespace vq::reader
