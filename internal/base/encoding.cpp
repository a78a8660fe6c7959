/*
 * Converts between UTF-8 and UTF-16, and between bytes and their base64 or hex text. The UTF-8
 * functions share one loop: DecodeRune reads the unit at an index, the index moves on by the
 * returned size, and kBadRune marks invalid input. The text conversions replace what is malformed
 * with U+FFFD and carry on, while the base64 and hex decoders reject the whole input with an empty
 * optional. No state is kept between calls.
 */
#include "internal/base/encoding.hpp"

#include "internal/base/utf8_detail.hpp"

namespace vq::base {

using detail::DecodeRune;
using detail::kBadRune;

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (r.cp == kBadRune) return false;
    i += r.size;
  }
  return true;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  // Counts decoding steps, so valid characters and invalid units each add one.
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

// Returns a view into `s`, so the caller must keep the underlying bytes alive. For "ab" followed
// by a two-byte character and a limit of 3, the loop stops at i = 2, because 2 + 2 exceeds 3, and
// gives "ab".
std::string_view ClipUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = DecodeRune(s, i).size;
    if (i + len > max_bytes) break;
    i += len;
  }
  return s.substr(0, i);
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (r.cp == kBadRune) {
      // The replacement takes three bytes, so the result can outgrow the reserved size and the
      // string then reallocates.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    i += r.size;
    char32_t cp = r.cp == kBadRune ? 0xFFFD : r.cp;
    if (cp >= 0x10000) {
      // Code points above the 16-bit range become a surrogate pair carrying ten bits each. U+1F600
      // leaves 0xF600, whose upper bits 0x3D give 0xD83D and lower bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate counts only when a low one follows; the bound check keeps the last unit
    // from reading past the end. A lone half falls to the next branch without consuming its
    // neighbour, so the following character survives.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    detail::AppendUtf8(out, c);
  }
  return out;
}

#ifdef _WIN32
// Widen and Narrow copy unit by unit, which is right only while both types have the same width.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring Widen(std::string_view s) {
  std::u16string u = Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view s) {
  std::u16string u(s.begin(), s.end());
  return Utf16ToUtf8(u);
}
#endif

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for anything outside the alphabet. That includes '=', so padding in the
// wrong place is refused too.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes. "foo" is 0x666F6F, giving 25, 38, 61,
    // 47 and so "Zm9v".
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  // A single leftover byte fills the first index and two bits of the second, the rest being zero:
  // "f" gives 25 and 32, hence "Zg==".
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict: the length is a multiple of four, '=' only as the final padding,
// and the unused bits before the padding must be zero (the canonical form),
// so every accepted text is exactly what Base64Encode gives for its bytes.
std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding is accepted only in the last two places of the final group. Storing zero keeps the
      // bit assembly below uniform.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after '='
      v[k] = B64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // With two pad signs only the top byte is real. "Zg==" assembles to 0x660000 and passes;
    // "Zh==" gives 0x661000 and is refused.
    if (pad == 2 && (w & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (w & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>((w >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(w & 0xFF);
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable matters: with a signed char, bytes from 0x80 up would give negative
  // table indexes.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    // One bad digit discards everything decoded so far, so callers never see a partial result.
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace vq::base
