// Decode (through toml++ with exceptions off), equality and the fixed-layout
// renderer of the editor's generic TOML tree.
#include "internal/config/toml.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>

// The library is used header-only with exceptions off, whatever the system
// package's compile flags say (its shared library is built with exceptions).
#undef TOML_SHARED_LIB
// These macros must be set before the toml++ include below, because the header reads them while it
// is being preprocessed.
#define TOML_SHARED_LIB 0
#undef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#undef TOML_EXCEPTIONS
#define TOML_EXCEPTIONS 0
// The parser asserts on some malformed headers ("[[" then a line break) that
// it goes on to report as errors; in every build it must report, not abort.
#undef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include "internal/base/encoding.hpp"
#include "internal/config/config.hpp"

namespace vq::config {

// The key is copied into a std::string because the map's default ordering has no lookup by
// string_view. The result points into this tree, so it is valid only while that entry exists.
const TomlValue* TomlValue::Find(std::string_view key) const {
  if (kind != TomlKind::Table) return nullptr;
  auto it = table.find(std::string(key));
  return it == table.end() ? nullptr : &it->second;
}

TomlValue* TomlValue::Find(std::string_view key) {
  if (kind != TomlKind::Table) return nullptr;
  auto it = table.find(std::string(key));
  return it == table.end() ? nullptr : &it->second;
}

TomlValue TomlValue::MakeString(std::string s) {
  TomlValue v;
  v.kind = TomlKind::String;
  v.string = std::move(s);
  return v;
}

TomlValue TomlValue::MakeBoolean(bool b) {
  TomlValue v;
  v.kind = TomlKind::Boolean;
  v.boolean = b;
  return v;
}

namespace {

TomlDate FromToml(const toml::date& d) { return TomlDate{d.year, d.month, d.day}; }
TomlTime FromToml(const toml::time& t) { return TomlTime{t.hour, t.minute, t.second, t.nanosecond}; }

// Copies one toml++ node and everything below it into `out`, which must be a fresh value because
// entries are added to its table or array. On false `out` may be half filled; DecodeToml then
// drops the whole tree.
bool Convert(const toml::node& n, TomlValue& out, int depth) {
  // Bounds the recursion and so the stack. The root table is depth 0 and each nesting level adds
  // one, so a value at depth 512 still converts and one at 513 fails the whole decode.
  if (depth > 512) return false;
  switch (n.type()) {
    case toml::node_type::table: {
      out.kind = TomlKind::Table;
      for (auto&& [k, v] : *n.as_table()) {
        TomlValue child;
        if (!Convert(v, child, depth + 1)) return false;
        // Source order is lost here, since the map sorts keys by their bytes. Keys are already
        // unique within a toml++ table, so emplace does not drop an entry.
        out.table.emplace(std::string(k.str()), std::move(child));
      }
      return true;
    }
    case toml::node_type::array: {
      out.kind = TomlKind::Array;
      for (auto&& v : *n.as_array()) {
        TomlValue child;
        if (!Convert(v, child, depth + 1)) return false;
        out.array.push_back(std::move(child));
      }
      return true;
    }
    case toml::node_type::string:
      out.kind = TomlKind::String;
      out.string = n.as_string()->get();
      return true;
    case toml::node_type::integer:
      out.kind = TomlKind::Integer;
      out.integer = n.as_integer()->get();
      return true;
    case toml::node_type::floating_point:
      out.kind = TomlKind::Float;
      out.floating = n.as_floating_point()->get();
      return true;
    case toml::node_type::boolean:
      out.kind = TomlKind::Boolean;
      out.boolean = n.as_boolean()->get();
      return true;
    case toml::node_type::date:
      out.kind = TomlKind::LocalDate;
      out.date = FromToml(n.as_date()->get());
      return true;
    case toml::node_type::time:
      out.kind = TomlKind::LocalTime;
      out.time = FromToml(n.as_time()->get());
      return true;
    case toml::node_type::date_time: {
      const toml::date_time& dt = n.as_date_time()->get();
      out.date = FromToml(dt.date);
      out.time = FromToml(dt.time);
      // The presence of an offset decides the kind, not its size: "Z" is an offset of 0 minutes
      // and still gives OffsetDateTime, while a time with no offset is local.
      if (dt.offset) {
        out.kind = TomlKind::OffsetDateTime;
        out.offset_minutes = dt.offset->minutes;
      } else {
        out.kind = TomlKind::LocalDateTime;
      }
      return true;
    }
    default:
      return false;
  }
}

// Compares only the fields that belong to the shared kind; the others are ignored. As kinds are
// checked first, the integer 1 and the float 1.0 differ.
bool Equal(const TomlValue& a, const TomlValue& b, bool nan_equal) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TomlKind::Table: {
      if (a.table.size() != b.table.size()) return false;
      // With equal sizes, finding each key of `a` in `b` proves that the key sets match, so no
      // second pass over `b` is needed.
      for (const auto& [k, v] : a.table) {
        auto it = b.table.find(k);
        if (it == b.table.end() || !Equal(v, it->second, nan_equal)) return false;
      }
      return true;
    }
    case TomlKind::Array:
      if (a.array.size() != b.array.size()) return false;
      for (size_t i = 0; i < a.array.size(); ++i) {
        if (!Equal(a.array[i], b.array[i], nan_equal)) return false;
      }
      return true;
    case TomlKind::String: return a.string == b.string;
    case TomlKind::Integer: return a.integer == b.integer;
    case TomlKind::Float:
      // NaN must be handled before ==, which is false for NaN even against itself. The sign of a
      // NaN is ignored, and in the plain comparison below 0.0 equals -0.0.
      if (std::isnan(a.floating) || std::isnan(b.floating)) {
        return nan_equal && std::isnan(a.floating) && std::isnan(b.floating);
      }
      return a.floating == b.floating;
    case TomlKind::Boolean: return a.boolean == b.boolean;
    case TomlKind::OffsetDateTime:
      // Date-times match by their written fields, not as instants: 07:32Z and 08:32+01:00 on the
      // same day are different values.
      return a.date == b.date && a.time == b.time && a.offset_minutes == b.offset_minutes;
    case TomlKind::LocalDateTime: return a.date == b.date && a.time == b.time;
    case TomlKind::LocalDate: return a.date == b.date;
    case TomlKind::LocalTime: return a.time == b.time;
  }
  return false;
}

