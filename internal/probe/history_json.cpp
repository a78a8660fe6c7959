/*
 * Reads JSON by moving byte positions over a string_view. The scan functions take a position and
 * return the one just after what they read, or npos on malformed text, so one result feeds the
 * next call. scanValue walks a whole value, handing member names to scanKey and leaves to
 * scanScalar. decodeObject runs that walk over the full text first and only then lets
 * decodeMembers and assign go over it again to store members, which is why the second pass indexes
 * without bounds checks.
 */
#include "internal/probe/history_json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "internal/base/utf8_detail.hpp"
#include "internal/probe/history.hpp"

namespace vq::probe::hjson {

namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[p]; -1 when malformed.
long hex4(std::string_view s, size_t p) {
  if (p + 4 > s.size()) return -1;
  long v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = hexValue(s[p + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

size_t scanNumber(std::string_view s, size_t p) {
  size_t n = s.size();
  if (p < n && s[p] == '-') ++p;
  if (p >= n) return npos;
  // A leading zero ends the integer part. For 012 the scan returns the position of the 1, and the
  // caller fails there, finding neither a comma, a closing bracket nor the end.
  if (s[p] == '0') {
    ++p;
  } else if (s[p] >= '1' && s[p] <= '9') {
    while (p < n && isDigit(s[p])) ++p;
  } else {
    return npos;
  }
  if (p < n && s[p] == '.') {
    ++p;
    if (p >= n || !isDigit(s[p])) return npos;
    while (p < n && isDigit(s[p])) ++p;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
    if (p >= n || !isDigit(s[p])) return npos;
    while (p < n && isDigit(s[p])) ++p;
  }
  return p;
}

size_t scanLiteral(std::string_view s, size_t p, std::string_view lit) {
  return s.substr(p, lit.size()) == lit ? p + lit.size() : npos;
}

size_t scanScalar(std::string_view s, size_t p) {
  switch (s[p]) {
    case '"': return scanString(s, p, nullptr);
    case 't': return scanLiteral(s, p, "true");
    case 'f': return scanLiteral(s, p, "false");
    case 'n': return scanLiteral(s, p, "null");
    default: return scanNumber(s, p);
  }
}

// A member name and its colon at s[p]; the position of the value or npos.
size_t scanKey(std::string_view s, size_t p, std::string* name) {
  if (p >= s.size() || s[p] != '"') return npos;
  p = scanString(s, p, name);
  if (p == npos) return npos;
  p = skipWs(s, p);
  if (p >= s.size() || s[p] != ':') return npos;
  return skipWs(s, p + 1);
}

bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool assign(const Field& f, std::string_view raw);

bool decodeMembers(std::string_view doc, size_t p, const std::vector<Field>& fields) {
  // p is at '{' of a valid object.
  p = skipWs(doc, p + 1);
  if (doc[p] == '}') return true;
  for (;;) {
    std::string name;
    p = scanKey(doc, p, &name);
    size_t end = scanValue(doc, p);
    if (p == npos || end == npos) return false;
    const Field* match = nullptr;
    // An exact name wins over a folded one wherever either stands in the list; a member that
    // matches neither way is skipped.
    for (const auto& f : fields) {
      if (f.name == name) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (foldEqual(f.name, name)) {
          match = &f;
          break;
        }
      }
    }
    // The slice holds the value without surrounding white space, which is what lets assign compare
    // it with null and look at raw[0]. Fields stored before a failure keep their new values.
    if (match && !assign(*match, doc.substr(p, end - p))) return false;
    p = skipWs(doc, end);
    if (doc[p] == '}') return true;
    p = skipWs(doc, p + 1);  // the ','
  }
}

bool assign(const Field& f, std::string_view raw) {
  // Handled before the null test, so a Raw field stores a null member as the four characters null.
  if (f.kind == Kind::Raw) {
    *static_cast<std::string*>(f.out) = std::string(raw);
    return true;
  }
  if (raw == "null") {
    // A null that follows an object of the same name turns present off again but leaves the
    // thread_id and offset already stored.
    if (f.kind == Kind::Base) static_cast<BaseOut*>(f.out)->present = false;
    return true;
  }
  switch (f.kind) {
    case Kind::Text: {
      auto t = decodeText(raw);
      if (!t) return false;
      *static_cast<std::string*>(f.out) = std::move(*t);
      return true;
    }
    case Kind::Int64: {
      if (raw.empty() || !(raw[0] == '-' || isDigit(raw[0]))) return false;
      int64_t v = 0;
      auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      // from_chars stops at the first byte it cannot use, so 1.5 and 1e3 leave r.ptr short of the
      // end and fail; a number beyond int64_t fails through r.ec.
      if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return false;
      *static_cast<int64_t*>(f.out) = v;
      return true;
    }
    case Kind::Base: {
      if (raw[0] != '{') return false;
      auto* b = static_cast<BaseOut*>(f.out);
      b->present = true;
      return decodeMembers(raw, 0, {{"thread_id", Kind::Text, &b->thread_id},
                                    {"end_byte_offset", Kind::Int64, &b->end_byte_offset}});
    }
    default: return false;
  }
}

}  // namespace

size_t skipWs(std::string_view s, size_t p) {
  if (p == npos) return npos;
  while (p < s.size() && isWs(s[p])) ++p;
  return p;
}

namespace {

// Whether any of the 8 bytes is a quote, a backslash or a control byte: the
// bytes a string scan must stop at (the usual word-at-a-time tests).
inline bool stopByte(uint64_t w) {
  // zero marks a byte that is 0: the subtraction borrows into its top bit and ~v keeps it, so a
  // quote gives 0x22 ^ 0x22 = 0, then 0xFF & 0xFF & 0x80 = 0x80. The borrow may mark the byte
  // above as well, but only after a true hit, so the yes or no answer is exact.
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zero = [&](uint64_t v) { return (v - ones) & ~v & highs; };
  const uint64_t quote = zero(w ^ (ones * '"'));
  const uint64_t slash = zero(w ^ (ones * '\\'));
  // Marks bytes below 0x20. ~w drops those with the top bit set, so UTF-8 text does not stop the
  // scan.
  const uint64_t control = (w - ones * 0x20) & ~w & highs;
  return (quote | slash | control) != 0;
}

}  // namespace

size_t scanString(std::string_view s, size_t p, std::string* out) {
  size_t n = s.size();
  ++p;
  size_t run = p;  // start of the bytes copied as they are
  while (p < n) {
    // Most of a conversation is long text without escapes: skip it a word
    // at a time.
    while (p + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + p, 8);
      if (stopByte(w)) break;
      p += 8;
    }
    if (p >= n) break;
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == '"') {
      if (out) out->append(s.substr(run, p - run));
      return p + 1;
    }
    if (c < 0x20) return npos;
    if (c != '\\') {
      ++p;
      continue;
    }
    if (out) out->append(s.substr(run, p - run));
    if (p + 1 >= n) return npos;
    char e = s[p + 1];
    p += 2;
    switch (e) {
      case '"': if (out) out->push_back('"'); break;
      case '\\': if (out) out->push_back('\\'); break;
      case '/': if (out) out->push_back('/'); break;
      case 'b': if (out) out->push_back('\b'); break;
      case 'f': if (out) out->push_back('\f'); break;
      case 'n': if (out) out->push_back('\n'); break;
      case 'r': if (out) out->push_back('\r'); break;
      case 't': if (out) out->push_back('\t'); break;
      case 'u': {
        long v = hex4(s, p);
        if (v < 0) return npos;
        p += 4;
        uint32_t cp = static_cast<uint32_t>(v);
        if (cp >= 0xD800 && cp < 0xDC00 && p + 6 <= n && s[p] == '\\' && s[p + 1] == 'u') {
          long lo = hex4(s, p + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            p += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
        if (out) base::detail::AppendUtf8(*out, cp);
        break;
      }
      default: return npos;
    }
    run = p;
  }
  return npos;
}

// No recursion: a nested value pushes onto open and loops, so deep nesting uses heap memory and
// not the call stack. For {"a":[1]} the stack goes object, object and array, object, empty.
size_t scanValue(std::string_view s, size_t p) {
  // One bit per open container: true for an object.
  std::vector<bool> open;
  size_t n = s.size();
  for (;;) {
    // A value starts at p.
    if (p == npos || p >= n) return npos;
    char c = s[p];
    if (c == '{' || c == '[') {
      size_t q = skipWs(s, p + 1);
      if (q >= n) return npos;
      if (s[q] == (c == '{' ? '}' : ']')) {
        p = q + 1;
      } else {
        open.push_back(c == '{');
        p = c == '{' ? scanKey(s, q, nullptr) : q;
        continue;
      }
    } else {
      p = scanScalar(s, p);
      if (p == npos) return npos;
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      if (open.empty()) return p;
      p = skipWs(s, p);
      if (p >= n) return npos;
      if (s[p] == ',') {
        p = skipWs(s, p + 1);
        // After a comma another element has to follow: in [1,] the ] reaches scanScalar and fails
        // as a number, and in {"a":1,} scanKey finds no quote.
        if (open.back()) p = scanKey(s, p, nullptr);
        break;
      }
      if (s[p] != (open.back() ? '}' : ']')) return npos;
      open.pop_back();
      ++p;
    }
  }
}

bool decodeObject(std::string_view doc, const std::vector<Field>& fields) {
  size_t p = skipWs(doc, 0);
  if (p >= doc.size()) return false;
  size_t end = scanValue(doc, p);
  // The whole text must be one value, so {} x fails here before a field is touched.
  if (end == npos || skipWs(doc, end) != doc.size()) return false;
  if (doc.substr(p, end - p) == "null") return true;
  if (doc[p] != '{') return false;
  return decodeMembers(doc, p, fields);
}

std::optional<std::string> decodeText(std::string_view raw) {
  size_t p = skipWs(raw, 0);
  if (p >= raw.size() || raw[p] != '"') return std::nullopt;
  std::string out;
  size_t end = scanString(raw, p, &out);
  if (end == npos || skipWs(raw, end) != raw.size()) return std::nullopt;
  return out;
}

}  // namespace vq::probe::hjson

namespace vq::probe {

// A value of any kind counts, a bare number or string too; empty or blank text does not.
bool validJson(std::string_view s) {
  size_t p = hjson::skipWs(s, 0);
  if (p >= s.size()) return false;
  size_t end = hjson::scanValue(s, p);
  return end != hjson::npos && hjson::skipWs(s, end) == s.size();
}

}  // namespace vq::probe
