// The native verification of one client executable, and the two app-server
// reads it relies on (the account and the model list).
#include "internal/probe/native.hpp"

#include <algorithm>
#include <functional>

#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/environment/environment.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/helper.hpp"
#include "internal/probe/catalog.hpp"
#include "internal/probe/verify_detail.hpp"
#include "internal/probe/verify_schema.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

namespace {

using namespace std::chrono_literals;
using base::JsonValue;
namespace native = base::path::native;

// One budget covers a whole app-server session, from start through initialize to the last read. In
// the first run that includes a fresh catalog fetch.
constexpr auto kAppServerBudget = 65s;
constexpr auto kExecBudget = 120s;
constexpr std::string_view kRateLimitsOperation = "verification.account-rate-limits";

// The text config::Rewrite turns into the shadow config.toml. File storage makes the client take
// its login from the shadow auth.json, and the other two keep an unattended turn from waiting for
// an approval or changing files.
constexpr std::string_view kShadowConfigBase =
    "cli_auth_credentials_store = 'file'\n"
    "approval_policy = 'never'\n"
    "sandbox_mode = 'read-only'\n";

base::Error Plain(std::string_view text) { return base::NewError(text); }

// Sorts its own copy and keeps duplicates, so two equal results mean the same names equally often,
// in whatever order: {"b","a"} gives "a|b", {"a","a"} gives "a|a".
std::string joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "|" : "") + names[i];
  return out;
}

// This process's environment for the shadow children: every CODEX_-named
// entry dropped (CODEX_SQLITE_HOME would point the shadow run at the user's
// databases, CODEX_API_KEY or CODEX_ACCESS_TOKEN would replace the shadow
// login), then the shadow profile, CODEX_HOME and the gateway.
std::vector<std::string> shadowEnvironment(const std::string& profile, const std::string& home,
                                           const config::Settings& settings) {
  std::vector<std::string> inherited;
  for (auto& entry : base::CurrentEnvironment()) {
    std::string name = entry.substr(0, entry.find('='));
    // Windows ignores letter case in variable names, so "codex_home" has to be dropped just like
    // "CODEX_HOME".
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (!name.starts_with("CODEX_")) inherited.push_back(std::move(entry));
  }
  // The profile entries of the shadow environment (USERPROFILE to TMP).
  std::map<std::string, std::string> overrides;
  const std::vector<std::string> shadow = schemaEnvironment(profile, home);
  // The start index depends on the entry order of schemaEnvironment: its first four entries are
  // skipped, so adding or moving one there changes which values reach the children.
  for (size_t i = 4; i < shadow.size(); ++i) {
    size_t eq = shadow[i].find('=');
    overrides[shadow[i].substr(0, eq)] = shadow[i].substr(eq + 1);
  }
  // Set after the loop, so the gateway's values replace any entry of the same name.
  overrides["OPENAI_API_KEY"] = settings.APIKey;
  overrides["OPENAI_BASE_URL"] = settings.BaseURL;
  return environment::ForChild(inherited, overrides);
}

// The expected model list: the five, the snapshot's, or a fresh fetch's.
base::Result<std::vector<std::string>> expectedModels(const base::Context& ctx, const config::Settings& settings) {
  std::vector<std::string> models = config::AllowedModels();
  if (!settings.CatalogSnapshot.empty()) {
    auto listed = catalog::Models(settings.CatalogSnapshot);
    if (!listed) return base::Fail(listed.error());
    models = std::move(*listed);
  }
  // A catalog URL wins over a snapshot, but a snapshot whose models cannot be listed has already
  // failed above, even with a URL set.
  if (!settings.CatalogURL.empty()) return FetchCatalogModels(ctx, settings.CatalogURL);
  return models;
}

// One app-server child under its own deadline, closed on every way out.
class AppServer {
 public:
  // The clock starts at construction, not at Start.
  AppServer(const base::Context& ctx, std::chrono::seconds budget) : deadline_(base::WithTimeout(ctx, budget)) {}
  ~AppServer() { Close(); }
  const base::Context& ctx() const { return deadline_.ctx; }

