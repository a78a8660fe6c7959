// The uninstall edit, the proxy key reading and the skill switch.
#include <algorithm>
#include <map>
#include <string>

#include "internal/base/strings.hpp"
#include "internal/config/editor.hpp"

namespace vq::config {

namespace {

// The code takes a proxy provider out of a TOML document, compares or copies single root settings
// between two documents, and reads the proxy key and a skill's switch. The two edits decode the
// text, cut or insert whole expressions at scanned offsets, decode the result and compare it with
// a tree changed in the same way. A mismatch returns an error and no text. The readers work on the
// decoded tree alone, and a missing step on their path counts as not set.
base::Error Layout(base::Error cause = {}) { return MakeError(kMsgLayout, std::move(cause)); }

// One per scanned expression, kept ones too, because the next start limits a cut. With remove set
// there are three cases: an empty path is part of the provider's own section, a path with
// replacement is a rewritten line, and a path alone is a deleted key.
struct RemovalEntry {
  int64_t start = 0;
  bool remove = false;
  std::string replacement;
  std::vector<std::string> path;  // key-values removed or replaced through their holder
};

// Follows the first n parts of path. With n = 0 it returns the root, and it returns null as soon
// as a part is missing.
const TomlValue* FindPath(const TomlValue& root, const std::vector<std::string>& path, size_t n) {
  const TomlValue* v = &root;
  for (size_t i = 0; i < n && v; ++i) v = v->Find(path[i]);
  return v;
}

// The same walk on a tree that the caller changes through the returned pointer.
TomlValue* FindPath(TomlValue& root, const std::vector<std::string>& path, size_t n) {
  TomlValue* v = &root;
  for (size_t i = 0; i < n && v; ++i) v = v->Find(path[i]);
  return v;
}

// Deletes path from the expected tree, and the parent tables that the
// deletion left empty where the result does not hold them either.
void ErasePath(TomlValue& expected, const TomlValue& result, const std::vector<std::string>& path) {
  // Works from the leaf up: the first round erases the key itself, later rounds its parents.
  for (size_t n = path.size(); n > 0; --n) {
    TomlValue* parent = FindPath(expected, path, n - 1);
    if (!parent || !parent->IsTable()) return;
    if (n < path.size()) {
      const TomlValue* child = parent->Find(path[n - 1]);
      // A parent goes only if it is now empty and absent from the result. Take [profiles] with the
      // sole line p.model = 'x' cut: p vanishes from the text and is erased, but the [profiles]
      // header still yields an empty table, so the walk stops there.
      if (!child || !child->IsTable() || !child->table.empty() || FindPath(result, path, n)) return;
    }
    parent->table.erase(path[n - 1]);
  }
}

}  // namespace

// Accepts the listed names whatever IsAllowedModel says of them, so RemoveProxy can clear a model
// line that holds one. The match is exact and case-sensitive.
bool managedRemovalModel(std::string_view model) {
  static constexpr std::string_view retired[] = {"gpt-6-wren", "gpt-6-finch", "gpt-5.6-wren", "gpt-5.6-finch",
                                                 "gpt-5.6-plover"};
  for (auto r : retired) {
    if (r == model) return true;
  }
  return IsAllowedModel(model);
}

// Cuts the provider's section, points model_provider back to "openai" where it names the provider,
// and drops the model and catalog settings that belong to it. This covers the root and each table
// under profiles. With nothing to cut, the input comes back unchanged.
base::Result<std::string> RemoveProxy(std::string_view input, std::string_view provider,
                                      std::string_view catalog_path) {
  try {
    if (input.size() > kMaxDocumentBytes) return base::Fail(MakeError(kMsgTooLarge));
    std::string_view document = HasBom(input) ? input.substr(3) : input;
    auto tree = decode(document);
    if (!tree) return base::Fail(tree.error());
    if (auto err = checkExistingTypes(*tree, provider)) return base::Fail(err);

    auto names_provider = [&](const TomlValue* holder) {
      const TomlValue* p = holder ? holder->Find("model_provider") : nullptr;
      return p && p->IsString() && p->string == provider;
    };
    // Either sign is enough at the root, so a managed model is also cut when only the catalog
    // setting matches. In a profile only the provider name counts.
    bool root_managed =
        names_provider(&*tree) || catalogMatches(tree->Find("model_catalog_json"), catalog_path, kSystemName);
    const TomlValue* profiles = tree->Find("profiles");
    std::string eol = detectEOL(document);
    const std::vector<std::string> owned = {"model_providers", std::string(provider)};

    ScanResult scan = ScanToml(document, true);
    std::vector<RemovalEntry> entries;
    std::vector<std::string> table;
    int64_t prev = -1;
    for (const auto& e : scan.expressions) {
      RemovalEntry x;
      if (!expressionStart(e, document, prev, x.start)) return base::Fail(Layout());
      prev = x.start;
      if (e.kind != ScanKind::Comment) {
        KeyRead k = readKey(e.key);
        if (e.kind != ScanKind::KeyValue) {
          table = k.parts;
          // The prefix also covers subtables such as [model_providers.x.http_headers] when x is
          // the provider.
          x.remove = pathHasPrefix(table, owned);
        } else {
          std::vector<std::string> full = table;
          full.insert(full.end(), k.parts.begin(), k.parts.end());
          // An inline model_providers = { ... } is a single expression that may hold other
          // providers as well, so it cannot be cut in part and the edit refuses it.
          if (full.size() == 1 && full[0] == "model_providers") return base::Fail(Layout());
          x.remove = pathHasPrefix(full, owned);
          const TomlValue* holder = nullptr;
          bool managed = false;
          if (full.size() == 1) {
            holder = &*tree;
            managed = root_managed;
          } else if (full.size() == 3 && full[0] == "profiles" && profiles && profiles->IsTable()) {
            const TomlValue* p = profiles->Find(full[1]);
            if (p && p->IsTable()) {
              holder = p;
              managed = names_provider(p);
            }
          }
          const std::string& last = full.back();
          if (holder && last == "model_provider" && names_provider(holder)) {
            x.remove = true;
            x.path = full;
            // The key is rebuilt from its own parts, not from the full path, because the header
            // above it stays. Below [profiles] the line p.model_provider becomes
            // "p"."model_provider" = "openai".
            std::string key;
            for (size_t i = 0; i < k.parts.size(); ++i) {
              if (i) key += ".";
              key += quoted(k.parts[i]);
            }
            x.replacement = key + " = \"openai\"" + eol;
          } else if (holder && last == "model") {
            const TomlValue* m = holder->Find("model");
            // A model that is not on the managed list is the user's own choice and stays.
            if (managed && m && m->IsString() && managedRemovalModel(m->string)) {
              x.remove = true;
              x.path = full;
            }
          } else if (holder && last == "model_catalog_json") {
            // The match on the catalog path decides alone here, whatever provider the holder
            // names.
            if (catalogMatches(holder->Find("model_catalog_json"), catalog_path, kSystemName)) {
              x.remove = true;
              x.path = full;
            }
          }
        }
      }
      entries.push_back(std::move(x));
    }
    if (scan.syntax_error) return base::Fail(MakeError(kMsgInvalidToml, scan.cause));

    // One cut, from an entry's start to its expression end, and its text.
    struct edit {
      int64_t start, end;
      std::string replacement;
    };
    std::vector<edit> edits;
    int64_t len = static_cast<int64_t>(document.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].remove) continue;
      int64_t next = i + 1 < entries.size() ? entries[i + 1].start : len;
      // Every expression took its place in entries, so entry i + 1 is the true neighbour in the
      // text.
      edits.push_back({entries[i].start, expressionEnd(document, entries[i].start, next), entries[i].replacement});
    }
    if (edits.empty()) return std::string(input);

