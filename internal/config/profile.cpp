// Legacy profile flattening, the ChatGPT login policy and the project model
// edit. All three keep a leading byte-order mark.
#include <algorithm>
#include <set>
#include <string>

#include "internal/config/editor.hpp"

namespace vq::config {

namespace {

// Three edits change a TOML document by its bytes, so that comments and layout outside the edited
// spans survive. Each one decodes the text into a tree, works out from it what the result must
// mean, finds the byte spans through ScanToml and splices in new text. The result is then decoded
// again and compared with the expected tree, and a difference returns an error instead of the
// text. Offsets count from after the byte-order mark. An exception inside an edit ends in the
// error built here, with its cause attached.
base::Error Layout(base::Error cause = {}) { return MakeError(kMsgLayout, std::move(cause)); }

// Its 3 bytes are the 3 that the substr calls below skip, so the two must stay in step.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

// Lays overlay over base key by key and recurses into nested tables; base may be null. With base {
// a = 1, s = { x = 1, y = 2 } } and overlay { b = 2, s = { y = 3 } } the result is { a = 1, b = 2,
// s = { x = 1, y = 3 } }.
TomlValue mergeLegacyProfileValue(const TomlValue* base, const TomlValue& overlay) {
  // Anything but a table, arrays included, replaces the base value whole.
  if (!overlay.IsTable()) return overlay;
  TomlValue result;
  // A base that is no table is dropped, so a table laid over a scalar starts empty.
  if (base && base->IsTable()) result.table = base->table;
  for (const auto& [k, v] : overlay.table) {
    auto it = result.table.find(k);
    TomlValue merged = mergeLegacyProfileValue(it == result.table.end() ? nullptr : &it->second, v);
    result.table[k] = std::move(merged);
  }
  return result;
}

// Lists the expressions in document order, each with its start and whether FlattenLegacyProfile
// must cut it. Only the first part of the full path decides: with tools in remove_set, a
// [tools.sub] header and the keys below it go too.
base::Result<std::vector<expression>> legacyProfileExpressions(std::string_view document,
                                                               const std::vector<std::string>& remove_set) {
  std::set<std::string> set(remove_set.begin(), remove_set.end());
  ScanResult scan = ScanToml(document, true);
  std::vector<expression> out;
  std::vector<std::string> table;
  int64_t prev = -1;
  for (const auto& e : scan.expressions) {
    expression x;
    if (!expressionStart(e, document, prev, x.start)) return base::Fail(Layout());
    prev = x.start;
    // A comment keeps remove false and so stays in the text. It is still listed, because its start
    // is the limit that the caller hands to expressionEnd for the entry before it.
    if (e.kind != ScanKind::Comment) {
      KeyRead k = readKey(e.key);
      if (e.kind == ScanKind::KeyValue) {
        // Below a header the header's first part decides: tools inside [profiles.p] belongs to
        // profiles and stays, even when the root tools is cut.
        std::string first = table.empty() ? k.parts[0] : table[0];
        x.remove = set.contains(first);
      } else {
        table = k.parts;
        x.remove = set.contains(table[0]);
      }
    }
    out.push_back(x);
  }
  if (scan.syntax_error) return base::Fail(MakeError(kMsgInvalidToml, scan.cause));
  return out;
}

// Lifts the values of the selected profile to the root and drops the selector. Root keys whose
// value changes are cut wherever they stand and written anew, plain values at the top and tables
// at the end. The profiles table keeps its text.
base::Result<std::string> FlattenLegacyProfile(std::string_view input) {
  try {
    bool bom = HasBom(input);
    std::string_view document = bom ? input.substr(3) : input;
    auto tree = decode(document);
    if (!tree) return base::Fail(tree.error());
    const TomlValue* selector = tree->Find("profile");
    if (!selector) return std::string(input);
    if (!selector->IsString()) return base::Fail(MakeError(kMsgProfileFormat));
    TomlValue profile;  // an empty name selects an empty profile
    if (!selector->string.empty()) {
      const TomlValue* profiles = tree->Find("profiles");
      // A profile that cannot be found gives kMsgProfileFile; one that is found but has the wrong
      // shape gives kMsgProfileFormat below.
      if (!profiles || !profiles->IsTable()) return base::Fail(MakeError(kMsgProfileFile));
      const TomlValue* entry = profiles->Find(selector->string);
      if (!entry) return base::Fail(MakeError(kMsgProfileFile));
      if (!entry->IsTable()) return base::Fail(MakeError(kMsgProfileFormat));
      profile = *entry;
    }
    // Merging such a profile would put a profile or profiles key back at the root, the very keys
    // this edit reads its selection from.
    if (profile.Find("profile") || profile.Find("profiles")) return base::Fail(MakeError(kMsgProfileFormat));

    TomlValue expected = *tree;
    // From here expected grows into the tree that the final text must decode to.
    expected.table.erase("profile");
    std::vector<std::string> remove_set = {"profile"};
    TomlValue rendering;
    for (const auto& [k, v] : profile.table) {
      auto it = expected.table.find(k);
      const TomlValue* current = it == expected.table.end() ? nullptr : &it->second;
      TomlValue merged = mergeLegacyProfileValue(current, v);
      // A key whose merged value equals the root value is neither rendered nor cut, so its line
      // keeps its quoting and comment. For model = 'm' in both places only the selector line goes.
      if (!current || !semanticallyEqual(merged, *current)) {
        rendering.table[k] = merged;
        // For a key new to the root this entry matches no expression and cuts nothing.
        remove_set.push_back(k);
      }
      // This must come last: current points at the value being replaced, and merged is moved away
      // after rendering took its copy.
      expected.table[k] = std::move(merged);
    }

    auto exprs = legacyProfileExpressions(document, remove_set);
    if (!exprs) return base::Fail(exprs.error());
    auto rendered = RenderToml(rendering);
    if (!rendered) return base::Fail(Layout());
    ScanResult rscan = ScanToml(*rendered, false);
    if (rscan.syntax_error) return base::Fail(Layout(rscan.cause));
    // Without a header in the rendering, all of it is head and tail stays empty.
    size_t split = rendered->size();
    for (const auto& e : rscan.expressions) {
      if (e.kind == ScanKind::TableHeader || e.kind == ScanKind::ArrayTableHeader) {
        if (e.key.empty()) return base::Fail(Layout());
        // The key starts after the bracket, so the split steps back to the line start. In "model =
        // 'q'\n[t]\n" the key t is at 13 and the split falls at 12.
        split = static_cast<size_t>(lineStart(*rendered, static_cast<int64_t>(e.key[0].start)));
        break;
      }
    }
    std::string_view head = std::string_view(*rendered).substr(0, split);
    std::string_view tail = std::string_view(*rendered).substr(split);
    std::string eol = detectEOL(document);

    std::string out;
    if (bom) out += kBom;
    // In TOML a key-value after a header belongs to that table, so new root values must stand
    // before the document's first header.
    out += ReplaceLineFeeds(head, eol);
    int64_t len = static_cast<int64_t>(document.size());
    int64_t copied = 0;
    for (size_t i = 0; i < exprs->size(); ++i) {
      const expression& x = (*exprs)[i];
      if (!x.remove) continue;
      // A cut ends at the latest where the next expression starts, or at the end of the document.
      int64_t next = i + 1 < exprs->size() ? (*exprs)[i + 1].start : len;
      int64_t end = expressionEnd(document, x.start, next);
      // Cuts must ascend without overlap, or the copying below would repeat or lose bytes.
      if (x.start < copied || end < x.start || end > len) return base::Fail(Layout());
      out.append(document.substr(static_cast<size_t>(copied), static_cast<size_t>(x.start - copied)));
      copied = end;
    }
    out.append(document.substr(static_cast<size_t>(copied)));
    if (!tail.empty()) {
      // A document without a final line end would otherwise get the first rendered header glued to
      // its last line.
      if (out.empty() || out.back() != '\n') out += eol;
      out += ReplaceLineFeeds(tail, eol);
    }

    auto check = decode(std::string_view(out).substr(bom ? 3 : 0));
    if (!check) return base::Fail(check.error());
    if (!semanticallyEqual(*check, expected)) return base::Fail(MakeError(kMsgOwnership));
    return out;
  } catch (...) {
    return base::Fail(Layout(base::CaughtException()));
  }
}

namespace {

// The byte span of one string value, quotes included, that the login-policy
// edit replaces.
struct replacement {
  size_t start;
  size_t end;
};

// Visits a key-value (and the key-values of inline tables below it) with
// its full path; records the value spans of the targets.
bool VisitLogin(const std::vector<std::string>& table, const ScanKeyValue& kv,
                const std::vector<std::vector<std::string>>& targets, std::vector<replacement>& found, int depth) {
  // Bounds the recursion through nested inline tables; the caller turns false into a layout error.
  if (depth > 300) return false;
  std::vector<std::string> full = table;
  for (const auto& p : kv.key) full.push_back(p.text);
  if (std::find(targets.begin(), targets.end(), full) != targets.end()) {
    // The tree already said that a target holds the string "api". A scan that sees something else
    // disagrees with the decoder, and nothing is written.
    if (kv.value.kind != ScanValueKind::String || kv.value.string != "api") return false;
    found.push_back({kv.value.start, kv.value.end});
  }
  // The path so far becomes the table of the inner keys. For profiles = { a = {
  // forced_login_method = 'api' } } the visits are profiles, profiles.a and
  // profiles.a.forced_login_method.
  if (kv.value.kind == ScanValueKind::InlineTable) {
    for (const auto& inner : kv.value.entries) {
      if (!VisitLogin(full, inner, targets, found, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace

// Turns forced_login_method from "api" to "chatgpt" at the root and in the selected profile; other
// profiles keep theirs. The decoded tree tells which paths change and the scan tells where their
// values stand.
base::Result<std::string> PrepareChatGPTLoginPolicy(std::string_view input) {
  try {
    bool bom = HasBom(input);
    std::string_view document = bom ? input.substr(3) : input;
    auto tree = decode(document);
    if (!tree) return base::Fail(tree.error());
    TomlValue changed = *tree;
    std::vector<std::vector<std::string>> targets;
    if (const TomlValue* f = tree->Find("forced_login_method"); f && f->IsString() && f->string == "api") {
      targets.push_back({"forced_login_method"});
      changed.table["forced_login_method"] = TomlValue::MakeString("chatgpt");
    }
    const TomlValue* sel = tree->Find("profile");
    if (sel && sel->IsString() && !sel->string.empty()) {
      const TomlValue* profiles = tree->Find("profiles");
      const TomlValue* entry = profiles ? profiles->Find(sel->string) : nullptr;
      if (entry && entry->IsTable()) {
        const TomlValue* f = entry->Find("forced_login_method");
        if (f && f->IsString() && f->string == "api") {
          targets.push_back({"profiles", sel->string, "forced_login_method"});
          // The subscripts create no tables here, since entry was just found under the same path
          // in the tree that changed copies.
          changed.table["profiles"].table[sel->string].table["forced_login_method"] = TomlValue::MakeString("chatgpt");
        }
      }
    }
    if (targets.empty()) return std::string(input);

    ScanResult scan = ScanToml(document, false);
    if (scan.syntax_error) return base::Fail(Layout(scan.cause));
    std::vector<replacement> found;
    std::vector<std::string> table;
    for (const auto& e : scan.expressions) {
      if (e.kind == ScanKind::TableHeader || e.kind == ScanKind::ArrayTableHeader) {
        table = KeyTexts(e.key);
        continue;
      }
      if (e.kind != ScanKind::KeyValue) continue;
      ScanKeyValue kv{e.key, e.value};
      if (!VisitLogin(table, kv, targets, found, 0)) return base::Fail(Layout());
    }
    // Each target must have exactly one span. Fewer means that a value was written in a form the
    // visit did not reach.
    if (found.size() != targets.size()) return base::Fail(Layout());

    std::string out;
    if (bom) out += kBom;
    size_t copied = 0;
    for (const replacement& s : found) {
      // Spans were recorded in document order, and even an empty string has its two quotes, so an
      // empty span is refused.
      if (s.start < copied || s.end <= s.start || s.end > document.size()) return base::Fail(Layout());
      out.append(document.substr(copied, s.start - copied));
      out += "\"chatgpt\"";
      copied = s.end;
    }
    out.append(document.substr(copied));

    auto check = decode(std::string_view(out).substr(bom ? 3 : 0));
    if (!check) return base::Fail(check.error());
    if (!semanticallyEqual(*check, changed)) return base::Fail(MakeError(kMsgOwnership));
    return out;
  } catch (...) {
    return base::Fail(Layout(base::CaughtException()));
  }
}

// Moves the root model_provider, model and forced_login_method to the managed values and reports
// whether anything changed. Same-named keys in tables stay as they are. The arguments are checked
// before the document is looked at.
base::Result<ProjectModelEdit> RewriteProjectModel(std::string_view input,
                                                   const std::vector<std::string>& allowed_models,
                                                   std::string_view target_model) {
  try {
    std::set<std::string> allowed;
    for (const auto& m : allowed_models) {
      // The failed insert reveals a duplicate.
      if (m.empty() || !allowed.insert(m).second) return base::Fail(MakeError(kMsgInvalidSettings));
    }
    // The target must itself be allowed, so a rewritten model passes the check on the next run.
    if (!allowed.contains(std::string(target_model))) return base::Fail(MakeError(kMsgInvalidSettings));
    // The size is taken with the byte-order mark included.
    if (input.size() > kMaxDocumentBytes) return base::Fail(MakeError(kMsgTooLarge));
    bool bom = HasBom(input);
    std::string_view document = bom ? input.substr(3) : input;
    auto tree = decode(document);
    if (!tree) return base::Fail(tree.error());
    auto unchanged = [&] { return ProjectModelEdit{std::string(input), false}; };
    auto bad_type = [] { return base::Fail(MakeError(kMsgUnexpectedType)); };

    std::map<std::string, std::string> desired;
    if (const TomlValue* p = tree->Find("model_provider")) {
      if (!p->IsString()) return bad_type();
      if (p->string == "openai") {
        desired["model_provider"] = "veltrasquimore";
      } else if (p->string != "veltrasquimore") {
        // Another provider ends the edit at once: model and login stay, and their types are not
        // even checked. A missing provider goes on.
        return unchanged();
      }
    }
    if (const TomlValue* m = tree->Find("model")) {
      if (!m->IsString()) return bad_type();
      if (!allowed.contains(m->string)) desired["model"] = std::string(target_model);
    }
    if (const TomlValue* f = tree->Find("forced_login_method")) {
      if (!f->IsString()) return bad_type();
      if (f->string == "api") desired["forced_login_method"] = "chatgpt";
    }
    if (desired.empty()) return unchanged();

    // One root string value, quotes included, and its new text.
    struct edit {
      size_t start, end;
      std::string value;
    };
    std::vector<edit> edits;
    ScanResult scan = ScanToml(document, false);
    bool header = false;
    for (const auto& e : scan.expressions) {
      if (e.kind == ScanKind::TableHeader || e.kind == ScanKind::ArrayTableHeader) {
        header = true;
        break;
      }
      // A dotted key has more than one part and sets a value inside a table, so it is no root
      // setting.
      if (e.kind != ScanKind::KeyValue || e.key.size() != 1) continue;
      auto it = desired.find(e.key[0].text);
      if (it == desired.end()) continue;
      if (e.value.kind != ScanValueKind::String || e.value.end <= e.value.start || e.value.end > document.size()) {
        return base::Fail(Layout());
      }
      edits.push_back({e.value.start, e.value.end, quoted(it->second)});
    }
    // A syntax error after the first header lies outside the scanned part.
    if (scan.syntax_error && !header) return base::Fail(Layout(scan.cause));
    // Each wanted key needs its own edit; a smaller count means one was not found as a plain root
    // line.
    if (edits.size() != desired.size()) return base::Fail(Layout());

    std::string out(document);
    // Replacing from the back keeps the offsets of the earlier edits valid although the new text
    // differs in length.
    std::sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) { return a.start > b.start; });
    for (const edit& ed : edits) out.replace(ed.start, ed.end - ed.start, ed.value);

    auto after = decode(out);
    if (!after) return base::Fail(after.error());
    for (const auto& [k, v] : desired) {
      const TomlValue* got = after->Find(k);
      if (!got || !got->IsString() || got->string != v) return base::Fail(MakeError(kMsgMismatch));
    }
    // With the edited keys gone from both trees, the rest must match exactly. A nan elsewhere
    // fails this comparison, so such a document is refused.
    TomlValue before = *tree;
    for (const auto& [k, v] : desired) {
      before.table.erase(k);
      after->table.erase(k);
    }
    if (!DeepEqual(before, *after)) return base::Fail(MakeError(kMsgOwnership));
    // The mark goes back last, because the edit offsets count without it.
    if (bom) out.insert(0, kBom);
    return ProjectModelEdit{std::move(out), true};
  } catch (...) {
    return base::Fail(Layout(base::CaughtException()));
  }
}

}  // namespace vq::config
