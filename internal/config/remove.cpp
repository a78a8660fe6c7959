// The uninstall edit, the proxy key reading and the skill switch.
#include <string>

#include "internal/base/strings.hpp"
#include "internal/config/editor.hpp"

namespace vq::config {

namespace {

base::Error Layout(base::Error cause = {}) { return MakeError(kMsgLayout, std::move(cause)); }

struct RemovalEntry {
  int64_t start = 0;
  bool remove = false;
  std::string replacement;
  std::vector<std::string> path;  // key-values removed or replaced through their holder
};

const TomlValue* FindPath(const TomlValue& root, const std::vector<std::string>& path, size_t n) {
  const TomlValue* v = &root;
  for (size_t i = 0; i < n && v; ++i) v = v->Find(path[i]);
  return v;
}

TomlValue* FindPath(TomlValue& root, const std::vector<std::string>& path, size_t n) {
  TomlValue* v = &root;
  for (size_t i = 0; i < n && v; ++i) v = v->Find(path[i]);
  return v;
}

// Deletes path from the expected tree, and the parent tables that the
// deletion left empty where the result does not hold them either.
void ErasePath(TomlValue& expected, const TomlValue& result, const std::vector<std::string>& path) {
  for (size_t n = path.size(); n > 0; --n) {
    TomlValue* parent = FindPath(expected, path, n - 1);
    if (!parent || !parent->IsTable()) return;
    if (n < path.size()) {
      const TomlValue* child = parent->Find(path[n - 1]);
      if (!child || !child->IsTable() || !child->table.empty() || FindPath(result, path, n)) return;
    }
    parent->table.erase(path[n - 1]);
  }
}

}  // namespace

bool managedRemovalModel(std::string_view model) {
  static constexpr std::string_view retired[] = {"gpt-6-wren", "gpt-6-finch", "gpt-5.6-wren", "gpt-5.6-finch",
                                                 "gpt-5.6-plover"};
  for (auto r : retired) {
    if (r == model) return true;
  }
  return IsAllowedModel(model);
}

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
          x.remove = pathHasPrefix(table, owned);
        } else {
          std::vector<std::string> full = table;
          full.insert(full.end(), k.parts.begin(), k.parts.end());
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
            std::string key;
            for (size_t i = 0; i < k.parts.size(); ++i) {
              if (i) key += ".";
              key += quoted(k.parts[i]);
            }
            x.replacement = key + " = \"openai\"" + eol;
          } else if (holder && last == "model") {
            const TomlValue* m = holder->Find("model");
            if (managed && m && m->IsString() && managedRemovalModel(m->string)) {
              x.remove = true;
              x.path = full;
            }
          } else if (holder && last == "model_catalog_json") {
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
      edits.push_back({entries[i].start, expressionEnd(document, entries[i].start, next), entries[i].replacement});
    }
    if (edits.empty()) return std::string(input);

    std::string out;
    int64_t copied = 0;
    for (const edit& ed : edits) {
      if (ed.start < copied || ed.end < ed.start || ed.end > len) return base::Fail(Layout());
      out.append(document.substr(static_cast<size_t>(copied), static_cast<size_t>(ed.start - copied)));
      out += ed.replacement;
      copied = ed.end;
    }
    out.append(document.substr(static_cast<size_t>(copied)));

    auto after = decode(out);
    if (!after) return base::Fail(after.error());
    if (names_provider(&*after)) return base::Fail(Layout());
    if (const TomlValue* ps = after->Find("profiles"); ps && ps->IsTable()) {
      for (const auto& [name, p] : ps->table) {
        if (p.IsTable() && names_provider(&p)) return base::Fail(Layout());
      }
    }
    // The result must mean the document without exactly what was taken out.
    TomlValue expected = *tree;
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
    if (provider_cut) ErasePath(expected, *after, owned);
    if (!semanticallyEqual(expected, *after)) return base::Fail(MakeError(kMsgOwnership));
    return out;
  } catch (...) {
    return base::Fail(Layout(base::CaughtException()));
  }
}

base::Result<ProxyKeyInfo> ProxyKey(std::string_view input, std::string_view provider) {
  try {
    std::string_view document = HasBom(input) ? input.substr(3) : input;
    auto tree = decode(document);
    if (!tree) return base::Fail(tree.error());
    ProxyKeyInfo info;
    const TomlValue* mp = tree->Find("model_providers");
    const TomlValue* entry = mp ? mp->Find(provider) : nullptr;
    const TomlValue* headers = entry ? entry->Find("http_headers") : nullptr;
    const TomlValue* key = headers ? headers->Find("X-Proxy-Key") : nullptr;
    if (key && key->IsString()) info.key = key->string;
    if (mp && mp->IsTable()) {
      info.configured = entry != nullptr;
    }
    if (!info.configured) {
      const TomlValue* p = tree->Find("model_provider");
      info.configured = p && p->IsString() && p->string == provider;
    }
    return info;
  } catch (...) {
    return base::Fail(MakeError(kMsgInvalidToml, base::CaughtException()));
  }
}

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
      if (!enabled || !enabled->IsBoolean() || enabled->boolean) continue;
      const TomlValue* name = e.Find("name");
      if (name && name->IsString() && name->string == "ferretkit") return true;
      const TomlValue* path = e.Find("path");
      std::string p = path && path->IsString() ? path->string : std::string();
      for (char& c : p) {
        if (c == '\\') c = '/';
      }
      p = base::ToLowerAscii(p);
      if (!p.empty() && p.back() == '/') p.pop_back();
      if (p.ends_with("/ferretkit/skill.md") || p.ends_with("/ferretkit")) return true;
    }
    return false;
  } catch (...) {
    // No error to carry by design: a document that cannot be read counts as switched off.
    return true;
  }
}

}  // namespace vq::config