    std::string out;
    int64_t copied = 0;
    for (const edit& ed : edits) {
      // Checked before the casts to size_t below, where a negative length would turn into a huge
      // one.
      if (ed.start < copied || ed.end < ed.start || ed.end > len) return base::Fail(Layout());
      out.append(document.substr(static_cast<size_t>(copied), static_cast<size_t>(ed.start - copied)));
      out += ed.replacement;
      copied = ed.end;
    }
    out.append(document.substr(static_cast<size_t>(copied)));

    auto after = decode(out);
    if (!after) return base::Fail(after.error());
    // The provider must no longer be named anywhere it was looked for.
    if (names_provider(&*after)) return base::Fail(Layout());
    if (const TomlValue* ps = after->Find("profiles"); ps && ps->IsTable()) {
      for (const auto& [name, p] : ps->table) {
        // This catches profiles written inline: profiles = { p = { model_provider = ... } } has a
        // path of one part, so the loop above never reached its inner keys.
        if (p.IsTable() && names_provider(&p)) return base::Fail(Layout());
      }
    }
    // The result must mean the document without exactly what was taken out.
    TomlValue expected = *tree;
    // A provider section is many expressions, its header and each key, but a single subtree of the
    // tree, so it is erased once after the loop.
    bool provider_cut = false;
    for (const auto& x : entries) {
      if (!x.remove) continue;
      if (x.path.empty()) {
        provider_cut = true;
      } else if (!x.replacement.empty()) {
        if (TomlValue* v = FindPath(expected, x.path, x.path.size())) *v = TomlValue::MakeString("openai");
      } else {
        ErasePath(expected, *after, x.path);
      }
    }
    // If [model_providers.x] was the sole entry, model_providers disappears with it, unless a
    // [model_providers] header of its own keeps it in the result.
    if (provider_cut) ErasePath(expected, *after, owned);
    if (!semanticallyEqual(expected, *after)) return base::Fail(MakeError(kMsgOwnership));
    return out;
  } catch (...) {
    return base::Fail(Layout(base::CaughtException()));
  }
}

