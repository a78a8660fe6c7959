// The scrubber: every text that leaves a run passes here.
#include <algorithm>
#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/base/utf8_detail.hpp"
#include "internal/fault/fault.hpp"

namespace vq::fault {
namespace {

constexpr size_t kMaxSecrets = 256;
constexpr size_t kMinSecret = 4;
constexpr size_t kMaxSecret = 16384;

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kBlockMark = "[multiline conversation/request content omitted]";
constexpr std::string_view kLineMark = "[conversation/request content omitted]";

struct Registry {
  std::shared_mutex mu;
  std::vector<std::string> entries;  // longest first
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string mark;
};

// UTF-8, leftmost-first, case and line flags given inside each pattern.
RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  std::vector<Pattern> ordered;
  std::unique_ptr<RE2> block;
  std::unique_ptr<RE2> line;
};

// Vendor key prefixes: "sk-" (three characters ending in a hyphen) and
// "sess_" (five characters ending in an underscore).
const Patterns& patterns() {
  static const Patterns* p = [] {
    auto* ps = new Patterns();
    auto add = [&](const char* re, std::string_view mark) {
      ps->ordered.push_back({std::make_unique<RE2>(re, options()), std::string(mark)});
    };
    // 1. credentials
    add(R"re((?i)(?:sk-|sess_)[a-z0-9_-]{8,}|eyj[a-z0-9_-]{8,}\.[a-z0-9_-]+\.[a-z0-9_-]+|(?:bearer|basic)[ \t]+[^\s,;"']+|[0-9a-f]{32,})re",
        "[REDACTED]");
    // 2. secret-named assignments
    add(R"re((?i)["']?(?:[a-z_]*api[_-]?key|[a-z_]*(?:access|refresh|id)[_-]?token|token|secret|password|authorization|cookie)["']?\s*[=:]\s*(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s,;}]+))re",
        "[REDACTED]");
    // 3. e-mail addresses
    add(R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re", "[EMAIL]");
    // 4. web addresses
    add(R"re((?i)https?://[^\s<>"']+)re", "[URL]");
    // 5. quoted paths
    add(R"re((?i)(?:"(?:[a-z]:[\\/]|/Users/|/home/|\\\\)[^"\r\n]*"|'(?:[a-z]:[\\/]|/Users/|/home/|\\\\)[^'\r\n]*'))re",
        "[PATH]");
    // 6. bare paths
    add(R"re((?i)(?:[a-z]:[\\/]|/Users/|/home/|\\\\)[^\r\n"<>|;:]*)re", "[PATH]");
    // 7. identity assignments
    add(R"re((?i)["']?(?:user_?name|account_?id|user_?id|computer_?name|machine_?name)["']?\s*[=:]\s*(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s,;}]+))re",
        "[IDENTITY]");
    // 8. Windows security identifiers
    add(R"re(\bS-1-[0-9-]{8,}\b)re", "[SID]");
    // 9. GUIDs
    add(R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re", "[ID]");
    // 10. IPv4 addresses
    add(R"re(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b)re", "[IP]");
    ps->block = std::make_unique<RE2>(
        R"re((?mi)"(?:messages|conversation|prompt|input|content|chat_history)"\s*:\s*[\[{]\s*$)re", options());
    ps->line = std::make_unique<RE2>(
        R"re((?i)(?:"(?:messages|conversation|prompt|input|content|chat_history)"\s*:|"role"\s*:\s*"(?:user|assistant)"))re",
        options());
    return ps;
  }();
  return *p;
}

// Every non-overlapping match, left to right, becomes `mark` (taken literally).
void replaceAll(const RE2& re, std::string& text, std::string_view mark) {
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece m;
  size_t pos = 0;
  bool changed = false;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    out.append(text, pos, start - pos);
    out.append(mark);
    changed = true;
    if (end == start) {  // an empty match: step over one byte so the loop ends
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (!changed) return;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  text = std::move(out);
}

void replaceLiteral(std::string& text, std::string_view needle, std::string_view mark) {
  if (needle.empty() || text.size() < needle.size()) return;
  size_t at = text.find(needle);
  if (at == std::string::npos) return;
  std::string out;
  size_t pos = 0;
  while (at != std::string::npos) {
    out.append(text, pos, at - pos);
    out.append(mark);
    pos = at + needle.size();
    at = text.find(needle, pos);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Invalid bytes become U+FFFD; with `controls`, control characters other than
// tab and line feed become a space.
std::string mapCharacters(std::string_view s, bool controls) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [cp, n] = base::detail::DecodeRune(s, i);
    if (cp == base::detail::kBadRune) {
      out.append(kReplacement);
      i += 1;
      continue;
    }
    if (controls && cp != U'\t' && cp != U'\n' && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) {
      out.push_back(' ');
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

void RegisterSecret(std::string_view secret) {
  if (secret.size() < kMinSecret || secret.size() > kMaxSecret) return;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (r.entries.size() >= kMaxSecrets) return;
  for (const auto& e : r.entries) {
    if (e == secret) return;
  }
  r.entries.emplace_back(secret);
  std::stable_sort(r.entries.begin(), r.entries.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Clip(std::string_view text, int64_t limit) {
  if (limit < 0) limit = 0;
  if (text.size() <= static_cast<uint64_t>(limit)) return std::string(text);
  size_t cut = static_cast<size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string Scrub(std::string_view input, int64_t limit) {
  std::string text(input);
  {
    Registry& r = registry();
    std::shared_lock lock(r.mu);
    for (const auto& secret : r.entries) replaceLiteral(text, secret, kRedacted);
  }
  // Invalid bytes are mapped before the patterns so that a stray byte cannot
  // end a path or credential match early and leave its tail in the clear.
  text = mapCharacters(text, false);

  const Patterns& ps = patterns();
  for (const auto& p : ps.ordered) replaceAll(*p.re, text, p.mark);

  if (RE2::PartialMatch(text, *ps.block)) return Clip(kBlockMark, limit);

  if (RE2::PartialMatch(text, *ps.line)) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (RE2::PartialMatch(line, *ps.line)) {
        out.append(kLineMark);
      } else {
        out.append(line);
      }
      if (nl == std::string::npos) break;
      out.push_back('\n');
      start = nl + 1;
    }
    text = std::move(out);
  }

  text = mapCharacters(text, true);
  // Mapping a control character to a space can complete a secret that holds
  // one (a name with a space, split by a carriage return): replace again.
  {
    Registry& r = registry();
    std::shared_lock lock(r.mu);
    for (const auto& secret : r.entries) replaceLiteral(text, secret, kRedacted);
  }
  return Clip(text, limit);
}

}  // namespace vq::fault
