/*
 * Extracts result rows from a search page: image rows from the JSON held in a script element, web
 * rows from the HTML list by patterns. Parse first makes the bytes valid UTF-8 and then runs one
 * of the two parsers. Both pass addresses through Direct, skip repeated ones and stop at the
 * limit. They return an empty list for a page they cannot read, and Parse then uses the page's own
 * "nothing found" text to tell an empty answer from an unrecognised page.
 */
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/ferretkit/ferretkit.hpp"
#include "cmd/ferretkit/html.hpp"
#include "internal/base/encoding.hpp"
#include "re2/re2.h"

namespace vq::reader {
namespace {

// Both lengths are in code points, as Plain counts them.
constexpr size_t kTitleMax = 120;
constexpr size_t kSnippetMax = 150;
constexpr int kMaxPieces = 100;

// Like the patterns below, compiled once on first use; C++ makes the initialisation of a local
// static thread-safe. The lazy group ends at the first closing script tag.
const RE2& NextData() {
  static const RE2 re(R"re((?is)<script\b[^>]*\bid=["']__NEXT_DATA__["'][^>]*>(.*?)</script>)re");
  return re;
}
const RE2& WebBlock() {
  static const RE2 re(R"re((?i)<div\b[^>]*\bid="web"[^>]*>)re");
  return re;
}
const RE2& ListItem() {
  static const RE2 re(R"re((?i)<li\b[^>]*>)re");
  return re;
}
// Anchored at the start, so an item counts only when a link is the first thing in it. The href
// must be in double quotes.
const RE2& LeadingLink() {
  static const RE2 re(R"re((?is)^\s*<a\b[^>]*\bhref="([^"]+)"[^>]*>(.*?)</a>)re");
  return re;
}
// The lazy group stops at the first closing tag, so a nested div ends the captured text early.
const RE2& FirstBlock() {
  static const RE2 re(R"re((?is)<div\b[^>]*>(.*?)</div>)re");
  return re;
}

// The page's own "nothing found" messages.
bool SaysNoResults(std::string_view page) {
  return page.find("見つかりませんでした") != std::string_view::npos ||
         page.find("一致する情報はありません") != std::string_view::npos;
}

// A missing member, null or another type gives an empty string; calling get on a non-string would
// throw.
std::string StringMember(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The result points into `root` and is valid only while that document lives unchanged. A missing
// name or a non-object on the way gives nullptr.
const nlohmann::json* Path(const nlohmann::json& root, std::initializer_list<const char*> names) {
  const nlohmann::json* cur = &root;
  for (const char* n : names) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(n);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i) {
  // The length test comes first, so callers may pass an index at or past the end, as happens when
  // looking for a low half after the last escape.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A script that cuts a title in the middle of a surrogate pair still writes
// valid JSON ("\ud83d" alone); the reader refuses such escapes, so they
// become U+FFFD and the rest of the page is still read.
std::string ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    int unit = EscapedUnit(s, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = EscapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Written as an escape, not as the character itself, so the JSON reader does the decoding.
      out += "\\ufffd";
      i += 6;
      continue;
    }
    // Both characters are taken together so that an escaped backslash followed by "ud83d" is not
    // mistaken for a surrogate escape.
    out.append(s.substr(i, 2));  // any other escape, kept whole
    i += 2;
  }
  return out;
}

std::vector<Row> ParseImages(std::string_view page, int limit) {
  std::vector<Row> rows;
  re2::StringPiece match;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), NextData(), &match)) return rows;
  std::string json = ReplaceLoneSurrogates(std::string_view(match.data(), match.size()));
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return rows;

  const nlohmann::json* algos = Path(doc, {"props", "initialProps", "pageProps", "algos"});
  // The second location is used when the first is absent, is not an array or is empty.
  if (!algos || !algos->is_array() || algos->empty()) algos = Path(doc, {"props", "pageProps", "algos"});
  if (!algos || !algos->is_array()) return rows;

