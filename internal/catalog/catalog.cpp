/*
 * Decides whether a JSON model catalog is acceptable and returns the one that fits the settings.
 * validate parses the document once, checks the root and the models array, and sends each record
 * through validateRecord, which applies identity rules, a table of required fields, the client's
 * member types and checks between fields; the first failure ends the run. Strict mode demands the
 * allowed models in their exact order, while remote mode takes distinct, nonempty slugs.
 * ForSettings chooses between the built-in bytes and a stored snapshot, and ValidateForSettings
 * holds a file against that choice. The field table and member index are built on first use and
 * then shared.
 */
#include "internal/catalog/catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/catalog/client_members.hpp"

namespace vq::catalog {

namespace {

using base::JsonValue;

constexpr const char kErrJson[] = "E_CATALOG: JSON inválido";
constexpr const char kErrCount[] = "E_CATALOG: a lista precisa conter exatamente os cinco modelos permitidos";
constexpr const char kErrIdentity[] = "E_CATALOG: modelo, ordem ou duplicidade inválida";
constexpr const char kErrPicker[] = "E_CATALOG: modelo não está disponível no seletor";
// This text and kErrType end in an open parenthesis; the code that reports them appends the
// member's name or path and the closing one, as in "(slug)".
constexpr const char kErrMissing[] = "E_CATALOG: metadado obrigatório ausente (";
constexpr const char kErrType[] = "E_CATALOG: tipo de metadado inválido (";
constexpr const char kErrInstructions[] = "E_CATALOG: instruções obrigatórias ausentes";
constexpr const char kErrLevels[] = "E_CATALOG: níveis de raciocínio inválidos";
constexpr const char kErrDefaultLevel[] = "E_CATALOG: raciocínio padrão não é suportado";
constexpr const char kErrUpgrade[] = "E_CATALOG: upgrade fora da lista permitida";
constexpr const char kErrMode[] = "E_CATALOG_MODE: URL mode has no local snapshot";
constexpr const char kErrSize[] = "E_CATALOG_SIZE";
constexpr const char kErrDefault[] = "E_CATALOG_DEFAULT: modelo padrao ausente do catalogo remoto";
constexpr const char kErrSnapshot[] = "E_CATALOG_SNAPSHOT: catalogo local diverge do snapshot aprovado";

// JSON as the Codex client reads it: it refuses a repeated member name, an
// unpaired surrogate escape and more than 127 nested containers, so such a
// document is not a catalog it could use. The depth bound also keeps a hostile
// remote document from driving the reader's recursion.
base::JsonParseOptions parseOptions() {
  base::JsonParseOptions o;
  o.max_depth = 127;
  o.refuse_lone_surrogates = true;
  o.refuse_duplicates = true;
  o.allow_trailing = false;
  o.allow_invalid_utf8 = false;
  return o;
}

// Raw member texts come out of a document that already parsed, so a parse
// failure here only means the text is not a value at all.
std::optional<JsonValue> parse(std::string_view raw) {
  auto r = base::ParseJson(raw, parseOptions());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// ---- value rules ----
// Each rule judges one member value. The document is decoded once and the
// rules look at the decoded values, which carry their raw text; the raw-text
// entry (validMetadataField) decodes the text first.

using Rule = std::function<bool(const JsonValue&)>;

// Looks at the raw text, where a string keeps its quotes, so the JSON string "null" is not taken
// for null.
bool isNull(const JsonValue& v) { return base::TrimSpace(v.raw) == "null"; }

bool stringValue(const JsonValue& v) { return v.IsString(); }

bool nonemptyString(const JsonValue& v) { return v.IsString() && !v.string.empty(); }

// The client reads "-0" as a float, never as an integer.
std::optional<int64_t> integerValue(const JsonValue& v) {
  if (!v.IsNumber() || v.raw == "-0") return std::nullopt;
  return v.AsInt64();
}

bool int64Value(const JsonValue& v) { return integerValue(v).has_value(); }

// The number is read as 64 bits first, so 2147483648 fails the range test instead of wrapping to a
// negative value.
bool int32Value(const JsonValue& v) {
  auto n = integerValue(v);
  return n && *n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max();
}

// 4294967295 passes; 4294967296 and -1 do not.
bool uint32Value(const JsonValue& v) {
  auto n = integerValue(v);
  return n && *n >= 0 && *n <= std::numeric_limits<uint32_t>::max();
}

bool boolValue(const JsonValue& v) { return v.IsBool(); }

// The comparison is exact, so a value in different letter case is refused.
bool enumValue(const JsonValue& v, std::initializer_list<std::string_view> list) {
  if (!v.IsString()) return false;
  return std::find(list.begin(), list.end(), std::string_view(v.string)) != list.end();
}

bool objectValue(const JsonValue& v) { return v.IsObject(); }

// An empty array passes, whatever the rule. Where at least one item is needed, the caller must
// test for it, as validateRecord does for the reasoning levels.
bool arrayOf(const JsonValue& v, const Rule& rule) {
  if (!v.IsArray()) return false;
  return std::all_of(v.items.begin(), v.items.end(), rule);
}

// Covers a member that is present with the value null. An absent member has no value to judge, so
// callers handle that case themselves.
bool nullable(const JsonValue& v, const Rule& rule) { return isNull(v) || rule(v); }

// An object whose listed members are each present and pass their rule.
bool objectWith(const JsonValue& v, std::initializer_list<std::pair<std::string_view, Rule>> members) {
  if (!v.IsObject()) return false;
  for (const auto& [name, rule] : members) {
    // Members of the object that are not listed are ignored, so extra ones do not make it fail.
    const JsonValue* m = v.Find(name);
    if (!m || !rule(*m)) return false;
  }
  return true;
}

bool rfc3339Value(const JsonValue& v) { return v.IsString() && base::ValidRfc3339(v.string); }

bool reasoningLevel(const JsonValue& v) {
  return objectWith(v, {{"effort", nonemptyString}, {"description", stringValue}});
}

bool serviceTier(const JsonValue& v) {
  return objectWith(v, {{"id", stringValue}, {"name", stringValue}, {"description", stringValue}});
}

// Null means no upgrade. An object needs both strings, though they may be empty here, and its
// retirement_at may be absent, null or an RFC 3339 string.
bool upgradeValue(const JsonValue& v) {
  if (isNull(v)) return true;
  if (!objectWith(v, {{"model", stringValue}, {"migration_markdown", stringValue}})) return false;
  const JsonValue* at = v.Find("retirement_at");
  return !at || isNull(*at) || rfc3339Value(*at);
}

// An object whose every member value is a string or null.
bool stringMap(const JsonValue& v) {
  if (!v.IsObject()) return false;
  return std::all_of(v.members.begin(), v.members.end(),
                     [](const auto& member) { return member.second.IsNull() || member.second.IsString(); });
}

// Each member named here is optional: absent or null passes. A present one must match its group: a
// string, an object of strings and nulls, or an object with any content.
bool modelMessagesValue(const JsonValue& v) {
  if (!v.IsObject()) return false;
  for (std::string_view name : {"instructions_template", "persistent_instructions"}) {
    const JsonValue* m = v.Find(name);
    if (m && !nullable(*m, stringValue)) return false;
  }
  for (std::string_view name : {"instructions_variables", "approvals", "collaboration_modes", "auto_review",
                                "permissions", "confirmation_policies"}) {
    const JsonValue* m = v.Find(name);
    if (m && !nullable(*m, stringMap)) return false;
  }
  for (std::string_view name : {"multi_agent", "tools", "token_budget", "guardian_v2"}) {
    const JsonValue* m = v.Find(name);
    if (m && !nullable(*m, objectValue)) return false;
  }
  return true;
}

struct Field {
  std::string_view name;
  Rule rule;
};

// The required members of a model record, in the order they are checked.
const std::vector<Field>& requiredFields() {
  using V = const JsonValue&;
  // validateRecord stops at the first entry that fails, so moving an entry changes which error a
  // record with several faults reports. Each listed member must be present; the nullable ones may
  // hold null but may not be left out.
  static const std::vector<Field> fields = {
      {"slug", stringValue},
      {"display_name", stringValue},
      {"description", [](V v) { return nullable(v, stringValue); }},
      {"default_reasoning_level", [](V v) { return nullable(v, nonemptyString); }},
      {"supported_reasoning_levels", [](V v) { return arrayOf(v, reasoningLevel); }},
      {"shell_type",
       [](V v) { return enumValue(v, {"unified_exec", "disabled", "default", "local", "shell_command"}); }},
      {"visibility", [](V v) { return enumValue(v, {"list", "hide", "none"}); }},
      {"supported_in_api", boolValue},
      {"priority", int32Value},
      {"additional_speed_tiers", [](V v) { return arrayOf(v, stringValue); }},
      {"service_tiers", [](V v) { return arrayOf(v, serviceTier); }},
      {"availability_nux",
       [](V v) { return nullable(v, [](V o) { return objectWith(o, {{"message", stringValue}}); }); }},
      {"upgrade", upgradeValue},
      {"model_messages", [](V v) { return nullable(v, modelMessagesValue); }},
      {"include_skills_usage_instructions", boolValue},
      {"include_plugin_usage_instructions", boolValue},
      {"include_apps_usage_instructions", boolValue},
      {"default_reasoning_summary", [](V v) { return enumValue(v, {"auto", "concise", "detailed", "none"}); }},
      {"support_verbosity", boolValue},
      {"default_verbosity",
       [](V v) { return nullable(v, [](V e) { return enumValue(e, {"low", "medium", "high"}); }); }},
      {"apply_patch_tool_type", [](V v) { return nullable(v, [](V e) { return enumValue(e, {"freeform"}); }); }},
      {"web_search_tool_type", [](V v) { return enumValue(v, {"text", "text_and_image"}); }},
      {"truncation_policy",
       [](V v) {
         return objectWith(v, {{"mode", [](V e) { return enumValue(e, {"bytes", "tokens"}); }}, {"limit", int64Value}});
       }},
      {"supports_image_detail_original", boolValue},
      {"context_window", [](V v) { return nullable(v, int64Value); }},
      {"max_context_window", [](V v) { return nullable(v, int64Value); }},
      {"comp_hash", [](V v) { return nullable(v, stringValue); }},
      {"effective_context_window_percent", int64Value},
      {"experimental_supported_tools", [](V v) { return arrayOf(v, stringValue); }},
      {"input_modalities", [](V v) { return arrayOf(v, [](V e) { return enumValue(e, {"text", "image", "audio"}); }); }},
      {"supports_search_tool", boolValue},
      {"use_responses_lite", boolValue},
      {"node_repl_auto_review_required", boolValue},
      {"node_repl_disabled", boolValue},
      {"tool_mode", [](V v) { return nullable(v, stringValue); }},
      {"multi_agent_version", [](V v) { return nullable(v, stringValue); }},
  };
  return fields;
}

base::Error fail(std::string text) { return base::NewError(std::move(text)); }

// ---- the client's member types ----

bool hasKind(const JsonValue& v, unsigned kinds) {
  using namespace detail;
  // kinds is a bit mask and one match is enough, so kNull | kString takes null or a string. The
  // integer kinds differ in range: 3000000000 fits kUint32 and kInt64 but not kInt32.
  return ((kinds & kNull) && v.IsNull()) || ((kinds & kBool) && v.IsBool()) || ((kinds & kInt64) && int64Value(v)) ||
         ((kinds & kInt32) && int32Value(v)) || ((kinds & kUint32) && uint32Value(v)) ||
         ((kinds & kString) && v.IsString()) || ((kinds & kArray) && v.IsArray()) ||
         ((kinds & kObject) && v.IsObject());
}

// Lookup tables over detail::ClientMembers(). The keys and pointers refer to its elements without
// copying them, so those must stay in place as long as the index is used.
struct MemberIndex {
  std::unordered_map<std::string_view, const detail::ClientMember*> by_path;
  // Required member names by the path of their parent ("" for the record).
  std::unordered_map<std::string_view, std::vector<std::string_view>> required;
};

const MemberIndex& memberIndex() {
  static const MemberIndex index = [] {
    MemberIndex ix;
    for (const auto& m : detail::ClientMembers()) {
      ix.by_path.emplace(m.path, &m);
      if (!m.required) continue;
      size_t dot = m.path.rfind('.');
      // Splits at the last dot: "a.b.c" is filed as name "c" under parent "a.b", and "a[].b" as
      // "b" under "a[]". A path without a dot belongs to the record, so its parent is empty and
      // its name is the whole path.
      std::string_view parent = dot == std::string_view::npos ? std::string_view() : m.path.substr(0, dot);
      ix.required[parent].push_back(m.path.substr(dot == std::string_view::npos ? 0 : dot + 1));
    }
    return ix;
  }();
  return index;
}

// Declared ahead because this function and clientMembers call each other to descend through nested
// values. The parser's depth limit of 127 also bounds this recursion.
base::Error clientTypes(const JsonValue& v, const std::string& path);

base::Error clientMembers(const JsonValue& object, const std::string& path) {
  const MemberIndex& ix = memberIndex();
  const std::string prefix = path.empty() ? path : path + ".";
  // Missing names are looked for before the values are judged, so an absent required member is
  // reported ahead of a wrong type in the same object. For path "a" and name "b" the error names
  // "a.b".
  if (auto it = ix.required.find(path); it != ix.required.end()) {
    for (std::string_view name : it->second) {
      if (!object.Find(name)) return fail(std::string(kErrMissing) + prefix + std::string(name) + ")");
    }
  }
  // Walks the members that the document has, not those that the index knows; clientTypes lets a
  // path without an entry pass.
  for (const auto& [name, value] : object.members) {
    if (auto err = clientTypes(value, prefix + name)) return err;
  }
  return {};
}

// A member the client types must hold one of its kinds, at any depth; members
// it does not know are not looked at.
base::Error clientTypes(const JsonValue& v, const std::string& path) {
  auto it = memberIndex().by_path.find(path);
  if (it == memberIndex().by_path.end()) return {};
  // The kind is settled before descending. A null that the kinds allow ends here, since it is
  // neither an object nor an array.
  if (!hasKind(v, it->second->kinds)) return fail(std::string(kErrType) + path + ")");
  if (v.IsObject()) return clientMembers(v, path);
  if (v.IsArray()) {
    // Items share one path, the array's own plus "[]": the items of "a" are looked up as "a[]",
    // and their members as "a[].b".
    for (const auto& item : v.items) {
      if (auto err = clientTypes(item, path + "[]")) return err;
    }
  }
  return {};
}

// The order of the checks matters. Once the requiredFields loop has passed, the listed members
// exist with the right types, so the later steps use model_messages, supported_reasoning_levels,
// default_reasoning_level and upgrade without testing for a missing member. seen is shared by all
// records of one document and must start empty for each document.
base::Error validateRecord(const JsonValue& rec, size_t index, bool strict, std::set<std::string>& seen,
                           const std::vector<std::string>& allowed) {
  // Identity first: a null element has no slug and fails here.
  const JsonValue* slug = rec.IsObject() ? rec.Find("slug") : nullptr;
  // In strict mode the record at position 2 must carry allowed[2]. The index is compared with the
  // list size first, so that the lookup stays in range. Outside strict mode the allowed list plays
  // no part.
  if (!slug || !slug->IsString() || slug->string.empty() || seen.count(slug->string) ||
      (strict && (index >= allowed.size() || allowed[index] != slug->string))) {
    return fail(kErrIdentity);
  }
  seen.insert(slug->string);

  // Narrower than the field table below, which also accepts "hide" and "none"; those records are
  // refused here with the picker error.
  const JsonValue* visibility = rec.Find("visibility");
  if (!visibility || !visibility->IsString() || visibility->string != "list") return fail(kErrPicker);

  for (const auto& field : requiredFields()) {
    const JsonValue* m = rec.Find(field.name);
    if (!m) return fail(std::string(kErrMissing) + std::string(field.name) + ")");
    if (!field.rule(*m)) return fail(std::string(kErrType) + std::string(field.name) + ")");
  }
  // The empty path stands for the record itself. This pass follows the client's member table into
  // nested values, where the loop above looks only as deep as each field's rule.
  if (auto err = clientMembers(rec, "")) return err;

  const JsonValue* messages = rec.Find("model_messages");
  const JsonValue* templ = messages->IsObject() ? messages->Find("instructions_template") : nullptr;
  const JsonValue* base_instructions = rec.Find("base_instructions");
  // Either source is enough: a string template inside model_messages, or a base_instructions
  // member that is present and not null. An empty string satisfies both tests, because only
  // presence and type are looked at.
  if (!(templ && templ->IsString()) && !(base_instructions && !isNull(*base_instructions))) {
    return fail(kErrInstructions);
  }

  const JsonValue* levels = rec.Find("supported_reasoning_levels");
  // The field rule accepts an empty array, so the need for at least one level is enforced here.
  if (levels->items.empty()) return fail(kErrLevels);

  const JsonValue* def = rec.Find("default_reasoning_level");
  // A null default is accepted without a comparison. Otherwise it must equal one of the efforts:
  // "high" fails when the levels offer only "low" and "medium".
  if (!def->IsNull()) {
    bool found = std::any_of(levels->items.begin(), levels->items.end(), [&](const JsonValue& level) {
      const JsonValue* effort = level.Find("effort");
      return effort && effort->string == def->string;
    });
    if (!found) return fail(kErrDefaultLevel);
  }

  if (strict) {
    const JsonValue* upgrade = rec.Find("upgrade");
    // Applies to strict mode only. A null upgrade or an empty model name passes; a named model
    // must be on the allowed list.
    if (upgrade->IsObject()) {
      const JsonValue* model = upgrade->Find("model");
      if (model && !model->string.empty() && !config::IsAllowedModel(model->string)) return fail(kErrUpgrade);
    }
  }
  return {};
}

// Decodes and checks a document; on success `slugs` holds the record slugs.
base::Error validate(std::string_view doc, bool strict, std::vector<std::string>* slugs) {
  auto parsed = base::ParseJson(doc, parseOptions());
  if (!parsed) return fail(kErrJson);
  const JsonValue& root = *parsed;
  // A null root gets past this test and then counts as a document without models, so it ends in
  // the count error and not the JSON error.
  if (!root.IsObject() && !root.IsNull()) return fail(kErrJson);

  // Gives models something valid to point at when the member is absent or null; the count test
  // below then sees zero.
  static const std::vector<JsonValue> kNone;
  const std::vector<JsonValue>* models = &kNone;
  if (root.IsObject()) {
    if (const JsonValue* m = root.Find("models")) {
      if (m->IsArray()) {
        models = &m->items;
      } else if (!m->IsNull()) {
        return fail(kErrJson);
      }
    }
  }
  // The kinds of all elements are checked before any record is validated, so a number in last
  // place gives the JSON error even if the first record has a bad slug. Null elements pass here
  // and fail later on identity.
  for (const auto& rec : *models) {
    if (!rec.IsObject() && !rec.IsNull()) return fail(kErrJson);
  }

  const size_t count = models->size();
  // The upper bound holds in both modes; strict mode also needs exactly as many records as there
  // are allowed models.
  if (count == 0 || count > kMaxRemoteModels || (strict && count != config::AllowedModels().size())) {
    return fail(kErrCount);
  }

  const std::vector<std::string> allowed = config::AllowedModels();
  std::set<std::string> seen;
  for (size_t i = 0; i < count; ++i) {
    if (auto err = validateRecord((*models)[i], i, strict, seen, allowed)) return err;
  }
  // Reached only after each record has passed, so every slug is known to be present and a string.
  // On failure the caller's vector is left as it was.
  if (slugs) {
    slugs->clear();
    for (const auto& rec : *models) slugs->push_back(rec.Find("slug")->string);
  }
  return {};
}

}  // namespace

namespace detail {
// Applies one rule from the table to raw JSON text. A name that is not in the table and a text
// that does not parse both give false.
bool validMetadataField(std::string_view name, std::string_view raw) {
  for (const auto& field : requiredFields()) {
    if (field.name != name) continue;
    auto v = parse(raw);
    return v && field.rule(*v);
  }
  return false;
}
}  // namespace detail

// Copies the embedded catalog by its explicit size, so the result does not depend on a terminating
// zero.
std::string Bytes() {
  return std::string(reinterpret_cast<const char*>(detail::kBuiltinCatalog), detail::kBuiltinCatalogSize);
}

base::Error Validate(std::string_view doc) { return validate(doc, true, nullptr); }

base::Error ValidateRemote(std::string_view doc) { return validate(doc, false, nullptr); }

// Uses the remote rules and returns the slugs in document order, without duplicates.
base::Result<std::vector<std::string>> Models(std::string_view doc) {
  std::vector<std::string> slugs;
  if (auto err = validate(doc, false, &slugs)) return base::Fail(err);
  return slugs;
}

// A catalog URL is refused first, even when a snapshot is set as well. An empty snapshot selects
// the built-in catalog, which has to pass the strict rules before it is returned.
base::Result<std::string> ForSettings(const config::Settings& settings) {
  if (!settings.CatalogURL.empty()) return base::Fail(kErrMode);
  if (settings.CatalogSnapshot.empty()) {
    std::string bytes = Bytes();
    if (auto err = Validate(bytes)) return base::Fail(err);
    return bytes;
  }
  // The size is tested before parsing, so an oversized snapshot is never decoded.
  if (settings.CatalogSnapshot.size() > kMaxSnapshotBytes) return base::Fail(kErrSize);
  auto slugs = Models(settings.CatalogSnapshot);
  if (!slugs) return base::Fail(slugs.error());
  // A snapshot must offer the model chosen in the settings. The built-in branch above returns
  // without this comparison.
  if (std::find(slugs->begin(), slugs->end(), settings.Model) == slugs->end()) return base::Fail(kErrDefault);
  return std::string(settings.CatalogSnapshot);
}

// With neither snapshot nor URL set, the file has to pass the strict rules but need not equal the
// built-in bytes. With a snapshot it must match byte for byte, so even a change in whitespace
// gives kErrSnapshot. With a URL set, the error from ForSettings is returned.
base::Error ValidateForSettings(std::string_view file, const config::Settings& settings) {
  if (settings.CatalogSnapshot.empty() && settings.CatalogURL.empty()) return Validate(file);
  auto expected = ForSettings(settings);
  if (!expected) return expected.error();
  if (file != *expected) return fail(kErrSnapshot);
  return {};
}

}  // namespace vq::catalog
