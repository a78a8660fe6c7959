// The TOML layer of the config editor: a strict TOML 1.1 decode into a
// generic tree, a scanner of top-level expressions with byte offsets of their
// raw pieces, and a renderer with one fixed layout that writes only TOML 1.0
// forms, so that older clients read every file the editor writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace vq::config {

// ---------- decoded tree ----------

enum class TomlKind {
  Table,
  Array,
  String,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
};

struct TomlDate {
  int year = 0;
  int month = 0;
  int day = 0;
  friend bool operator==(const TomlDate&, const TomlDate&) = default;
};

struct TomlTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
  uint32_t nanosecond = 0;
  friend bool operator==(const TomlTime&, const TomlTime&) = default;
};

// One value of a decoded document. A table (standard or inline) is a map from
// key text to value; the map orders keys by their bytes.
struct TomlValue {
  TomlKind kind = TomlKind::Table;
  std::string string;        // String
  int64_t integer = 0;       // Integer
  double floating = 0;       // Float
  bool boolean = false;      // Boolean
  TomlDate date;             // OffsetDateTime, LocalDateTime, LocalDate
  TomlTime time;             // OffsetDateTime, LocalDateTime, LocalTime
  int offset_minutes = 0;    // OffsetDateTime
  std::map<std::string, TomlValue> table;  // Table
  std::vector<TomlValue> array;            // Array

  bool IsTable() const { return kind == TomlKind::Table; }
  bool IsArray() const { return kind == TomlKind::Array; }
  bool IsString() const { return kind == TomlKind::String; }
  bool IsBoolean() const { return kind == TomlKind::Boolean; }
  // Entry of a table; nullptr when absent or this is not a table.
  const TomlValue* Find(std::string_view key) const;
  TomlValue* Find(std::string_view key);

  static TomlValue MakeTable() { return TomlValue{}; }
  static TomlValue MakeString(std::string s);
  static TomlValue MakeBoolean(bool b);
};

using TomlTable = std::map<std::string, TomlValue>;

inline constexpr size_t kMaxDocumentBytes = 16u * 1024u * 1024u;

// The bounded strict decode: over 16 MiB, invalid UTF-8 or invalid TOML give
// the editor's messages; otherwise the root table. No byte-order mark is
// skipped here (a leading BOM is invalid TOML for this decoder's callers
// unless they drop it first).
base::Result<TomlValue> DecodeToml(std::string_view document);

// Deep equality of two values; two NaN floats count as equal, an integer
// never equals a float.
bool SemanticallyEqual(const TomlValue& a, const TomlValue& b);
// Plain deep equality: like SemanticallyEqual, but NaN never equals itself.
bool DeepEqual(const TomlValue& a, const TomlValue& b);

// Renders a table as a document in the editor's fixed layout (LF line breaks).
base::Result<std::string> RenderToml(const TomlValue& root);

// ---------- scanner of top-level expressions ----------

enum class ScanKind { Comment, TableHeader, ArrayTableHeader, KeyValue };
enum class ScanValueKind { String, Integer, Float, Boolean, DateTime, Array, InlineTable };

// One part of a key: decoded text and the byte range of its raw text.
struct ScanKeyPart {
  std::string text;
  size_t start = 0;
  size_t end = 0;
};

struct ScanKeyValue;

// A value with the byte range of its raw text. Strings include their quotes;
// arrays and inline tables run from the opening to the closing bracket.
struct ScanValue {
  ScanValueKind kind = ScanValueKind::String;
  size_t start = 0;
  size_t end = 0;
  std::string string;   // decoded text of a String
  bool boolean = false; // Boolean
  std::vector<ScanValue> items;        // Array
  std::vector<ScanKeyValue> entries;   // InlineTable
  // Arrays and inline tables: the largest end offset of any raw piece inside
  // (keys and values); just past the opening bracket when empty.
  size_t content_end = 0;
};

struct ScanKeyValue {
  std::vector<ScanKeyPart> key;
  ScanValue value;
};

struct ScanExpression {
  ScanKind kind = ScanKind::Comment;
  size_t comment = 0;               // Comment: offset of its "#"
  std::vector<ScanKeyPart> key;     // headers and key-values
  ScanValue value;                  // KeyValue
  std::optional<size_t> trailing_comment;  // "#" of a comment after it on its last line
  std::vector<size_t> comments;             // "#" of every comment inside a key-value's value
  size_t end = 0;                   // end of the expression's text (before a trailing comment)
};

struct ScanResult {
  std::vector<ScanExpression> expressions;  // the good expressions in order
  bool syntax_error = false;                // the scan stopped at a syntax error
  size_t error_offset = 0;
  base::Error cause;  // set when something other than the document stopped the scan
};

// Scans the top-level expressions of a document (no byte-order mark handling).
// Comments are reported as expressions only when with_comments is set.
ScanResult ScanToml(std::string_view document, bool with_comments);

}  // namespace vq::config