  std::set<std::string> taken;
  for (const auto& item : *algos) {
    if (!item.is_object()) continue;
    std::string image;
    if (auto it = item.find("original"); it != item.end()) image = StringMember(*it, "url");
    std::string source = StringMember(item, "refererUrl");
    // Repeats are judged by image address alone, so several images from one source page are all
    // kept.
    if (!Direct(image) || !Direct(source) || taken.count(image)) continue;
    taken.insert(image);
    std::string title = Plain(StringMember(item, "title"), kTitleMax);
    if (title.empty()) title = "Imagem sem título";
    rows.push_back(Row{std::move(title), std::move(source), std::move(image), ""});
    if (static_cast<int>(rows.size()) >= limit) break;
  }
  return rows;
}

// Pieces of `text` between matches of `sep`, at most `n`; the last holds the rest.
std::vector<std::string_view> SplitAt(std::string_view text, const RE2& sep, int n) {
  std::vector<std::string_view> pieces;
  re2::StringPiece input(text.data(), text.size());
  size_t start = 0, pos = 0;
  re2::StringPiece m;
  // Stops one short of `n` because the remainder is added after the loop: with n = 100, at most 99
  // separators are used.
  while (static_cast<int>(pieces.size()) + 1 < n && pos <= text.size() &&
         sep.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t mstart = static_cast<size_t>(m.data() - text.data());
    pieces.push_back(text.substr(start, mstart - start));
    start = mstart + m.size();
    // An empty match would be found again at the same place, so the search moves on by one byte.
    pos = m.empty() ? start + 1 : start;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<Row> ParseWeb(std::string_view page, int limit) {
  std::vector<Row> rows;
  re2::StringPiece block;
  re2::StringPiece input(page.data(), page.size());
  if (!WebBlock().Match(input, 0, page.size(), RE2::UNANCHORED, &block, 1)) return rows;
  std::string_view rest = page.substr(static_cast<size_t>(block.data() - page.data()) + block.size());
  // Without a closing tag, find gives npos and the rest of the page is kept.
  rest = rest.substr(0, rest.find("</ol>"));

  std::vector<std::string_view> pieces = SplitAt(rest, ListItem(), kMaxPieces);
  std::set<std::string> taken;
  // Piece 0 is the text before the first list item and holds no result.
  for (size_t i = 1; i < pieces.size(); ++i) {
    re2::StringPiece piece(pieces[i].data(), pieces[i].size());
    re2::StringPiece href, anchor;
    if (!RE2::PartialMatch(piece, LeadingLink(), &href, &anchor)) continue;
    std::string link = HtmlUnescape(std::string_view(href.data(), href.size()), /*attribute=*/true);
    std::string title = Plain(std::string_view(anchor.data(), anchor.size()), kTitleMax);
    // An item without a usable title is skipped before its link is recorded, so a later item with
    // the same link can still supply the row.
    if (!Direct(link) || taken.count(link) || title.empty()) continue;
    taken.insert(link);
    std::string snippet;
    re2::StringPiece inner;
    // The snippet is optional: an item without a div still gives a row.
    if (RE2::PartialMatch(piece, FirstBlock(), &inner)) {
      snippet = Plain(std::string_view(inner.data(), inner.size()), kSnippetMax);
    }
    // `taken` holds its own copy of the link, so moving it here is fine.
    rows.push_back(Row{std::move(title), std::move(link), "", std::move(snippet)});
    if (static_cast<int>(rows.size()) >= limit) break;
  }
  return rows;
}

}  // namespace

base::Result<std::vector<Row>> Parse(std::string_view raw, bool images, int limit) {
  // Invalid bytes read as U+FFFD, so the patterns and the JSON reader see text.
  std::string page = base::ToValidUtf8(raw);
  // The parsers work on views into `page`, while the rows own their strings and can outlive it.
  std::vector<Row> rows = images ? ParseImages(page, limit) : ParseWeb(page, limit);
  if (rows.empty() && !SaysNoResults(page)) {
    return base::Fail("O buscador não retornou resultados reconhecíveis. Não repita a consulta automaticamente.");
  }
  return rows;
}

}  // namespace vq::reader