// ---------- renderer ----------

bool IsBareKey(std::string_view k) {
  // An empty key cannot be written bare. Bytes of non-ASCII characters fail the test below too, so
  // such keys are quoted, as TOML 1.0 requires.
  if (k.empty()) return false;
  for (unsigned char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The parameter is unsigned so that UTF-8 bytes from 0x80 up do not count as control characters;
// as negative signed chars they would fall below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Basic strings are needed for apostrophes, CR, LF and control characters
// other than tab; everything else is written as a literal string.
bool NeedsBasic(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\'' || c == '\r' || c == '\n') return true;
    if (IsControl(c) && c != '\t') return true;
  }
  return false;
}

// Works byte by byte; the bytes of multi-byte UTF-8 characters reach the default branch and are
// copied unchanged.
std::string BasicString(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (IsControl(c)) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A literal string has no escapes, so C:\x is written as 'C:\x' with its backslash untouched.
// NeedsBasic must be asked first, since an apostrophe would end the literal early.
std::string RenderString(std::string_view s) {
  if (NeedsBasic(s)) return BasicString(s);
  return "'" + std::string(s) + "'";
}

std::string RenderKey(std::string_view k) {
  if (k.empty()) return "''";
  if (IsBareKey(k)) return std::string(k);
  return RenderString(k);
}

// Each part is quoted on its own before the dots are added, so the path {"a.b", "c"} gives
// 'a.b'.c, which reads back as two parts, not three.
std::string RenderPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += RenderKey(path[i]);
  }
  return out;
}