namespace {

std::string_view withoutBom(std::string_view document) { return HasBom(document) ? document.substr(3) : document; }

// The root key-values of a decoded document that are no tables.
std::map<std::string, const TomlValue*> rootSettings(const TomlValue& tree) {
  // The pointers lead into tree, which must outlive the map.
  std::map<std::string, const TomlValue*> out;
  for (const auto& [k, v] : tree.table) {
    if (!v.IsTable()) out[k] = &v;
  }
  return out;
}

bool sameValue(const TomlValue* a, const TomlValue* b) {
  // Two missing values are equal; a missing and a present one are not.
  if (!a || !b) return a == b;
  return semanticallyEqual(*a, *b);
}

// The byte range of the line(s) of the root key-value `key`, its trailing
// comment and line end included; where a new one goes when `found` is false.
struct rootLine {
  bool found = false;
  int64_t start = 0;
  int64_t end = 0;
};

// Finds a root key by scanning up to the first header. If the key is absent, start and end are
// equal, so the caller's replacement becomes a pure insertion.
base::Result<rootLine> findRootLine(std::string_view doc, std::string_view key) {
  ScanResult scan = ScanToml(doc, false);
  if (scan.syntax_error) return base::Fail(MakeError(kMsgInvalidToml, scan.cause));
  rootLine at;
  // This holds for a document without any key or header; otherwise the first of them moves the
  // place.
  at.start = at.end = static_cast<int64_t>(doc.size());
  bool first = true;
  for (const auto& e : scan.expressions) {
    if (e.key.empty()) continue;
    const int64_t start = lineStart(doc, static_cast<int64_t>(e.key[0].start));
    if (first) {
      // A new line goes before the first key or header and therefore lands in the root. For "#
      // c\na = 1\n[t]\n" and an absent b the place is 4, right after the comment.
      at.start = at.end = start;
      first = false;
    }
    if (e.kind != ScanKind::KeyValue) break;
    if (e.key.size() != 1 || e.key[0].text != key) continue;
    // The search starts behind the value, so line ends inside a multi-line value do not count. In
    // "a = 1 # x\nb = 2\n" the line end is at 9 and the range of a is 0 to 10.
    size_t nl = doc.find('\n', e.end);
    at.found = true;
    at.start = start;
    at.end = nl == std::string_view::npos ? static_cast<int64_t>(doc.size()) : static_cast<int64_t>(nl + 1);
    return at;
  }
  return at;
}

}  // namespace