  // When initialize fails the child is closed and the deadline cancelled at once, so the object
  // cannot be started again.
  base::Error Start(std::string_view executable, const std::string& folder, const std::vector<std::string>& env) {
    auto rpc = startRPC(ctx(), executable, folder, env);
    if (!rpc) return rpc.error();
    rpc_ = std::move(*rpc);
    if (base::Error err = rpc_->initialize(ctx())) {
      Close();
      return err;
    }
    return {};
  }
  // Valid only after Start returned no error; before that rpc_ may be null.
  migrationRPC& rpc() { return *rpc_; }
  // May run twice, by a failed Start and again by the destructor, so closing and cancelling must
  // both bear repetition.
  void Close() {
    if (rpc_) rpc_->close();
    deadline_.cancel();
  }

 private:
  base::ContextWithCancel deadline_;
  std::unique_ptr<rpcProcess> rpc_;
};

}  // namespace

// Asks without a token refresh, since the shadow login has no refresh token to spend. A failed
// call keeps its own error; an unparsable reply, a missing member, another account type or a
// requiresOpenaiAuth other than true all give E_AUTH_MODE.
base::Error readChatGPTAccount(const base::Context& ctx, migrationRPC& rpc) {
  auto reply = rpc.call(ctx, "account/read", R"({"refreshToken":false})");
  if (!reply) return reply.error();
  auto doc = base::ParseJson(*reply);
  const JsonValue* account = doc && doc->IsObject() ? doc->Find("account") : nullptr;
  const JsonValue* type = account && account->IsObject() ? account->Find("type") : nullptr;
  const JsonValue* requires_auth = doc && doc->IsObject() ? doc->Find("requiresOpenaiAuth") : nullptr;
  if (!type || !type->IsString() || type->string != "chatgpt" || !requires_auth || !requires_auth->IsBool() ||
      !requires_auth->boolean) {
    return Plain(kErrAuthMode);
  }
  return {};
}

