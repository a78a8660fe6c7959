// The scrubber: every text that leaves a run passes here.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/utf8_detail.hpp"
#include "internal/fault/fault.hpp"

namespace vq::fault {
namespace {

constexpr size_t kMaxSecrets = 256;
constexpr size_t kMinSecret = 4;
constexpr size_t kMaxSecret = 16384;
// The shortest piece of a registered secret that is still hidden where a cut
// split the secret.
constexpr size_t kMinPiece = 6;
// Any run of this many bytes of a secret, or of one of its encoded forms,
// counts as the secret: a server that echoes a key in halves or in pieces of
// its base64 shows no more than 15 bytes of it.
constexpr size_t kWindow = 16;
// The windows kept for all secrets together (8 bytes each).
constexpr size_t kMaxWindows = size_t{1} << 21;
// A UTF-8-safe cut lands at most this many bytes before its limit, so a text
// this close to its field's limit may end at an earlier cut.
constexpr size_t kCutSlack = 3;

// Gathered from the sources at build time (sorted).
constexpr std::string_view kProgramCodes[] = {
#include "internal/fault/program_codes.inc"
};

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kBlockMark = "[multiline conversation/request content omitted]";
constexpr std::string_view kLineMark = "[conversation/request content omitted]";

struct Registry {
  std::shared_mutex mu;
  // ASCII lower case (a secret matches without regard to ASCII case), longest first.
  std::vector<std::string> entries;
  // The encoded forms shorter than a window, lower case, longest first; the
  // longer ones are found by their windows.
  std::vector<std::string> forms;
  // Hashes of every kWindow-byte run of the secrets and their longer forms
  // (lower case), sorted.
  std::vector<uint64_t> windows;
  // One bit per hash (at least 32 bits per window), so that most bytes of a
  // text need no search.
  std::vector<uint64_t> filter;
  bool mayHold(uint64_t h) const {
    const uint64_t bit = h & (filter.size() * 64 - 1);
    return (filter[bit >> 6] >> (bit & 63)) & 1;
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The hash of kWindow bytes at p.
uint64_t windowHash(const char* p) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return mix(a ^ mix(b + 0x9e3779b97f4a7c15ULL));
}

// RFC 3986: every byte but the unreserved ones as %XX.
std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The JSON string bodies of a secret: this program's own (HTML-safe), and as
// other writers make them: only the quote, the backslash and control
// characters escaped; the slash escaped too; every non-ASCII character as
// \uXXXX.
void jsonForms(std::string_view s, std::vector<std::string>& out) {
  const std::string quoted = base::JsonQuote(s);
  out.push_back(quoted.substr(1, quoted.size() - 2));
  std::string plain, slash, ascii;
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    const auto r = base::detail::DecodeRune(s, i);
    const std::string_view ch = s.substr(i, r.cp == base::detail::kBadRune ? 1 : r.size);
    i += ch.size();
    std::string e;
    switch (r.cp) {
      case U'"': e = "\\\""; break;
      case U'\\': e = "\\\\"; break;
      case U'\n': e = "\\n"; break;
      case U'\r': e = "\\r"; break;
      case U'\t': e = "\\t"; break;
      default:
        if (r.cp < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.cp));
          e = buf;
        }
    }
    if (!e.empty()) {
      plain += e;
      slash += e;
      ascii += e;
      continue;
    }
    plain += ch;
    slash += r.cp == U'/' ? std::string_view("\\/") : ch;
    if (r.cp == base::detail::kBadRune || r.cp < 0x80) {
      ascii += ch;
    } else if (r.cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.cp));
      ascii += buf;
    } else {
      const uint32_t v = static_cast<uint32_t>(r.cp) - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      ascii += buf;
    }
  }
  out.push_back(std::move(plain));
  out.push_back(std::move(slash));
  out.push_back(std::move(ascii));
}

// The forms in which a secret may travel: its base64 (standard and URL-safe,
// also of the text from its second and third byte, so that the base64 of any
// piece of it is a run of one of them), percent-encoded and JSON-escaped.
std::vector<std::string> encodedForms(std::string_view secret) {
  std::vector<std::string> out;
  for (size_t from = 0; from < 3 && from < secret.size(); ++from) {
    std::string b64 = base::Base64Encode(secret.substr(from));
    std::string url = b64;
    for (char& c : url) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    out.push_back(b64);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    out.push_back(std::move(b64));
    out.push_back(url);
    while (!url.empty() && url.back() == '=') url.pop_back();
    out.push_back(std::move(url));
  }
  out.push_back(percentEncoded(secret));
  jsonForms(secret, out);
  return out;
}

