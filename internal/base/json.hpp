// JSON with a fixed member order (the writer emits members in the order it is
// told) and a strict reader that keeps each value's raw text and byte range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace vq::base {

// ---------- writer ----------

// Quotes `s` as a JSON string with the HTML-safe escapes: < > & as \u003c \u003e
// \u0026, U+2028 U+2029 as \u2028 \u2029, \" \\ \n \r \t, other control
// characters as \u00XX; invalid UTF-8 bytes become \ufffd.
std::string JsonQuote(std::string_view s);

// Streaming writer. Compact by default; Indent("  ") gives the two-space layout
// with "key": value and no trailing newline.
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::string indent) : indent_(std::move(indent)) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);  // shortest round-trip form; NaN/Inf written as null
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts already-encoded JSON text as one value (re-indented only in compact mode: never).
  JsonWriter& Raw(std::string_view json);
  // An array of strings (an empty list gives []).
  JsonWriter& Strings(const std::vector<std::string>& items);

  // Member helpers: Key + value.
  JsonWriter& Member(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Member(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Member(std::string_view k, const std::string& v) { return Key(k).String(v); }
  JsonWriter& Member(std::string_view k, bool v) { return Key(k).Bool(v); }
  JsonWriter& Member(std::string_view k, int v) { return Key(k).Int(v); }
  JsonWriter& Member(std::string_view k, long v) { return Key(k).Int(v); }
  JsonWriter& Member(std::string_view k, long long v) { return Key(k).Int(v); }
  JsonWriter& Member(std::string_view k, unsigned long v) { return Key(k).Uint(v); }
  JsonWriter& Member(std::string_view k, unsigned long long v) { return Key(k).Uint(v); }
  JsonWriter& Member(std::string_view k, double v) { return Key(k).Double(v); }
  // omitempty: nothing written for "", false, 0.
  JsonWriter& MemberOmitEmpty(std::string_view k, std::string_view v) { return v.empty() ? *this : Member(k, v); }
  // Without these a string literal or const char* would pick the bool overload.
  JsonWriter& MemberOmitEmpty(std::string_view k, const char* v) { return MemberOmitEmpty(k, std::string_view(v ? v : "")); }
  JsonWriter& MemberOmitEmpty(std::string_view k, const std::string& v) { return MemberOmitEmpty(k, std::string_view(v)); }
  JsonWriter& MemberOmitEmpty(std::string_view k, bool v) { return v ? Member(k, v) : *this; }
  JsonWriter& MemberOmitEmpty(std::string_view k, long long v) { return v ? Key(k).Int(v) : *this; }
  JsonWriter& MemberOmitEmpty(std::string_view k, int v) { return v ? Key(k).Int(v) : *this; }
  JsonWriter& MemberOmitEmpty(std::string_view k, long v) { return v ? Key(k).Int(v) : *this; }
  JsonWriter& MemberOmitEmpty(std::string_view k, unsigned long v) { return v ? Key(k).Uint(v) : *this; }
  JsonWriter& MemberOmitEmpty(std::string_view k, unsigned long long v) { return v ? Key(k).Uint(v) : *this; }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine();
  std::string out_;
  std::string indent_;
  struct Level { bool object; bool empty; };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// ---------- reader ----------

enum class JsonKind { Null, Bool, Number, String, Array, Object };

struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  std::string string;  // decoded text for String
  std::vector<JsonValue> items;                              // Array
  std::vector<std::pair<std::string, JsonValue>> members;    // Object, document order; names decoded
  std::string_view raw;  // the value's raw text inside the parsed document (valid while it lives)
  size_t begin = 0;      // byte range [begin, end) in the document
  size_t end = 0;
  // For object members: byte range of the member's name token (quotes included).
  size_t name_begin = 0;
  size_t name_end = 0;

  bool IsNull() const { return kind == JsonKind::Null; }
  bool IsBool() const { return kind == JsonKind::Bool; }
  bool IsNumber() const { return kind == JsonKind::Number; }
  bool IsString() const { return kind == JsonKind::String; }
  bool IsArray() const { return kind == JsonKind::Array; }
  bool IsObject() const { return kind == JsonKind::Object; }

  // Object member lookup (first match), nullptr when absent or not an object.
  const JsonValue* Find(std::string_view name) const;
  // Number helpers on the raw text: nullopt when the raw number is not an
  // integer in range (no fraction, no exponent).
  std::optional<int64_t> AsInt64() const;
  std::optional<double> AsDouble() const;
};

struct JsonParseOptions {
  size_t max_depth = 64;           // nesting of arrays/objects; deeper fails
  bool refuse_duplicates = true;   // duplicate member names (after unescaping) fail
  bool allow_trailing = false;     // anything but white space after the value fails
  bool allow_invalid_utf8 = false; // invalid UTF-8 in strings fails unless set (then each bad byte decodes to U+FFFD)
  bool refuse_lone_surrogates = false;  // a \u escape of an unpaired surrogate fails instead of decoding to U+FFFD
};

// Parses one JSON text. The returned values' `raw` views point into `doc`,
// so keep `doc` alive. Errors are plain texts starting with "json: ".
Result<JsonValue> ParseJson(std::string_view doc, const JsonParseOptions& opts = {});

}  // namespace vq::base
