/*
 * Works out, without writing any file itself, what an auth.json becomes once its stored API key is
 * dropped, and whether a config.toml permits that. CheckFileStorage judges the config text alone,
 * while Build takes a snapshot of auth.json and returns a plan: leave as is, replace with new
 * bytes, or remove. Build parses strictly and validates the known fields before it decides
 * anything, so a malformed file is an error even when no key is stored. The two entry points share
 * no state, and refusals come back as errors rather than exceptions.
 */
#include "internal/authmigration/authmigration.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/toml.hpp"

namespace vq::authmigration {

namespace {

using base::JsonValue;

base::Error formatError() { return base::NewError(std::string(kMsgFormat)); }

// ---------- config.toml ----------

// The credential-store and login-policy keys of one table (the root or the
// selected profile).
base::Error checkStore(const config::TomlValue& table) {
  if (const config::TomlValue* store = table.Find("cli_auth_credentials_store")) {
    if (!store->IsString()) return formatError();
    // An absent key passes; only an explicit value other than "file" is refused.
    if (store->string != "file") return base::NewError(std::string(kMsgStore));
  }
  if (const config::TomlValue* forced = table.Find("forced_login_method")) {
    if (!forced->IsString()) return formatError();
    if (forced->string == "api") return base::NewError(std::string(kMsgPolicy));
  }
  return {};
}

// ---------- auth.json ----------

bool isNull(std::string_view raw) { return base::TrimSpace(raw) == "null"; }

base::JsonParseOptions strictOptions() {
  base::JsonParseOptions o;
  // The reader counts containers from 1 at the top; a container at value depth
  // d is its (d+1)th, so this admits containers up to value depth 128. Scalars
  // deeper than that are refused by depthWithin.
  o.max_depth = kMaxAuthDepth + 1;
  // With a repeated name, a lookup by name and the member-by-member copy in rewrite could disagree
  // about which value counts.
  o.refuse_duplicates = true;
  o.allow_trailing = false;
  o.allow_invalid_utf8 = false;
  return o;
}

// The root is depth 0. An empty container at the limit passes, but a scalar inside it is one level
// deeper and fails.
bool depthWithin(const JsonValue& v, size_t depth) {
  if (depth > kMaxAuthDepth) return false;
  for (const auto& item : v.items) {
    if (!depthWithin(item, depth + 1)) return false;
  }
  for (const auto& [name, member] : v.members) {
    if (!depthWithin(member, depth + 1)) return false;
  }
  return true;
}

std::optional<JsonValue> parseStrict(std::string_view bytes) {
  auto parsed = base::ParseJson(bytes, strictOptions());
  // The parser runs first because its container limit also bounds the recursion in depthWithin.
  if (!parsed || !depthWithin(*parsed, 0)) return std::nullopt;
  return std::move(*parsed);
}

// Absent or null: the empty string. A string: its value. Anything else fails.
base::Result<std::string> optionalString(const JsonValue& object, std::string_view name) {
  const JsonValue* m = object.Find(name);
  // The test is on the text as written, so a quoted "null" is an ordinary string and not an absent
  // value.
  if (!m || isNull(m->raw)) return std::string();
  if (!m->IsString()) return base::Fail(formatError());
  return m->string;
}

// Any value but null counts, even an empty string, which optionalString cannot tell apart from an
// absent member.
bool present(const JsonValue& object, std::string_view name) {
  const JsonValue* m = object.Find(name);
  return m && !isNull(m->raw);
}

void newline(std::string& out, int level) {
  out += '\n';
  for (int i = 0; i < level; ++i) out += "  ";
}

// Lays out one valid JSON value again with two-space indentation starting at
// `level`. Tokens keep their written form, except that < > & and U+2028/U+2029
// inside strings become \u escapes.
void layout(std::string_view raw, int level, std::string& out) {
  // Brackets are not matched here, so the input must already have passed the parser. At level 1,
  // {"a":[1,2]} puts "a" at four spaces, the numbers at six, the ] at four and the last } at two.
  size_t i = 0;
  auto nextSignificant = [&](size_t from) {
    while (from < raw.size() && (raw[from] == ' ' || raw[from] == '\t' || raw[from] == '\n' || raw[from] == '\r')) {
      ++from;
    }
    return from;
  };
  while (i < raw.size()) {
    char c = raw[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '{':
      case '[': {
        out += c;
        // Looks past whitespace so that "[ ]" is also seen as empty and becomes "[]", with the
        // level untouched.
        size_t j = nextSignificant(i + 1);
        if (j < raw.size() && (raw[j] == '}' || raw[j] == ']')) {
          out += raw[j];  // an empty container stays on one line
          i = j + 1;
        } else {
          ++level;
          newline(out, level);
          ++i;
        }
        break;
      }
      case '}':
      case ']':
        // The level drops before the line break, so the closer lines up with the line that opened
        // the container.
        --level;
        newline(out, level);
        out += c;
        ++i;
        break;
      case ',':
        out += ',';
        newline(out, level);
        ++i;
        break;
      case ':':
        out += ": ";
        ++i;
        break;
      case '"': {
        out += '"';
        ++i;
        while (i < raw.size()) {
          unsigned char b = static_cast<unsigned char>(raw[i]);
          if (b == '\\') {
            out += raw.substr(i, 2);
            i += 2;
          } else if (b == '"') {
            out += '"';
            ++i;
            break;
          } else if (b == '<') {
            out += "\\u003c";
            ++i;
          } else if (b == '>') {
            out += "\\u003e";
            ++i;
          } else if (b == '&') {
            // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Other sequences
            // starting with E2 fall through and are copied byte by byte.
            out += "\\u0026";
            ++i;
          } else if (b == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(raw[i + 2]) == 0xA8 ||
                      static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 3;
          } else {
            out += static_cast<char>(b);
            ++i;
          }
        }
        break;
      }
      default:
        out += c;  // numbers and literals as written
        ++i;
        break;
    }
  }
}

// The object without the removed members: sorted by name, two-space
// indentation, one member per line, one final line feed.
std::string rewrite(const JsonValue& object, bool drop_mode) {
  // Holds pointers into object.members, which sorts without copying values and is valid only while
  // object lives.
  std::vector<const std::pair<std::string, JsonValue>*> kept;
  for (const auto& member : object.members) {
    if (member.first == "OPENAI_API_KEY") continue;
    // Once the key is gone, a mode of "apikey" would name a credential the file no longer holds.
    if (drop_mode && member.first == "auth_mode") continue;
    kept.push_back(&member);
  }
  std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  if (kept.empty()) return "{}\n";
  std::string out = "{";
  for (size_t k = 0; k < kept.size(); ++k) {
    newline(out, 1);
    out += base::JsonQuote(kept[k]->first);
    out += ": ";
    // Level 1 matches the indentation of the member's own line, so nested closers align with its
    // name.
    layout(kept[k]->second.raw, 1, out);
    if (k + 1 < kept.size()) out += ',';
  }
  out += "\n}\n";
  return out;
}

}  // namespace

namespace detail {
// Makes no demand on the kind of top-level value; Build adds the object check itself.
bool strictJSON(std::string_view bytes) { return parseStrict(bytes).has_value(); }
}  // namespace detail

base::Error CheckFileStorage(std::string_view config_toml) {
  std::string_view text = config_toml;
  // Skips a UTF-8 byte order mark by moving the view, without copying the text.
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto decoded = config::DecodeToml(text);
  if (!decoded || !decoded->IsTable()) return formatError();
  const config::TomlValue& root = *decoded;

  // The root is checked even when a profile is selected, so a refused value there is not rescued
  // by a profile that says "file".
  if (auto err = checkStore(root)) return err;

  const config::TomlValue* profile = root.Find("profile");
  if (profile && !profile->IsString()) return formatError();
  if (profile && !profile->string.empty()) {
    const config::TomlValue* profiles = root.Find("profiles");
    const config::TomlValue* selected = profiles ? profiles->Find(profile->string) : nullptr;
    // A selected profile that cannot be found is refused, since its settings cannot be checked. An
    // empty profile name counts as no selection.
    if (!selected || !selected->IsTable()) return base::NewError(std::string(kMsgStore));
    if (auto err = checkStore(*selected)) return err;
  }
  return {};
}

base::Result<Migration> Build(const safeio::Snapshot& before) {
  if (!before.exists) {
    if (!before.bytes.empty()) return base::Fail(formatError());
    return Migration{};
  }
  // An empty file is an error, unlike a missing one. The size test comes before the passes over
  // the content.
  if (before.bytes.empty() || before.bytes.size() > kMaxAuthBytes || !base::ValidUtf8(before.bytes)) {
    return base::Fail(formatError());
  }
  auto parsed = parseStrict(before.bytes);
  if (!parsed || !parsed->IsObject()) return base::Fail(formatError());
  const JsonValue& auth = *parsed;

  auto mode = optionalString(auth, "auth_mode");
  if (!mode) return base::Fail(mode.error());
  auto key = optionalString(auth, "OPENAI_API_KEY");
  if (!key) return base::Fail(key.error());
  // Kept apart from the string value so that a stored empty key still counts as something to
  // remove.
  const bool key_stored = present(auth, "OPENAI_API_KEY");

  if (const JsonValue* refreshed = auth.Find("last_refresh"); refreshed && !isNull(refreshed->raw)) {
    if (!refreshed->IsString() || !base::ValidRfc3339(refreshed->string)) return base::Fail(formatError());
  }

  const JsonValue* tokens = auth.Find("tokens");
  const bool login_stored = tokens && !isNull(tokens->raw);
  if (login_stored) {
    if (!tokens->IsObject()) return base::Fail(formatError());
    for (std::string_view name : {"id_token", "access_token", "refresh_token"}) {
      const JsonValue* t = tokens->Find(name);
      // All three tokens must be strings, though empty ones pass; account_id may be absent or
      // null.
      if (!t || !t->IsString()) return base::Fail(formatError());
    }
    if (auto account = optionalString(*tokens, "account_id"); !account) return base::Fail(account.error());
  }

  // Nothing to remove, so the original bytes are kept without reformatting. Mode "apikey" goes on
  // even without a key, because the mode itself has to go.
  if (*mode != "apikey" && !key_stored) {
    Migration unchanged;
    unchanged.After = before;
    return unchanged;
  }

  // Reached only when a change is due, so an unknown mode without a key has already been returned
  // unchanged. An absent or null mode is accepted, an empty string is not.
  if (present(auth, "auth_mode") && *mode != "apikey" && *mode != "chatgpt" && *mode != "chatgptAuthTokens") {
    return base::Fail(base::NewError(std::string(kMsgMode)));
  }
  for (std::string_view other : {"agent_identity", "personal_access_token", "bedrock_api_key", "bedrock_access_keys"}) {
    // Without this stop, the removal branch below could discard these other credentials along with
    // the key.
    if (present(auth, other)) return base::Fail(base::NewError(std::string(kMsgMode)));
  }

  Migration m;
  m.Changed = true;
  // With tokens stored, the other members survive, and auth_mode goes only if it was "apikey".
  // Without them the whole file is marked for removal, including leftovers such as last_refresh.
  if (login_stored) {
    m.After.exists = true;
    m.After.bytes = rewrite(auth, *mode == "apikey");
    m.Rewritten = true;
  } else {
    m.Removed = true;
  }
  return m;
}

}  // namespace vq::authmigration
