// Shared pieces of the config edits: bounded decode, owned-type checks, line
// and expression arithmetic, line-break style and the JSON string form.
#include <string>

#include "internal/base/encoding.hpp"
#include "internal/config/editor.hpp"

namespace vq::config {

// Stateless helpers the config edits share, in two groups: some work on the decoded tree
// (decoding, equality, owned-type checks), the others on raw bytes (line starts, expression ends,
// line breaks, quoting). Offsets are byte positions into the same document view that was scanned,
// so text must not be changed between finding an offset and using it.
base::Result<TomlValue> decode(std::string_view document) { return DecodeToml(document); }

bool semanticallyEqual(const TomlValue& a, const TomlValue& b) { return SemanticallyEqual(a, b); }

// Absent settings pass; only a present value of the wrong type is an error. The provider entry is
// looked up only once its parent is known to be a table.
base::Error checkExistingTypes(const TomlValue& tree, std::string_view provider) {
  auto bad = [] { return MakeError(kMsgUnexpectedType); };
  for (const char* k : {"model", "model_provider", "model_catalog_json"}) {
    const TomlValue* v = tree.Find(k);
    if (v && !v->IsString()) return bad();
  }
  if (const TomlValue* mp = tree.Find("model_providers")) {
    if (!mp->IsTable()) return bad();
    if (const TomlValue* e = mp->Find(provider); e && !e->IsTable()) return bad();
  }
  return {};
}

// An empty key keeps the default offset of -1, which callers can tell from a real position.
KeyRead readKey(const std::vector<ScanKeyPart>& key) {
  KeyRead r;
  if (key.empty()) return r;
  r.parts = KeyTexts(key);
  r.offset = static_cast<int64_t>(key[0].start);
  return r;
}

std::vector<std::string> KeyTexts(const std::vector<ScanKeyPart>& key) {
  std::vector<std::string> out;
  out.reserve(key.size());
  for (const auto& p : key) out.push_back(p.text);
  return out;
}

// Searches only the bytes before the offset, so an offset on a line break belongs to the line it
// ends. In "a\nbc", offset 3 gives 2.
int64_t lineStart(std::string_view document, int64_t offset) {
  if (offset <= 0) return 0;
  size_t limit = static_cast<size_t>(offset) > document.size() ? document.size() : static_cast<size_t>(offset);
  size_t nl = document.substr(0, limit).rfind('\n');
  return nl == std::string_view::npos ? 0 : static_cast<int64_t>(nl + 1);
}

bool pathHasPrefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

bool rootOwned(std::string_view part) {
  return part == "model" || part == "model_provider" || part == "model_catalog_json";
}

// Walks back over whitespace from the next expression, then takes in the first line break after
// the last other byte. In "a=1\n\nb=2" with start 0 and next_start 5 the result is 4, so the blank
// line stays outside. A comment line between the two counts as content and falls inside.
int64_t expressionEnd(std::string_view document, int64_t start, int64_t next_start) {
  int64_t len = static_cast<int64_t>(document.size());
  if (next_start > len) next_start = len;
  if (start < 0) start = 0;
  if (next_start < start) return next_start;
  int64_t c = next_start;
  while (c > start) {
    char ch = document[static_cast<size_t>(c - 1)];
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      --c;
    } else {
      break;
    }
  }
  for (int64_t i = c; i < next_start; ++i) {
    if (document[static_cast<size_t>(i)] == '\n') return i + 1;
  }
  return next_start;
}

// The first line break decides for the whole document; without one the answer is "\n".
std::string detectEOL(std::string_view document) {
  size_t nl = document.find('\n');
  if (nl != std::string_view::npos && nl > 0 && document[nl - 1] == '\r') return "\r\n";
  return "\n";
}

std::string quoted(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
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
          // DEL is escaped too, so that the literal stays a TOML basic string.
          if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The lead byte gives the expected length. A stray continuation byte, a sequence cut short by
    // the end or an invalid one becomes one escaped U+FFFD, and only one byte is skipped, so the
    // next byte is judged afresh.
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::string_view ch = text.substr(i, static_cast<size_t>(n));
    if (n == 1 || ch.size() != static_cast<size_t>(n) || !base::ValidUtf8(ch)) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (ch == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (ch == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += ch;
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
  return out;
}

std::string quotedPath(std::string_view path) {
  // A TOML literal string keeps backslashes as they are but cannot hold an apostrophe, hence the
  // fallback to the escaped form.
  if (path.find('\'') == std::string_view::npos) return "'" + std::string(path) + "'";
  return quoted(path);
}

bool HasBom(std::string_view document) {
  return document.size() >= 3 && static_cast<unsigned char>(document[0]) == 0xEF &&
         static_cast<unsigned char>(document[1]) == 0xBB && static_cast<unsigned char>(document[2]) == 0xBF;
}

// Expects bare line feeds: a "\r" already in the text is copied, so "\r\n" with that same eol
// would become "\r\r\n".
std::string ReplaceLineFeeds(std::string_view text, std::string_view eol) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vq::config
