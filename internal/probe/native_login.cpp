// What kind of login a Codex home holds, the shadow copy of a ChatGPT login,
// and the zero-quota answer over all verified clients.
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/native.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

namespace {

using base::JsonValue;

// A member that is absent or JSON null reads as absent.
const JsonValue* present(const JsonValue& obj, std::string_view name) {
  const JsonValue* v = obj.Find(name);
  return v && !v->IsNull() ? v : nullptr;
}

// An empty text stands for a member that was absent, null or itself empty.
struct Tokens {
  std::string access, id, account;
};

// The tokens member; nullopt when it has another shape than an object of texts.
std::optional<Tokens> decodeTokens(const JsonValue& tokens) {
  if (!tokens.IsObject()) return std::nullopt;
  Tokens t;
  const std::pair<const char*, std::string*> fields[] = {
      {"access_token", &t.access}, {"id_token", &t.id}, {"account_id", &t.account}};
  for (auto [name, out] : fields) {
    const JsonValue* v = present(tokens, name);
    if (!v) continue;
    // One member of the wrong type spoils the whole object, which makes the login "unreadable"
    // rather than "missing".
    if (!v->IsString()) return std::nullopt;
    *out = v->string;
  }
  return t;
}

}  // namespace

// A present auth_mode decides first, and a ChatGPT mode ignores any stored key. Without a mode, a
// non-null OPENAI_API_KEY means an API key login; otherwise the tokens decide. So {} is "missing",
// while a null key beside both tokens is "chatgpt".
std::string loginState(bool exists, std::string_view bytes) {
  if (!exists) return std::string(kLoginMissing);
  auto doc = base::ParseJson(bytes);
  if (!doc || !doc->IsObject()) return std::string(kLoginUnreadable);
  if (const JsonValue* mode = present(*doc, "auth_mode")) {
    if (!mode->IsString()) return std::string(kLoginUnreadable);
    if (mode->string == "apikey") return std::string(kLoginAPIKey);
    if (mode->string != "chatgpt" && mode->string != "chatgptAuthTokens") return std::string(kLoginUnreadable);
  } else if (const JsonValue* key = present(*doc, "OPENAI_API_KEY")) {
    return key->IsString() ? std::string(kLoginAPIKey) : std::string(kLoginUnreadable);
  }
  const JsonValue* tokens = present(*doc, "tokens");
  if (!tokens) return std::string(kLoginMissing);
  auto t = decodeTokens(*tokens);
  if (!t) return std::string(kLoginUnreadable);
  // The access and id tokens are both required; the account id is optional.
  return !t->access.empty() && !t->id.empty() ? std::string(kLoginChatGPT) : std::string(kLoginMissing);
}

LoginReading LoginState(std::string_view home) {
  auto auth = safeio::ReadLimit(base::path::native::Join(home, "auth.json"), safeio::kDefaultLimit);
  if (!auth) return {std::string(kLoginUnreadable), auth.error()};
  return {loginState(auth->exists, auth->bytes), {}};
}

base::Result<std::string> shadowAuth(std::string_view auth, base::SystemTime now) {
  auto unavailable = [] { return base::Fail(kErrChatGPTLoginUnavailable); };
  if (loginState(true, auth) != kLoginChatGPT) return unavailable();
  auto doc = base::ParseJson(auth);
  const JsonValue* tokens = doc ? present(*doc, "tokens") : nullptr;
  auto t = tokens ? decodeTokens(*tokens) : std::nullopt;
  if (!t || t->access.empty() || t->id.empty()) return unavailable();
  // Registered before the JSON is built, so the scrubber knows the values before the copy leaves
  // this function.
  fault::RegisterSecret(t->id);
  fault::RegisterSecret(t->access);
  if (!t->account.empty()) fault::RegisterSecret(t->account);

  base::JsonWriter w;
  // The null key and explicit mode make the copy read as a ChatGPT login by the rules of
  // loginState.
  w.BeginObject().Key("OPENAI_API_KEY").Null().Member("auth_mode", "chatgpt");
  w.Member("last_refresh", base::Rfc3339Nano(now)).Key("tokens").BeginObject();
  w.Member("access_token", t->access);
  if (!t->account.empty()) w.Member("account_id", t->account);
  // With an empty refresh token the shadow client cannot renew the user's login.
  w.Member("id_token", t->id).Member("refresh_token", "").EndObject().EndObject();
  return w.Take();
}

base::Result<std::string> shadowAuth(std::string_view auth) { return shadowAuth(auth, base::Now()); }

bool NeedsAvailableAccount(const std::map<std::string, NativeResult>& results,
                           std::chrono::system_clock::time_point now) {
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  bool considered = false;
  for (const auto& [client, r] : results) {
    // An entry that fails one of these conditions counts neither way, so an unverified client
    // cannot prove the allowance spent.
    if (!r.Usage || r.Login != kLoginChatGPT || r.AccountType != "chatgpt" || !r.RateLimitsVerified ||
        !r.AuthUnchanged) {
      continue;
    }
    considered = true;
    const CodexUsage& u = *r.Usage;
    // One usable account settles the answer. With nothing remaining, no ordinary use allowed and
    // ResetAt 1000, the account is spent at 999 and usable again at 1000. A ResetAt of 0 never
    // counts as passed.
    if (u.Remaining > 0 || u.OrdinaryAllowed || (u.ResetAt != 0 && u.ResetAt <= now_s)) return false;
  }
  // Still false when the map is empty or each entry was skipped.
  return considered;
}

}  // namespace vq::probe