bool longerFirst(const std::string& a, const std::string& b) { return a.size() > b.size(); }

bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool codeByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// True when [from, end) is the tail of an E_ code: the code bytes before it
// reach back to an "E_" at a word boundary, and a word boundary follows it.
bool codeTail(std::string_view text, size_t from, size_t end) {
  if (end < text.size() && wordByte(text[end])) return false;
  size_t s = end;
  while (s > 0 && codeByte(text[s - 1])) --s;
  if (s > from || end - s > 98 || end - s < 3) return false;
  return text[s] == 'E' && text[s + 1] == '_' && (s == 0 || !wordByte(text[s - 1]));
}

// A letter of a word of prose: ASCII letters and the Latin letters of
// U+00C0..U+024F (not the multiplication and division signs).
bool proseLetter(char32_t cp, bool lower_only) {
  if (cp >= 'a' && cp <= 'z') return true;
  if (cp >= 'A' && cp <= 'Z') return !lower_only;
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0xC0 && cp <= 0xDE) return !lower_only;
  return cp >= 0xDF && cp <= 0x24F;
}

// A word of a sentence: a letter of any case, then lower-case letters.
bool proseWord(std::string_view w) {
  if (w.empty() || w.size() > 32) return false;
  for (size_t i = 0; i < w.size();) {
    const auto r = base::detail::DecodeRune(w, i);
    if (r.cp == base::detail::kBadRune || !proseLetter(r.cp, i > 0)) return false;
    i += r.size;
  }
  return true;
}

// Where the secret-named assignment pattern met the program's own text: the
// key is the tail of an E_ code ("E_ADMIN_TOKEN: estado ..."), or a bare
// value after ": " is the first word of a sentence that goes on ("processo
// com token: Acesso negado."). Groups: 1 key, 2 closing quote, 3 separator,
// 4 white space after it, 5 value.
bool notAnAssignment(std::string_view text, const re2::StringPiece* g) {
  const size_t key = static_cast<size_t>(g[1].data() - text.data());
  const size_t key_end = key + g[1].size();
  const size_t start = static_cast<size_t>(g[0].data() - text.data());
  const std::string_view sep(g[3].data(), g[3].size());
  // Both shapes are message text, written with ": "; "=" stays an assignment.
  if (start != key || !g[2].empty() || sep != ":") return false;
  if (codeTail(text, key, key_end)) return true;
  const std::string_view gap(g[4].data(), g[4].size());
  if (gap.empty() || gap.find_first_of("\r\n") != std::string_view::npos) return false;
  const std::string_view value(g[5].data(), g[5].size());
  if (!proseWord(value)) return false;
  size_t at = static_cast<size_t>(g[5].data() - text.data()) + value.size();
  if (at >= text.size() || (text[at] != ' ' && text[at] != '\t')) return false;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size()) return false;
  const auto next = base::detail::DecodeRune(text, at);
  return next.cp != base::detail::kBadRune && proseLetter(next.cp, false);
}

constexpr int kMaxGroups = 6;

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string mark;
  // When set, a match it accepts stays as it is and the search goes on after
  // the key (group 1).
  bool (*keep)(std::string_view text, const re2::StringPiece* groups) = nullptr;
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
  std::unique_ptr<RE2> code;
};

// Vendor key prefixes: "sk-" (three characters ending in a hyphen) and
// "sess_" (five characters ending in an underscore).
const Patterns& patterns() {
  static const Patterns* p = [] {
    auto* ps = new Patterns();
    auto add = [&](const char* re, std::string_view mark, bool (*keep)(std::string_view, const re2::StringPiece*) = nullptr) {
      ps->ordered.push_back({std::make_unique<RE2>(re, options()), std::string(mark), keep});
    };
    // 1. credentials
    add(R"re((?i)\b(?:sk-|sess_)[a-z0-9_-]{8,}|eyj[a-z0-9_-]{8,}\.[a-z0-9_-]+\.[a-z0-9_-]+|(?:bearer|basic)[ \t]+[^\s,;"']+|[0-9a-f]{32,})re",
        "[REDACTED]");
    // 2. secret-named assignments
    add(R"re((?i)["']?((?:[a-z_]*api[_-]?key|[a-z_]*(?:access|refresh|id)[_-]?token|token|secret|password|authorization|cookie))(["']?)\s*([=:])(\s*)((?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s,;}]+)))re",
        "[REDACTED]", notAnAssignment);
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
    ps->code = std::make_unique<RE2>(R"re(\bE_[A-Z0-9_]{1,96}\b)re", options());
    return ps;
  }();
  return *p;
}