// Names the root settings that differ between two documents, sorted and without repeats: the first
// loop finds changed and vanished keys, the second one new keys.
base::Result<std::vector<std::string>> ChangedRootSettings(std::string_view before, std::string_view after) {
  auto a = decode(withoutBom(before));
  if (!a) return base::Fail(a.error());
  auto b = decode(withoutBom(after));
  if (!b) return base::Fail(b.error());
  auto ra = rootSettings(*a), rb = rootSettings(*b);
  std::vector<std::string> out;
  for (const auto& [k, v] : ra) {
    // A value that became a table is missing from rb and so counts as changed.
    if (!sameValue(v, rb.count(k) ? rb[k] : nullptr)) out.push_back(k);
  }
  for (const auto& [k, v] : rb) {
    if (!ra.count(k) && !(a->Find(k))) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Compares decoded values, so quoting and comments make no difference, and a key absent from both
// counts as the same. A table on either side is an error, not an answer.
base::Result<bool> SameRootSetting(std::string_view a, std::string_view b, std::string_view key) {
  auto ta = decode(withoutBom(a));
  if (!ta) return base::Fail(ta.error());
  auto tb = decode(withoutBom(b));
  if (!tb) return base::Fail(tb.error());
  const TomlValue* va = ta->Find(key);
  const TomlValue* vb = tb->Find(key);
  if ((va && va->IsTable()) || (vb && vb->IsTable())) return base::Fail(Layout());
  return sameValue(va, vb);
}

// Gives input the setting key as source_input has it. The source's whole line is taken over,
// trailing comment included; if the source lacks the key, the line in input is deleted.
base::Result<std::string> CopyRootSetting(std::string_view input, std::string_view source_input,
                                          std::string_view key) {
  try {
    const std::string_view doc = withoutBom(input);
    const std::string_view source = withoutBom(source_input);
    auto tree = decode(doc);
    if (!tree) return base::Fail(tree.error());
    auto from = decode(source);
    if (!from) return base::Fail(from.error());
    const TomlValue* want = from->Find(key);
    const TomlValue* have = tree->Find(key);
    if ((want && want->IsTable()) || (have && have->IsTable())) return base::Fail(Layout());
    // Equal values keep the input's own spelling of the line.
    if (sameValue(want, have)) return std::string(input);
    auto at = findRootLine(doc, key);
    if (!at) return base::Fail(at.error());
    if (have && !at->found) return base::Fail(Layout());  // set through a form this edit does not own
    std::string line;
    if (want) {
      auto src = findRootLine(source, key);
      if (!src) return base::Fail(src.error());
      if (!src->found) return base::Fail(Layout());
      line = std::string(source.substr(src->start, src->end - src->start));
      // The source's line may be its last and lack a line end; without one the next line of doc
      // would join it.
      if (line.empty() || line.back() != '\n') line += detectEOL(doc);
    }
    // The difference in size is 3 or 0, so this copies the input's own byte-order mark, if it has
    // one, and not the source's.
    std::string out(input.substr(0, input.size() - doc.size()));
    out.append(doc.substr(0, at->start));
    out += line;
    // An empty line deletes the old range, and an empty range inserts the line.
    out.append(doc.substr(at->end));
    // The result must mean the document with exactly this setting changed.
    auto after = decode(withoutBom(out));
    if (!after) return base::Fail(after.error());
    TomlValue expected = *tree;
    if (want) {
      expected.table[std::string(key)] = *want;
    } else {
      expected.table.erase(std::string(key));
    }
    if (!semanticallyEqual(expected, *after)) return base::Fail(MakeError(kMsgOwnership));
    return out;
  } catch (...) {
    return base::Fail(Layout(base::CaughtException()));
  }
}

// Reads the X-Proxy-Key header of the provider and whether the provider is set up at all. The key
// is taken only if it is a string.
base::Result<ProxyKeyInfo> ProxyKey(std::string_view input, std::string_view provider) {
  try {
    std::string_view document = HasBom(input) ? input.substr(3) : input;
    auto tree = decode(document);
    if (!tree) return base::Fail(tree.error());
    ProxyKeyInfo info;
    const TomlValue* mp = tree->Find("model_providers");
    // From here each step passes null on, so a missing table anywhere ends in no key.
    const TomlValue* entry = mp ? mp->Find(provider) : nullptr;
    const TomlValue* headers = entry ? entry->Find("http_headers") : nullptr;
    const TomlValue* key = headers ? headers->Find("X-Proxy-Key") : nullptr;
    if (key && key->IsString()) info.key = key->string;
    if (mp && mp->IsTable()) {
      info.configured = entry != nullptr;
    }
    if (!info.configured) {
      // A root model_provider that names the provider counts as configured even without an entry
      // of its own.
      const TomlValue* p = tree->Find("model_provider");
      info.configured = p && p->IsString() && p->string == provider;
    }
    return info;
  } catch (...) {
    return base::Fail(MakeError(kMsgInvalidToml, base::CaughtException()));
  }
}

// Tells whether an entry of skills.config switches this skill off, by its name or by its path.
// Entries are tried in order and the first match decides.
bool FerretkitDisabled(std::string_view document) {
  try {
    auto tree = decode(document);
    if (!tree) return true;
    const TomlValue* skills = tree->Find("skills");
    const TomlValue* list = skills ? skills->Find("config") : nullptr;
    if (!list || !list->IsArray()) return false;
    for (const auto& e : list->array) {
      if (!e.IsTable()) continue;
      const TomlValue* enabled = e.Find("enabled");
      // Only an explicit enabled = false counts; an entry without the key is skipped.
      if (!enabled || !enabled->IsBoolean() || enabled->boolean) continue;
      const TomlValue* name = e.Find("name");
      if (name && name->IsString() && name->string == "ferretkit") return true;
      const TomlValue* path = e.Find("path");
      std::string p = path && path->IsString() ? path->string : std::string();
      // Brings the path into one form: C:\Skills\Ferretkit\SKILL.md becomes
      // c:/skills/ferretkit/skill.md. One trailing slash is dropped too, so a folder matches with
      // or without it.
      for (char& c : p) {
        if (c == '\\') c = '/';
      }
      p = base::ToLowerAscii(p);
      if (!p.empty() && p.back() == '/') p.pop_back();
      // The leading slash demands a whole path segment, so /x/myferretkit does not match.
      if (p.ends_with("/ferretkit/skill.md") || p.ends_with("/ferretkit")) return true;
    }
    return false;
  } catch (...) {
    // No error to carry by design: a document that cannot be read counts as switched off.
    return true;
  }
}

}  // namespace vq::config
