/*
 * Byte-wise text helpers that ignore the locale: case changes touch only ASCII letters, so bytes
 * of multi-byte UTF-8 characters pass through as they are. The case-insensitive search slides a
 * window over the text and hands each position to the case-insensitive equality test.
 */
#include "internal/base/strings.hpp"

namespace vq::base {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Upper(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's buffer and must not outlive it; input of white space
// alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Like Go's strings.Split with an empty separator: one part per byte.
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  // N separators give N + 1 parts, empty ones included: "a::b::" cut at "::" gives "a", "b" and
  // "", and empty input gives one empty part.
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (EqualFoldAscii(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without moving start forward, so the loop below
  // would never end.
  if (from.empty()) return s;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string::npos) break;
    out.append(s, start, pos - start);
    out += to;
    // The search goes on in the source, past the match, so inserted text is not searched again.
    start = pos + from.size();
  }
  out.append(s, start, std::string::npos);
  return out;
}

}  // namespace vq::base