// Every non-overlapping match, left to right, becomes the pattern's mark
// (taken literally), but for the matches its `keep` accepts.
void replaceAll(const Pattern& p, std::string& text) {
  const RE2& re = *p.re;
  const int groups = p.keep ? std::min(re.NumberOfCapturingGroups() + 1, kMaxGroups) : 1;
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece m[kMaxGroups];
  size_t pos = 0;     // the search goes on from here
  size_t copied = 0;  // text before this is in `out`
  bool changed = false;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, m, groups)) break;
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    if (p.keep && p.keep(text, m)) {
      pos = static_cast<size_t>(m[1].data() - text.data()) + m[1].size();
      if (pos <= start) pos = start + 1;
      continue;
    }
    out.append(text, copied, start - copied);
    out.append(p.mark);
    changed = true;
    if (end == start) {  // an empty match: step over one byte so the loop ends
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
    } else {
      pos = end;
    }
    copied = std::min(pos, text.size());
  }
  if (!changed) return;
  if (copied < text.size()) out.append(text, copied, std::string::npos);
  text = std::move(out);
}

bool isProgramCode(std::string_view code) {
  return std::binary_search(std::begin(kProgramCodes), std::end(kProgramCodes), code);
}

// Byte ranges of the program's own codes in the text: registered secrets are
// not replaced inside them.
std::vector<std::pair<size_t, size_t>> programCodes(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  if (text.find("E_") == std::string_view::npos) return spans;
  const RE2& re = *patterns().code;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const std::string_view code(m.data(), m.size());
    if (isProgramCode(code)) spans.emplace_back(start, start + code.size());
    pos = start + code.size();
  }
  return spans;
}

bool inside(const std::vector<std::pair<size_t, size_t>>& spans, size_t at, size_t n) {
  for (const auto& [b, e] : spans) {
    if (at >= b && at + n <= e) return true;
  }
  return false;
}

// Every run of the text made of windows of the secrets becomes one mark,
// unless it lies inside a program code. One hash and one search per byte.
void replaceWindows(std::string& text, std::string& lower, const Registry& r,
                    std::vector<std::pair<size_t, size_t>>& spans) {
  if (r.windows.empty() || lower.size() < kWindow) return;
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t at = 0; at + kWindow <= lower.size(); ++at) {
    const uint64_t h = windowHash(lower.data() + at);
    if (!r.mayHold(h) || !std::binary_search(r.windows.begin(), r.windows.end(), h)) continue;
    if (!runs.empty() && runs.back().second >= at) {
      runs.back().second = at + kWindow;
    } else {
      runs.emplace_back(at, at + kWindow);
    }
  }
  bool changed = false;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (inside(spans, it->first, it->second - it->first)) continue;
    text.replace(it->first, it->second - it->first, kRedacted);
    lower.replace(it->first, it->second - it->first, base::ToLowerAscii(kRedacted));
    changed = true;
  }
  if (changed) spans = programCodes(text);
}

// Which ends of a text are cuts: where a registered secret may have been split.
struct Cuts {
  bool start = false;
  bool end = false;
};

// Replaces every registered secret (ASCII case ignored, longest first, never
// inside a program code), then the piece of a secret that a cut split: the
// longest secret prefix of at least 6 bytes ending the text when its end is a
// cut, the longest secret suffix starting it when its start is.
void replaceRegistered(std::string& text, Cuts cuts) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  if (r.entries.empty()) return;
  std::string lower = base::ToLowerAscii(text);
  std::vector<std::pair<size_t, size_t>> spans = programCodes(text);
  auto replace = [&](size_t at, size_t n) {
    text.replace(at, n, kRedacted);
    lower.replace(at, n, base::ToLowerAscii(kRedacted));
  };
  for (const auto* list : {&r.entries, &r.forms}) {
    for (const auto& secret : *list) {
      if (lower.size() < secret.size()) continue;
      bool changed = false;
      for (size_t at = lower.find(secret); at != std::string::npos; at = lower.find(secret, at)) {
        if (inside(spans, at, secret.size())) {
          at += 1;
          continue;
        }
        replace(at, secret.size());
        at += kRedacted.size();
        changed = true;
      }
      if (changed) spans = programCodes(text);
    }
  }
  replaceWindows(text, lower, r, spans);
  const size_t n = lower.size();
  if (cuts.end) {
    size_t best = 0;
    for (const auto& secret : r.entries) {
      for (size_t k = std::min(secret.size() - 1, n); k >= kMinPiece && k > best; --k) {
        if (lower.compare(n - k, k, secret, 0, k) == 0) {
          best = k;
          break;
        }
      }
    }
    if (best > 0 && !inside(spans, n - best, best)) replace(n - best, best);
  }
  if (cuts.start) {
    size_t best = 0;
    const size_t m = lower.size();
    for (const auto& secret : r.entries) {
      for (size_t k = std::min(secret.size() - 1, m); k >= kMinPiece && k > best; --k) {
        if (lower.compare(0, k, secret, secret.size() - k, k) == 0) {
          best = k;
          break;
        }
      }
    }
    if (best > 0 && !inside(spans, 0, best)) replace(0, best);
  }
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

