// The installer edit and its check: root settings point at the provider, the
// provider's table is written at the end, and everything else stays.
#include <string>
#include <vector>

#include "internal/config/editor.hpp"

namespace vq::config {

namespace {

// The refusal for a document whose shape cannot be cut by whole lines. The cause stays empty
// unless an exception or another error led here.
base::Error Layout(base::Error cause = {}) { return MakeError(kMsgLayout, std::move(cause)); }

}  // namespace

// Finds where the expression's line begins. For "a = 1\nb = 2\n" the starts are 0 and 6. Callers
// pass the previous start as prev, -1 at first so that 0 is accepted. Returns false when no usable
// position is found.
bool expressionStart(const ScanExpression& e, std::string_view doc, int64_t prev, int64_t& start) {
  if (e.kind == ScanKind::Comment) {
    start = lineStart(doc, static_cast<int64_t>(e.comment));
  } else {
    KeyRead k = readKey(e.key);
    if (k.parts.empty() || k.offset < 0) return false;
    // For a header the key lies behind the bracket, so going back to the line start takes in the
    // bracket as well.
    start = lineStart(doc, k.offset);
  }
  // Starts must grow strictly. Both callers cut the text between neighbouring starts, and equal or
  // falling ones would make those pieces empty or overlapping.
  return start >= 0 && start < static_cast<int64_t>(doc.size()) && start > prev;
}

// Marks, in document order, which expressions belong to the install and have to go. It only
// classifies and Rewrite does the cutting, so the starts are valid for this exact document text.
base::Result<std::vector<expression>> scanExpressions(std::string_view document, std::string_view provider) {
  ScanResult scan = ScanToml(document, true);
  const std::vector<std::string> owned = {"model_providers", std::string(provider)};
  std::vector<expression> out;
  // Path of the latest header, empty while still at the root. A key's full path is this plus its
  // own parts.
  std::vector<std::string> table;
  int64_t prev = -1;
  for (const auto& e : scan.expressions) {
    expression x;
    if (!expressionStart(e, document, prev, x.start)) return base::Fail(Layout());
    prev = x.start;
    switch (e.kind) {
      case ScanKind::Comment: break;
      case ScanKind::TableHeader:
      case ScanKind::ArrayTableHeader:
        table = KeyTexts(e.key);
        x.remove = pathHasPrefix(table, owned);
        break;
      case ScanKind::KeyValue: {
        std::vector<std::string> full = table;
        for (const auto& p : e.key) full.push_back(p.text);
        // One assignment holds all providers here, so removing its lines would take foreign ones
        // too. Rewrite runs expandInlineProviders first, which turns this form into tables.
        if (full.size() == 1 && full[0] == "model_providers") return base::Fail(Layout());
        // Two ways to be owned: the path lies under the provider's table, or it is a single-part
        // root key that rootOwned accepts. The model in [profiles.p] has a non-empty table in
        // front and is kept.
        x.remove = pathHasPrefix(full, owned) || (table.empty() && e.key.size() == 1 && rootOwned(e.key[0].text));
        break;
      }
    }
    out.push_back(x);
  }
  // Checked after the loop, so a layout refusal in the part before the syntax error is reported
  // first.
  if (scan.syntax_error) return base::Fail(MakeError(kMsgInvalidToml, scan.cause));
  return out;
}

// Replaces a root "model_providers = { ... }" by header tables, so that a single provider can
// later be cut out by lines. A document without that assignment comes back unchanged. The tables
// go to the end because root keys that follow the assignment would otherwise fall into them.
base::Result<std::string> expandInlineProviders(std::string_view document, const TomlValue& tree) {
  ScanResult scan = ScanToml(document, true);
  bool header_seen = false;
  int64_t prev = -1;
  std::vector<int64_t> starts;
  int found = -1;
  for (size_t i = 0; i < scan.expressions.size(); ++i) {
    const auto& e = scan.expressions[i];
    int64_t start = 0;
    if (!expressionStart(e, document, prev, start)) return base::Fail(Layout());
    prev = start;
    starts.push_back(start);
    // After a header a key named model_providers belongs to that table and is not the root
    // setting.
    if (e.kind == ScanKind::TableHeader || e.kind == ScanKind::ArrayTableHeader) header_seen = true;
    if (e.kind == ScanKind::KeyValue && !header_seen && e.key.size() == 1 && e.key[0].text == "model_providers") {
      if (e.value.kind != ScanValueKind::InlineTable || found >= 0) return base::Fail(Layout());
      found = static_cast<int>(i);
    }
  }
  if (scan.syntax_error) return base::Fail(MakeError(kMsgInvalidToml, scan.cause));
  if (found < 0) return std::string(document);

  const ScanExpression& assign = scan.expressions[static_cast<size_t>(found)];
  int64_t s = starts[static_cast<size_t>(found)];
  // Start of the following expression, or the end of the document when this one is last. It limits
  // how far the cut can reach.
  int64_t next = static_cast<size_t>(found) + 1 < starts.size() ? starts[static_cast<size_t>(found) + 1]
                                                                : static_cast<int64_t>(document.size());
  int64_t e = expressionEnd(document, s, next);
  int64_t content_end = static_cast<int64_t>(assign.value.content_end);
  // The value must end inside the piece being cut, otherwise part of it would stay behind as
  // broken text.
  if (content_end < s || content_end > e) return base::Fail(Layout());

  const TomlValue* providers = tree.Find("model_providers");
  if (!providers) return base::Fail(Layout());
  // Holds the providers alone, so that nothing else in the document is rendered a second time.
  TomlValue only;
  only.table.emplace("model_providers", *providers);
  auto rendered = RenderToml(only);
  if (!rendered) return base::Fail(Layout());

  std::string eol = detectEOL(document);
  std::string out(document.substr(0, static_cast<size_t>(s)));
  // The assignment's comments, those inside a table that spans lines and the
  // one after it, stay where it was, each at the start of a line of its own.
  std::vector<size_t> comments = assign.comments;
  if (assign.trailing_comment) comments.push_back(*assign.trailing_comment);
  for (size_t hash : comments) {
    // A comment outside the cut is still in the kept text and would be written twice.
    if (hash < static_cast<size_t>(s) || hash >= static_cast<size_t>(e)) return base::Fail(Layout());
    size_t line_end = document.find('\n', hash);
    std::string_view comment = document.substr(hash, line_end == std::string_view::npos ? line_end : line_end - hash);
    while (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
    out += comment;
    out += eol;
  }
  out += document.substr(static_cast<size_t>(e));
  // The rendered header needs a line of its own. This matters when the document had no final line
  // break.
  if (out.empty() || out.back() != '\n') out += eol;
  // Brings the rendered tables to the line break the document uses.
  out += ReplaceLineFeeds(*rendered, eol);

  auto check = decode(out);
  if (!check) return base::Fail(check.error());
  // The new text must mean exactly what the old one did. At this point nothing has been removed
  // yet, not even the provider's own entry.
  if (!semanticallyEqual(*check, tree)) return base::Fail(MakeError(kMsgOwnership));
  return out;
}

// Goes to the top of the output, since after a table header these keys would no longer be root
// settings. The catalog path is written only without a catalog URL, and Validate refuses a
// document that has it together with one.
void writeRoot(std::string& out, std::string_view eol, const Settings& s) {
  out += "model = " + quoted(s.Model);
  out += eol;
  out += "model_provider = " + quoted(s.Provider);
  out += eol;
  if (s.CatalogURL.empty()) {
    out += "model_catalog_json = " + quotedPath(s.CatalogPath);
    out += eol;
  }
}

// Written last, so no kept root key can end up inside this table. The lines must parse to exactly
// what expectedProvider builds, so a key added here has to be added there too or Validate fails.
void writeProvider(std::string& out, std::string_view eol, const Settings& s) {
  auto line = [&](std::string text) {
    out += text;
    out += eol;
  };
  line("[model_providers." + quoted(s.Provider) + "]");
  line("name = " + quoted(s.Provider));
  line("base_url = " + quoted(s.BaseURL));
  if (!s.CatalogURL.empty()) line("model_catalog_url = " + quoted(s.CatalogURL));
  line("wire_api = \"responses\"");
  line("requires_openai_auth = true");
  line("http_headers = { \"X-Proxy-Key\" = " + quoted(s.APIKey) + " }");
}

// Rewrite applies this to the tree before and after the edit, and what is left must be equal. That
// is how it proves that foreign settings were not touched.
void removeOwnedValues(TomlValue& tree, std::string_view provider) {
  tree.table.erase("model");
  tree.table.erase("model_provider");
  tree.table.erase("model_catalog_json");
  if (TomlValue* mp = tree.Find("model_providers"); mp && mp->IsTable()) {
    mp->table.erase(std::string(provider));
    // An empty parent goes as well. A document without providers gains model_providers through the
    // edit, and a leftover empty table would look like a foreign change.
    if (mp->table.empty()) tree.table.erase("model_providers");
  }
}

// The provider entry as a value, for comparison in Validate. It is complete: a key too many or too
// few in the document is a mismatch.
TomlValue expectedProvider(const Settings& s) {
  TomlValue t;
  t.table["name"] = TomlValue::MakeString(s.Provider);
  t.table["base_url"] = TomlValue::MakeString(s.BaseURL);
  t.table["wire_api"] = TomlValue::MakeString("responses");
  t.table["requires_openai_auth"] = TomlValue::MakeBoolean(true);
  TomlValue headers;
  headers.table["X-Proxy-Key"] = TomlValue::MakeString(s.APIKey);
  t.table["http_headers"] = headers;
  if (!s.CatalogURL.empty()) t.table["model_catalog_url"] = TomlValue::MakeString(s.CatalogURL);
  return t;
}

// Builds the output as new root settings, then the document without its owned expressions, then
// the provider table. The result is returned only after it passes Validate and the comparison of
// foreign settings, so a faulty cut ends in an error and not in a damaged file.
base::Result<std::string> Rewrite(std::string_view document, const Settings& settings) {
  try {
    if (auto err = validateSettings(settings)) return base::Fail(err);
    if (document.size() > kMaxDocumentBytes) return base::Fail(MakeError(kMsgTooLarge));
    // The mark is dropped for good, since the root settings now come first. Just one is removed,
    // so a second fails in decode.
    if (HasBom(document)) document.remove_prefix(3);
    auto tree = decode(document);
    if (!tree) return base::Fail(tree.error());
    if (auto err = checkExistingTypes(*tree, settings.Provider)) return base::Fail(err);
    auto expanded = expandInlineProviders(document, *tree);
    if (!expanded) return base::Fail(expanded.error());
    // From here on offsets refer to the expanded text, not to the document passed in.
    const std::string& d = *expanded;
    auto exprs = scanExpressions(d, settings.Provider);
    if (!exprs) return base::Fail(exprs.error());
    std::string eol = detectEOL(d);

    std::string out;
    writeRoot(out, eol, settings);
    int64_t len = static_cast<int64_t>(d.size());
    int64_t copied = 0;  // end of the previous cut
    for (size_t i = 0; i < exprs->size(); ++i) {
      const expression& x = (*exprs)[i];
      if (!x.remove) continue;
      int64_t next = i + 1 < exprs->size() ? (*exprs)[i + 1].start : len;
      int64_t end = expressionEnd(d, x.start, next);
      // Cuts must follow one another inside the text. Otherwise the lengths below would go
      // negative and wrap when cast to size_t.
      if (x.start < copied || end < x.start || end > len) return base::Fail(Layout());
      out.append(d, static_cast<size_t>(copied), static_cast<size_t>(x.start - copied));
      copied = end;
    }
    out.append(d, static_cast<size_t>(copied), std::string::npos);
    if (out.empty() || out.back() != '\n') out += eol;
    writeProvider(out, eol, settings);

    if (auto err = Validate(out, settings)) return base::Fail(err);
    auto after = decode(out);
    if (!after) return base::Fail(after.error());
    // A copy, because the owned values are erased from it for the comparison.
    TomlValue before = *tree;
    removeOwnedValues(before, settings.Provider);
    removeOwnedValues(*after, settings.Provider);
    if (!semanticallyEqual(before, *after)) return base::Fail(MakeError(kMsgOwnership));
    return out;
  } catch (...) {
    return base::Fail(Layout(base::CaughtException()));
  }
}

// Compares parsed values, so spacing, quotes and comments do not matter. An empty error means the
// document fits the settings. Invalid settings and text that does not parse keep their own errors,
// and the other failures are a mismatch.
base::Error Validate(std::string_view document, const Settings& settings) {
  try {
    if (auto err = validateSettings(settings)) return err;
    auto mismatch = [] { return MakeError(kMsgMismatch); };
    if (HasBom(document)) return mismatch();
    auto tree = decode(document);
    if (!tree) return tree.error();
    const TomlValue* model = tree->Find("model");
    const TomlValue* provider = tree->Find("model_provider");
    if (!model || !model->IsString() || model->string != settings.Model) return mismatch();
    if (!provider || !provider->IsString() || provider->string != settings.Provider) return mismatch();
    const TomlValue* catalog = tree->Find("model_catalog_json");
    if (settings.CatalogURL.empty()) {
      // Exact text comparison: a path that differs only in letter case is a mismatch, unlike in
      // the removal on Windows.
      if (!catalog || !catalog->IsString() || catalog->string != settings.CatalogPath) return mismatch();
    } else if (catalog) {
      return mismatch();
    }
    const TomlValue* mp = tree->Find("model_providers");
    if (!mp || !mp->IsTable()) return mismatch();
    const TomlValue* entry = mp->Find(settings.Provider);
    if (!entry || !semanticallyEqual(*entry, expectedProvider(settings))) return mismatch();
    return {};
  } catch (...) {
    return MakeError(kMsgMismatch, base::CaughtException());
  }
}

}  // namespace vq::config