std::string TwoDigits(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string RenderDate(const TomlDate& d) {
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
  return b;
}

std::string RenderTime(const TomlTime& t) {
  char b[48];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  std::string out = b;
  // The fraction is padded to nine digits before its trailing zeros go: 250000000 gives .25, and
  // 5000000 gives .005, which would turn into .5 without the padding. As the value is not zero, at
  // least one digit stays after the point.
  if (t.nanosecond) {
    std::snprintf(b, sizeof b, "%09u", static_cast<unsigned>(t.nanosecond));
    std::string frac = b;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::string RenderFloat(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[1200];
  // With no precision given, to_chars writes digits that read back to the same double. The longest
  // fixed forms take a few hundred characters (5e-324 has 323 zeros after the point), well within
  // the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // Without a point 3.0 would be written as 3 and read back as an Integer, which Equal treats as a
  // different value. Likewise -0 becomes -0.0.
  if (out.find('.') == std::string::npos) out += ".0";
  // The decoder refuses numbers of more than about 126 characters, so the
  // few values whose plain form is that long keep an exponent to read back.
  if (out.size() > 100) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    out.assign(buf, r.ptr);
  }
  return out;
}

// Decides whether an array is written as [[...]] sections. An empty array has no element to carry
// a header and a mixed one such as [1, {k = 'v'}] has no header form, so both stay inline.
bool IsArrayOfTables(const TomlValue& v) {
  if (!v.IsArray() || v.array.empty()) return false;
  for (const auto& e : v.array) {
    if (!e.IsTable()) return false;
  }
  return true;
}

bool RenderInline(const TomlValue& v, std::string& out, int depth);

// Despite its name it writes any value on one line, arrays and tables included, by calling itself
// and RenderInline in turn. On false `out` keeps partial text, which RenderToml discards.
bool RenderScalar(const TomlValue& v, std::string& out, int depth) {
  if (depth > 512) return false;
  switch (v.kind) {
    case TomlKind::String:
      // A tree built in code can hold bytes that did not pass DecodeToml's UTF-8 check, and
      // DecodeToml would refuse a document containing them.
      if (!base::ValidUtf8(v.string)) return false;
      out += RenderString(v.string);
      return true;
    case TomlKind::Integer: out += std::to_string(v.integer); return true;
    case TomlKind::Float: out += RenderFloat(v.floating); return true;
    case TomlKind::Boolean: out += v.boolean ? "true" : "false"; return true;
    case TomlKind::LocalDate: out += RenderDate(v.date); return true;
    case TomlKind::LocalTime: out += RenderTime(v.time); return true;
    case TomlKind::LocalDateTime: out += RenderDate(v.date) + "T" + RenderTime(v.time); return true;
    case TomlKind::OffsetDateTime: {
      out += RenderDate(v.date) + "T" + RenderTime(v.time);
      if (v.offset_minutes == 0) {
        out += "Z";
      } else {
        int m = v.offset_minutes;
        out += m < 0 ? "-" : "+";
        // The sign is written first and dropped before dividing, because / and % would each carry
        // it: -90 gives -01:30, from 90 / 60 = 1 and 90 % 60 = 30.
        if (m < 0) m = -m;
        out += TwoDigits(m / 60) + ":" + TwoDigits(m % 60);
      }
      return true;
    }
    case TomlKind::Array: {
      out += "[";
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ", ";
        if (!RenderScalar(v.array[i], out, depth + 1)) return false;
      }
      out += "]";
      return true;
    }
    case TomlKind::Table: return RenderInline(v, out, depth + 1);
  }
  return false;
}

// Keeps the table on one line without a trailing comma, since TOML 1.0 allows neither line breaks
// between entries nor that comma. An empty table gives {}.
bool RenderInline(const TomlValue& v, std::string& out, int depth) {
  out += "{";
  bool first = true;
  for (const auto& [k, e] : v.table) {
    if (!first) out += ", ";
    first = false;
    out += RenderKey(k) + " = ";
    if (!RenderScalar(e, out, depth + 1)) return false;
  }
  out += "}";
  return true;
}

bool RenderBody(const TomlValue& t, std::vector<std::string>& path, std::string& out, int depth);

// Writes the header or headers of a sub-table or of a non-empty array of tables, then each body
// through RenderBody. `path` is shared by the whole recursion and holds the keys from the root, so
// the key pushed here is popped on failure as well.
bool RenderSection(const std::string& key, const TomlValue& v, std::vector<std::string>& path, std::string& out,
                   int depth) {
  path.push_back(key);
  bool ok = true;
  if (v.IsTable()) {
    out += "[" + RenderPath(path) + "]\n";
    ok = RenderBody(v, path, out, depth + 1);
  } else {
    for (size_t i = 0; ok && i < v.array.size(); ++i) {
      // Only later elements get a blank line here; the one before the first element is
      // RenderBody's decision.
      if (i) out += "\n";
      out += "[[" + RenderPath(path) + "]]\n";
      ok = RenderBody(v.array[i], path, out, depth + 1);
    }
  }
  path.pop_back();
  return ok;
}

bool RenderBody(const TomlValue& t, std::vector<std::string>& path, std::string& out, int depth) {
  if (depth > 512) return false;
  bool wrote_kv = false;
  // Plain values go out before any sub-table, because a key written after a [header] line would
  // belong to that header's table.
  for (const auto& [k, v] : t.table) {
    if (v.IsTable() || IsArrayOfTables(v)) continue;
    if (!base::ValidUtf8(k)) return false;
    out += RenderKey(k) + " = ";
    if (!RenderScalar(v, out, depth + 1)) return false;
    out += "\n";
    wrote_kv = true;
  }
  bool first_sub = true;
  for (const auto& [k, v] : t.table) {
    if (!(v.IsTable() || IsArrayOfTables(v))) continue;
    if (!base::ValidUtf8(k)) return false;
    // A section gets a blank line before it unless nothing precedes it in this body. So [only]
    // with no keys of its own is followed directly by [only.inner], and a document does not start
    // with an empty line.
    if (!first_sub || wrote_kv) out += "\n";
    first_sub = false;
    if (!RenderSection(k, v, path, out, depth + 1)) return false;
  }
  return true;
}

}  // namespace

