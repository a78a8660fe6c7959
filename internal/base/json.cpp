/*
 * Writes JSON text piece by piece and parses JSON text into a tree of JsonValue. The writer
 * appends to one string; its value methods and Key first go through BeforeValue, which uses the
 * stack of open containers to place commas and line breaks. The parser is a recursive descent over
 * one shared position: each value records its offsets and its raw text, and the first error, with
 * its byte offset, ends the parse. Numbers are only checked for their grammar while parsing and
 * are converted when AsInt64 or AsDouble is called.
 */
#include "internal/base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "internal/base/utf8_detail.hpp"

namespace vq::base {

using detail::DecodeRune;
using detail::kBadRune;

// ---------- writer ----------

namespace {

// Appends s as a JSON string with its quotes. ASCII is handled byte by byte and everything else
// one code point at a time. Angle brackets and the ampersand are escaped although JSON does not
// require it, so the result cannot open or close a tag when it is placed in an HTML page.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Bytes that do not decode are replaced, so bad input never fails and never reaches the output
    // as it is. U+2028 and U+2029 are escaped because older JavaScript treats them as line ends
    // inside string literals.
    auto r = DecodeRune(s, i);
    if (r.cp == kBadRune) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028) {
      out += "\\u2028";
    } else if (r.cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    // Also the step past undecodable bytes; the loop relies on the size being at least 1 there
    // too.
    i += r.size;
  }
  out += '"';
}

}  // namespace

std::string JsonQuote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow beyond that.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Starts a line indented once per open container. An empty indent_ means compact output, where
// this does nothing.
void JsonWriter::NewLine() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

// Must run before anything that counts as a value or a key. Right after a key it writes nothing,
// since the comma and line break came before the key; otherwise it adds a comma unless this is the
// container's first entry. Outside any container no separator is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  NewLine();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // Pushed only after BeforeValue has run, so that the comma in front of the brace is decided by
  // the enclosing container and not by the new one.
  stack_.push_back({true, true});
  return *this;
}