// Scrub without the final cut.
std::string scrub(std::string_view input, Cuts cuts) {
  std::string text(input);
  replaceRegistered(text, cuts);
  // Invalid bytes are mapped before the patterns so that a stray byte cannot
  // end a path or credential match early and leave its tail in the clear.
  text = mapCharacters(text, false);

  const Patterns& ps = patterns();
  for (const auto& p : ps.ordered) replaceAll(p, text);

  if (RE2::PartialMatch(text, *ps.block)) return std::string(kBlockMark);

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
  replaceRegistered(text, cuts);
  return text;
}

// A text that fills its field may end at an earlier cut to that field.
bool fills(std::string_view text, int64_t limit) {
  return limit >= 0 && text.size() + kCutSlack >= static_cast<uint64_t>(limit);
}

}  // namespace

bool IsProgramCode(std::string_view code) { return isProgramCode(code); }

void RegisterSecret(std::string_view secret) {
  if (secret.size() < kMinSecret || secret.size() > kMaxSecret) return;
  std::string lower = base::ToLowerAscii(secret);
  std::vector<std::string> forms = encodedForms(secret);
  for (auto& f : forms) f = base::ToLowerAscii(f);
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  bool known = false;
  for (const auto& e : r.entries) known = known || e == lower;
  // Another letter case of a known secret adds only its encoded forms.
  if (!known && r.entries.size() >= kMaxSecrets) return;
  if (!known) {
    r.entries.push_back(lower);
    std::stable_sort(r.entries.begin(), r.entries.end(), longerFirst);
  }
  forms.push_back(std::move(lower));
  const size_t before = r.windows.size();
  for (const auto& f : forms) {
    if (f.size() < kWindow) {
      if (std::find(r.forms.begin(), r.forms.end(), f) == r.forms.end() &&
          std::find(r.entries.begin(), r.entries.end(), f) == r.entries.end()) {
        r.forms.push_back(f);
      }
      continue;
    }
    for (size_t at = 0; at + kWindow <= f.size() && r.windows.size() < kMaxWindows; ++at) {
      r.windows.push_back(windowHash(f.data() + at));
    }
  }
  std::stable_sort(r.forms.begin(), r.forms.end(), longerFirst);
  std::sort(r.windows.begin() + static_cast<std::ptrdiff_t>(before), r.windows.end());
  std::inplace_merge(r.windows.begin(), r.windows.begin() + static_cast<std::ptrdiff_t>(before), r.windows.end());
  r.windows.erase(std::unique(r.windows.begin(), r.windows.end()), r.windows.end());
  size_t words = 16;
  while (words * 2 < r.windows.size()) words *= 2;
  r.filter.assign(words, 0);
  for (uint64_t h : r.windows) {
    const uint64_t bit = h & (words * 64 - 1);
    r.filter[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

std::string Clip(std::string_view text, int64_t limit) {
  if (limit < 0) limit = 0;
  if (text.size() <= static_cast<uint64_t>(limit)) return std::string(text);
  size_t cut = static_cast<size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string ClipFront(std::string_view text, int64_t limit) {
  if (limit < 0) limit = 0;
  if (text.size() <= static_cast<uint64_t>(limit)) return std::string(text);
  size_t cut = text.size() - static_cast<size_t>(limit);
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return std::string(text.substr(cut));
}

std::string Scrub(std::string_view input, int64_t limit) {
  return Clip(scrub(input, {.start = false, .end = fills(input, limit)}), limit);
}

std::string ScrubTail(std::string_view input, int64_t limit) {
  return ClipFront(scrub(input, {.start = fills(input, limit), .end = true}), limit);
}

}  // namespace vq::fault