// The size is checked first, which bounds the work of the later steps; exactly 16 MiB still
// passes. Each other refusal, too deep a nesting included, gives the same invalid-TOML message.
base::Result<TomlValue> DecodeToml(std::string_view document) {
  if (document.size() > kMaxDocumentBytes) return base::Fail(std::string(kMsgTooLarge));
  if (!base::ValidUtf8(document)) return base::Fail(std::string(kMsgInvalidToml));
  // toml++ skips a byte-order mark on its own; the editor treats one as
  // invalid here so that every caller decides about it explicitly.
  if (document.size() >= 3 && static_cast<unsigned char>(document[0]) == 0xEF &&
      static_cast<unsigned char>(document[1]) == 0xBB && static_cast<unsigned char>(document[2]) == 0xBF) {
    return base::Fail(std::string(kMsgInvalidToml));
  }
  // Turning off toml++'s own exceptions does not stop the standard containers from throwing, for
  // example when memory runs out, so those failures become an error result too.
  try {
    toml::parse_result parsed = toml::parse(document);
    // The table may be taken from the parse result only after this test, since a failed parse
    // holds an error in its place.
    if (!parsed) return base::Fail(std::string(kMsgInvalidToml));
    TomlValue root;
    if (!Convert(parsed.table(), root, 0)) return base::Fail(std::string(kMsgInvalidToml));
    return root;
  } catch (...) {
    return base::Fail(std::string(kMsgInvalidToml));
  }
}

bool SemanticallyEqual(const TomlValue& a, const TomlValue& b) { return Equal(a, b, true); }
bool DeepEqual(const TomlValue& a, const TomlValue& b) { return Equal(a, b, false); }

// The root has no header, so only a table can be a document; an empty one gives empty text. Text
// written before a failure is not returned.
base::Result<std::string> RenderToml(const TomlValue& root) {
  if (!root.IsTable()) return base::Fail("config: only a table can be rendered");
  try {
    std::string out;
    std::vector<std::string> path;
    if (!RenderBody(root, path, out, 0)) return base::Fail("config: value cannot be rendered");
    return out;
  } catch (...) {
    return base::Fail("config: value cannot be rendered");
  }
}

}  // namespace vq::config