// Closes the innermost open container, so the caller has to pair it with BeginObject. With nothing
// open it does nothing.
JsonWriter& JsonWriter::EndObject() {
  if (stack_.empty()) return *this;
  bool empty = stack_.back().empty;
  // Popped before NewLine, which indents by the stack's size: the closing brace then lines up with
  // the line that opened it. An empty object skips the line break and stays "{}".
  stack_.pop_back();
  // If the last key got no value, the flag would otherwise make the next entry of the outer
  // container lose its comma.
  after_key_ = false;
  if (!empty) NewLine();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

// Works like EndObject, including the early return when nothing is open, and has to be paired with
// BeginArray.
JsonWriter& JsonWriter::EndArray() {
  if (stack_.empty()) return *this;
  bool empty = stack_.back().empty;
  stack_.pop_back();
  after_key_ = false;
  if (!empty) NewLine();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  // Cleared first so that BeforeValue treats the name as a new entry with its comma and line
  // break. It is set again at the end, so the value that follows goes straight after the colon.
  after_key_ = false;
  BeforeValue();
  AppendQuoted(out_, name);
  out_ += ':';
  if (!indent_.empty()) out_ += ' ';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest results are 20 characters, a sign and 19 digits here and 20 digits in Uint, so
  // to_chars cannot run out of room.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  // JSON has no notation for infinities or NaN, so they are written as null.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  // Shortest round-trip digits; plain notation in the usual range and an
  // exponent only for very small or very large magnitudes.
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the exponent form, which its magnitude would otherwise select. Both bounds
  // are exact: 1e-6 is written as 0.000001, while 1e21 takes an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // "1e-07" -> "1e-7"
    size_t n = static_cast<size_t>(r.ptr - buf);
    // to_chars writes at least two exponent digits. Only negative exponents can have a leading
    // zero here, as positive ones start at 21. For "1e-07" n is 5: the 7 moves over the 0 and the
    // end moves back by one. "1e-10" has a 1 in that place and is left alone.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --r.ptr;
    }
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// An empty list comes out as "[]", since the array is closed without any entry.
JsonWriter& JsonWriter::Strings(const std::vector<std::string>& items) {
  BeginArray();
  for (const auto& s : items) String(s);
  return EndArray();
}

// The text is inserted as it is and counts as one value for the commas, so the caller must pass
// exactly one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

// ---------- reader ----------

const JsonValue* JsonValue::Find(std::string_view name) const {
  // A linear search by decoded name. If the parse allowed duplicates, the first one is found. The
  // pointer refers into members and is valid only while that list is unchanged.
  if (kind != JsonKind::Object) return nullptr;
  for (const auto& [k, v] : members) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::optional<int64_t> JsonValue::AsInt64() const {
  if (kind != JsonKind::Number) return std::nullopt;
  // Only plain integer notation is accepted, so 1.0 and 1e3 give nullopt even though their values
  // are whole.
  if (raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Also the overflow check: 9223372036854775808 is one above the largest int64_t and gives
  // nullopt, not a clipped value.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
  return v;
}

std::optional<double> JsonValue::AsDouble() const {
  if (kind != JsonKind::Number) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // A number outside the range of double, such as 1e999, gives nullopt.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
  return v;
}

namespace {

// Serves one parse. Each Parse method starts with p_ on the first character of its construct and,
// on success, leaves it just after the last; a false return means that err_ has been set.
class Parser {
 public:
  Parser(std::string_view doc, const JsonParseOptions& o) : s_(doc), o_(o) {}

  Result<JsonValue> Run() {
    JsonValue v;
    SkipSpace();
    if (!ParseValue(v, 0)) return Fail(std::move(err_));
    SkipSpace();
    // With allow_trailing the rest of the text is left unread, and the value's end offset tells
    // where it stopped.
    if (!o_.allow_trailing && p_ < s_.size()) {
      Bad("invalid character after top-level value");
      return Fail(std::move(err_));
    }
    return v;
  }

 private:
  bool Bad(std::string_view what) { return ErrorAt(what, p_); }
  bool ErrorAt(std::string_view what, size_t at) {
    // Keeps the first error only. Returning false lets callers report and leave in one statement.
    if (!err_) err_ = NewError("json: " + std::string(what) + " at offset " + std::to_string(at));
    return false;
  }

  void SkipSpace() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  bool ParseValue(JsonValue& v, size_t depth) {
    if (p_ >= s_.size()) return Bad("unexpected end of input");
    v.begin = p_;
    bool ok;
    switch (s_[p_]) {
      // The outermost container has depth 1, so a max_depth of 1 accepts [] but refuses [[]]. The
      // limit also bounds the recursion, and with it the use of the call stack.
      case '{': ok = ParseObject(v, depth + 1); break;
      case '[': ok = ParseArray(v, depth + 1); break;
      case '"': v.kind = JsonKind::String; ok = ParseString(v.string); break;
      case 't': ok = Literal("true"); v.kind = JsonKind::Bool; v.boolean = true; break;
      case 'f': ok = Literal("false"); v.kind = JsonKind::Bool; break;
      case 'n': ok = Literal("null"); v.kind = JsonKind::Null; break;
      default:
        if (s_[p_] == '-' || (s_[p_] >= '0' && s_[p_] <= '9')) {
          v.kind = JsonKind::Number;
          ok = ParseNumber();
        } else {
          ok = Bad("invalid character looking for beginning of value");
        }
    }
    if (!ok) return false;
    v.end = p_;
    // For a string this includes the quotes and the escapes as written; the decoded text is in
    // v.string.
    v.raw = s_.substr(v.begin, v.end - v.begin);
    return true;
  }

  bool Literal(std::string_view word) {
    // substr shortens itself at the end of the input, so a cut word like "tru" simply compares
    // unequal. Letters after a complete word are left for the caller, which refuses them as a
    // misplaced character.
    if (s_.substr(p_, word.size()) != word) return Bad("invalid literal");
    p_ += word.size();
    return true;
  }

  bool Digit() const { return p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9'; }

  // Checks the grammar only, so a number of any length or size passes here. A zero may not be
  // followed by another digit: 0.5 is accepted and 01 is not.
  bool ParseNumber() {
    if (s_[p_] == '-') ++p_;
    if (!Digit()) return Bad("invalid number: digit expected");
    if (s_[p_] == '0') {
      ++p_;
      if (Digit()) return Bad("invalid number: leading zero");
    } else {
      while (Digit()) ++p_;
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (!Digit()) return Bad("invalid number: digit expected after decimal point");
      while (Digit()) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!Digit()) return Bad("invalid number: digit expected in exponent");
      while (Digit()) ++p_;
    }
    return true;
  }

  int Hex4(size_t at) const {
    // The subtraction is unsigned, so at must not exceed the size. Callers make sure of it by
    // first checking that the character before at exists.
    if (s_.size() - at < 4) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s_[at + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // At the opening quote; leaves p_ after the closing quote.
  bool ParseString(std::string& out) {
    ++p_;
    for (;;) {
      if (p_ >= s_.size()) return Bad("unexpected end of input in string");
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return Bad("invalid control character in string");
      if (c == '\\') {
        // Guards the read of the escape letter and also meets what Hex4 needs for p_ + 2.
        if (p_ + 1 >= s_.size()) return Bad("unexpected end of input in string");
        const char e = s_[p_ + 1];
        switch (e) {
          case '"': out += '"'; p_ += 2; continue;
          case '\\': out += '\\'; p_ += 2; continue;
          case '/': out += '/'; p_ += 2; continue;
          case 'b': out += '\b'; p_ += 2; continue;
          case 'f': out += '\f'; p_ += 2; continue;
          case 'n': out += '\n'; p_ += 2; continue;
          case 'r': out += '\r'; p_ += 2; continue;
          case 't': out += '\t'; p_ += 2; continue;
          case 'u': break;
          default: return Bad("invalid escape in string");
        }
        int u = Hex4(p_ + 2);
        if (u < 0) return Bad("invalid \\u escape in string");
        // Steps over the backslash, the u and four digits, so that a second escape, if there is
        // one, now starts at p_.
        p_ += 6;
        char32_t cp = static_cast<char32_t>(u);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate pairs only with an immediately following low one.
          int lo = -1;
          if (p_ + 1 < s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') lo = Hex4(p_ + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            p_ += 6;
          } else {
            if (o_.refuse_lone_surrogates) return Bad("unpaired surrogate escape in string");
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // A low surrogate that follows its high one was consumed above, so one that arrives here
          // stands alone.
          if (o_.refuse_lone_surrogates) return Bad("unpaired surrogate escape in string");
          cp = 0xFFFD;
        }
        detail::AppendUtf8(out, cp);
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++p_;
        continue;
      }
      auto r = DecodeRune(s_, p_);
      if (r.cp == kBadRune) {
        // When invalid bytes are allowed, each undecodable step becomes one U+FFFD, written as its
        // three UTF-8 bytes.
        if (!o_.allow_invalid_utf8) return Bad("invalid UTF-8 in string");
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s_.substr(p_, r.size));
      }
      p_ += r.size;
    }
  }

  bool ParseArray(JsonValue& v, size_t depth) {
    if (depth > o_.max_depth) return Bad("exceeded max depth");
    v.kind = JsonKind::Array;
    ++p_;
    SkipSpace();
    // The empty array is settled here because the loop insists on an element. That also refuses
    // "[1,]": after the comma ParseValue meets the bracket and fails.
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      v.items.emplace_back();
      // Parsed in place. The reference stays valid because the nested call adds only to the new
      // element's own lists.
      if (!ParseValue(v.items.back(), depth)) return false;
      SkipSpace();
      if (p_ >= s_.size()) return Bad("unexpected end of input in array");
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == ']') {
        ++p_;
        return true;
      }
      return Bad("invalid character after array element");
    }
  }

  bool ParseObject(JsonValue& v, size_t depth) {
    if (depth > o_.max_depth) return Bad("exceeded max depth");
    v.kind = JsonKind::Object;
    ++p_;
    SkipSpace();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      return true;
    }
    std::unordered_set<std::string> seen;
    for (;;) {
      SkipSpace();
      if (p_ >= s_.size()) return Bad("unexpected end of input in object");
      if (s_[p_] != '"') return Bad("invalid character looking for beginning of object key string");
      const size_t name_begin = p_;
      std::string name;
      if (!ParseString(name)) return false;
      const size_t name_end = p_;
      if (o_.refuse_duplicates && !seen.insert(name).second) {
        // p_ is already past the name, so the offset of its opening quote is passed explicitly.
        // The name is quoted again to keep control characters out of the message.
        return ErrorAt("duplicate member name " + JsonQuote(name), name_begin);
      }
      SkipSpace();
      if (p_ >= s_.size()) return Bad("unexpected end of input in object");
      if (s_[p_] != ':') return Bad("invalid character after object key");
      ++p_;
      SkipSpace();
      // The set above took a copy, so the name can be moved here. Without refuse_duplicates,
      // repeated members are all kept in document order.
      v.members.emplace_back(std::move(name), JsonValue{});
      JsonValue& m = v.members.back().second;
      // These offsets include both quotes of the name; ParseValue then sets the offsets of the
      // value itself.
      m.name_begin = name_begin;
      m.name_end = name_end;
      if (!ParseValue(m, depth)) return false;
      SkipSpace();
      if (p_ >= s_.size()) return Bad("unexpected end of input in object");
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == '}') {
        ++p_;
        return true;
      }
      return Bad("invalid character after object member");
    }
  }

  std::string_view s_;
  // A reference, so the options must outlive the parser; in ParseJson they do, as it exists only
  // during the call.
  const JsonParseOptions& o_;
  size_t p_ = 0;
  base::Error err_;
};

}  // namespace

Result<JsonValue> ParseJson(std::string_view doc, const JsonParseOptions& opts) {
  // Malformed input is reported through err_ without exceptions. One that does arrive, such as a
  // failed allocation while the tree grows, is turned into an error result that wraps it.
  try {
    return Parser(doc, opts).Run();
  } catch (...) {
    return Fail(WrapError("json: out of memory", CaughtException()));
  }
}

}  // namespace vq::base