// The checks run from coarse to fine so that each code has one meaning. With {a,b} expected, a
// reply of {a,b,c} fails on the count, {a,c} on the model and {a,a} as a duplicate.
base::Result<std::vector<std::string>> readNativeCatalog(const base::Context& ctx, migrationRPC& rpc,
                                                         const std::optional<std::vector<std::string>>& expected) {
  // Only an absent list falls back to the allowed models; a list that is present but empty demands
  // an empty reply.
  const std::vector<std::string> want = expected ? *expected : config::AllowedModels();
  auto reply = rpc.call(ctx, "model/list", R"({"includeHidden":true})");
  if (!reply) return base::Fail(reply.error());
  auto doc = base::ParseJson(*reply);
  const JsonValue* data = doc && doc->IsObject() ? doc->Find("data") : nullptr;
  if (!data || !data->IsArray() || data->items.size() != want.size()) return base::Fail(kErrNativeCatalogCount);
  std::vector<std::string> names;
  for (const auto& entry : data->items) {
    if (!entry.IsObject()) return base::Fail(kErrNativeCatalogCount);
    std::string id, model;
    for (auto [name, out] : {std::pair{"id", &id}, std::pair{"model", &model}}) {
      const JsonValue* v = entry.Find(name);
      if (!v || v->IsNull()) continue;
      if (!v->IsString()) return base::Fail(kErrNativeCatalogCount);
      *out = v->string;
    }
    // The "model" member wins over "id". An entry with neither yields an empty name, which the
    // membership test below has to judge.
    names.push_back(model.empty() ? id : model);
  }
  // An absent, null or empty cursor marks the last page. Any other text means the client holds
  // more models than were compared here.
  if (const JsonValue* cursor = doc->Find("nextCursor"); cursor && !cursor->IsNull()) {
    if (!cursor->IsString()) return base::Fail(kErrNativeCatalogCount);
    if (!cursor->string.empty()) return base::Fail(kErrNativeCatalogPagination);
  }
  for (const auto& n : names) {
    if (std::find(want.begin(), want.end(), n) == want.end()) return base::Fail(kErrNativeCatalogModel);
  }
  // Count and membership already agree, so a difference here can only come from a repeated name.
  if (joined(names) != joined(want)) return base::Fail(kErrNativeCatalogDuplicate);
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::vector<std::string>> FetchCatalogModels(const base::Context& ctx, std::string_view url) {
  CatalogFetch fetched = FetchCatalogSnapshot(ctx, url);
  if (fetched.error) return base::Fail(fetched.error);
  return fetched.snapshot.Models;
}

// Works in stages: record the user's files, check the config schema, build the shadow home, then
// run app-server, exec and app-server again. The first failure ends the check, and the fields set
// by then show which stage was reached.
NativeOutcome Native(const base::Context& ctx, std::string_view executable, std::string_view home,
                     std::string_view root, const config::Settings& settings) {
  NativeOutcome out;
  NativeResult& r = out.result;
  r.Available = !executable.empty();
  r.Login = std::string(kLoginUnknown);
  r.Scope = std::string(kNativeScope);

  // End checks, run in reverse order of arming on every way out.
  endChecks checks;
  // The end checks write into out.result, so they must run before out is copied for the caller.
  // Returning out directly would hand over fields they have not settled yet.
  auto finish = [&](base::Error err) {
    out.error = checks.Finish(std::move(err));
    return out;
  };

  const std::string auth_path = native::Join(home, "auth.json");
  auto auth = safeio::ReadLimit(auth_path, safeio::kDefaultLimit);
  if (!auth) return finish(auth.error());
  // Armed first and therefore compared last, once the scratch folder has been dealt with, so the
  // comparison spans the whole check.
  checks.ArmFile(auth_path, *auth, r.AuthUnchanged, kErrAuthChangedDuringCheck);

  if (!executable.empty()) {
    // Comes before the first use of the executable. On failure the login stays "unknown", because
    // it is judged only below.
    if (base::Error err = platform::ValidateConsoleExecutable(executable)) {
      r.Available = false;
      return finish(err);
    }
  }
  r.Login = loginState(auth->exists, auth->bytes);
  // Tested only after the login is set, so a home without a client still reports its login beside
  // the error.
  if (executable.empty()) return finish(Plain(kErrCLICheckUnavailable));

  const std::string config_path = native::Join(home, "config.toml");
  auto config = safeio::ReadLimit(config_path, safeio::kDefaultLimit);
  if (!config) return finish(config.error());
  r.ConfigSHA256 = safeio::Hash(config->bytes);
  // The callback withdraws the schema proof, which holds only for the bytes hashed above.
  checks.ArmFile(config_path, *config, r.ConfigUnchanged, kErrConfigChangedDuringCheck,
                 [&r] { r.ConfigSchemaVerified = false; });

  ConfigSchemaOutcome schema = VerifyConfigSchema(ctx, executable, home, root, settings);
  r.ConfigSchema = schema.result;
  // The schema check reads the config itself. Equal hashes tie its verdict to the bytes read here;
  // without them, a file replaced between the two reads would pass as verified.
  r.ConfigSchemaVerified = !schema.error && schema.result.Verified && schema.result.ConfigSHA256 == r.ConfigSHA256;
  if (schema.error) return finish(schema.error);
  if (!r.ConfigSchemaVerified) return finish(Plain(kErrConfigSchemaUnverified));

  // Any other login, a missing or unreadable one included, ends here without an error of its own;
  // the account, catalog and inference fields keep their initial values.
  if (r.Login != kLoginChatGPT) return finish({});

  // Built from the bytes read at the start, so the copied login is the one the final comparison
  // refers to.
  auto shadow_auth = shadowAuth(auth->bytes);
  if (!shadow_auth) return finish(shadow_auth.error());
  if (base::Error err = safeio::PrivateDir(root)) return finish(err);
  const std::string scratch = native::Join(root, "probe-" + base::RandomHex(8));
  if (safeio::PrivateDir(scratch)) return finish(Plain(kErrProbeDirectory));
  // Removed with retries: a busy file must not leave the user's tokens behind.
  checks.Arm([root_copy = std::string(root), scratch] { removeOwnedSchemaScratch(root_copy, scratch); });
  const std::string profile = native::Join(scratch, "profile");
  const std::string shadow = native::Join(profile, ".codex");
  const std::string project = native::Join(scratch, "project");
  const std::string app_data = native::Join(profile, "AppData");
  for (const std::string& dir : {shadow, project, native::Join(app_data, "Roaming"), native::Join(app_data, "Local"),
                                 native::Join(profile, "Temp")}) {
    if (safeio::PrivateDir(dir)) return finish(Plain(kErrProbeDirectory));
  }

  config::Settings shadow_settings = settings;
  // Points the shadow config at a catalog inside the shadow home instead of the user's file.
  shadow_settings.CatalogPath = native::Join(shadow, kShadowCatalogName);
  auto shadow_config = config::Rewrite(kShadowConfigBase, shadow_settings);
  if (!shadow_config) return finish(shadow_config.error());
  std::string catalog_bytes;
  // Config and catalog are prepared before the login is written, so a failure here ends the check
  // with no tokens on disk.
  if (settings.CatalogURL.empty()) {
    auto bytes = catalog::ForSettings(settings);
    if (!bytes) return finish(bytes.error());
    catalog_bytes = std::move(*bytes);
  }
  const std::string shadow_auth_path = native::Join(shadow, "auth.json");
  if (base::Error err = safeio::WritePrivate(shadow_auth_path, *shadow_auth)) return finish(err);
  if (base::Error err = safeio::WritePrivate(native::Join(shadow, "config.toml"), *shadow_config)) return finish(err);
  if (settings.CatalogURL.empty()) {
    if (base::Error err = safeio::WritePrivate(shadow_settings.CatalogPath, catalog_bytes)) return finish(err);
  }

  // Taken from memory rather than read back, so the comparison below also proves that the write
  // was exact before a client sees the file.
  const safeio::Snapshot shadow_before{true, *shadow_auth};
  if (!sameFile(shadow_auth_path, shadow_before)) return finish(Plain(kErrShadowAuthWrite));
  r.ShadowAuthUnchanged = true;
  // False once the shadow login no longer reads back as written; the error
  // is given once, by the stage that saw it or by the final check.
  auto shadow_changed = [&]() -> base::Error {
    if (!r.ShadowAuthUnchanged) return {};
    r.ShadowAuthUnchanged = sameFile(shadow_auth_path, shadow_before);
    return r.ShadowAuthUnchanged ? base::Error() : Plain(kErrShadowAuthChanged);
  };
  // Armed after the scratch removal and so run before it; the other way round the file would be
  // gone and count as changed.
  checks.Arm([&] {
    checks.Add(shadow_changed());
  });

  const std::vector<std::string> env = shadowEnvironment(profile, shadow, settings);
  // Filled by the first run and reused by the second, so both lists are held against the same
  // names without another fetch.
  std::vector<std::string> expected;
  // Each app-server is closed before the end checks run.
  auto first_run = [&]() -> base::Error {
    AppServer run(ctx, kAppServerBudget);
    if (base::Error err = run.Start(executable, project, env)) return err;
    if (base::Error err = readChatGPTAccount(run.ctx(), run.rpc())) return err;
    r.AccountType = "chatgpt";
    r.RequiresOpenAIAuth = true;
    auto models = expectedModels(run.ctx(), settings);
    if (!models) return models.error();
    expected = std::move(*models);
    auto listed = readNativeCatalog(run.ctx(), run.rpc(), expected);
    if (!listed) return listed.error();
    r.CatalogModels = std::move(*listed);
    auto limits = run.rpc().call(run.ctx(), "account/rateLimits/read", "{}");
    if (!limits) return fault::Wrap(kErrChatGPTSessionCheck, kRateLimitsOperation, limits.error());
    if (base::Error err = validateRateLimits(*limits)) return err;
    r.RateLimitsVerified = true;
    // Set only once the reply has passed validation; NeedsAvailableAccount reads it together with
    // RateLimitsVerified.
    r.Usage = readUsage(*limits, std::chrono::system_clock::now());
    return {};
  };
  if (base::Error err = first_run()) return finish(err);
  // Repeated after each stage, so a changed login stops the check before the next child uses it.
  if (base::Error err = shadow_changed()) return finish(err);

  {
    // The turn has its own deadline under the caller's context, cancelled before the error is
    // looked at so that both ways out release it.
    auto [exec_ctx, cancel] = base::WithTimeout(ctx, kExecBudget);
    base::Error err = verifyCLI(exec_ctx, executable, project, env, settings.Model);
    cancel();
    if (err) return finish(err);
  }
  r.InferenceComplete = true;
  if (base::Error err = shadow_changed()) return finish(err);

  // A new process starts from the shadow home as the turn left it. Rate limits are not read again,
  // so Usage still shows the state before the turn.
  auto second_run = [&]() -> base::Error {
    AppServer run(ctx, kAppServerBudget);
    if (base::Error err = run.Start(executable, project, env)) return err;
    if (base::Error err = readChatGPTAccount(run.ctx(), run.rpc())) return err;
    r.AccountVerifiedAfterInference = true;
    auto listed = readNativeCatalog(run.ctx(), run.rpc(), expected);
    if (!listed) return listed.error();
    r.CatalogModels = std::move(*listed);
    return {};
  };
  if (base::Error err = second_run()) return finish(err);
  if (base::Error err = shadow_changed()) return finish(err);
  // Success is not settled yet: an end check can still turn this into an error.
  return finish({});
}

}  // namespace vq::probe
