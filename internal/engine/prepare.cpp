/*
 * Builds the Transaction that describes a run before it changes the home: the old and new contents
 * of each file, the auth change if one is needed, and the environment before and after. prepare
 * drives this, using ActiveOverrides to test the present configuration and configurationCandidate
 * to produce its replacement. Configuration text is flattened from its legacy profile form before
 * it is rewritten. The first error ends preparation, and no partial transaction is returned.
 */
#include "internal/engine/prepare.hpp"

#include "internal/authmigration/authmigration.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/journal/journal.hpp"

namespace vq::engine {

const base::Error& ErrRecovery() {
  static const base::Error e = base::NewError(
      kMsgRecovery);
  return e;
}

const std::vector<std::string>& FaultPoints() {
  static const std::vector<std::string> points = {"journal", "auth_backup", "backup",   "catalog",
                                                  "config",  "before_auth", "auth_write", "auth",
                                                  "env_key", "env_base",    "complete"};
  return points;
}

// ---------- small helpers ----------

base::Error check(const Options& o) { return journal::CheckGate(o.Gate, o.Sandbox); }

base::Error failpoint(const Options& o, std::string_view point) { return journal::FaultPoint("engine", o.FailAt, point); }

void notify(const Options& o, std::string_view line) {
  // Progress is optional; calling an empty callback would throw.
  if (o.Progress) o.Progress(line);
}

// A missing file is hashed as empty input, so it shares its hash with an empty file; exists is
// what tells the two apart.
AuthFingerprint fingerprint(const safeio::Snapshot& s) {
  return AuthFingerprint{s.exists, safeio::Hash(s.exists ? std::string_view(s.bytes) : std::string_view())};
}

// ---------- dry runs ----------

base::Error ActiveOverrides(std::string_view config, const config::Settings& settings) {
  auto flat = config::FlattenLegacyProfile(config);
  if (!flat) return flat.error();
  // The rewritten text is thrown away; just whether the rewrite succeeds matters here.
  auto rewritten = config::Rewrite(*flat, settings);
  if (!rewritten) return rewritten.error();
  return {};
}

base::Error AppliedOverrides(std::string_view config, const config::Settings& settings) {
  auto flat = config::FlattenLegacyProfile(config);
  if (!flat) return flat.error();
  // An applied configuration must already be flat, so any difference made by flattening means that
  // a legacy profile is still in it.
  if (*flat != config) {
    return base::NewError(
        kMsgProfileLegacy);
  }
  return config::Validate(config, settings);
}

// ---------- preparation ----------

base::Result<std::string> configurationCandidate(std::string_view config, const Options& o) {
  std::string text(config);
  if (o.MigrateAPIKey) {
    auto policy = config::PrepareChatGPTLoginPolicy(text);
    if (!policy) return base::Fail(policy.error());
    text = std::move(*policy);
  }
  auto flat = config::FlattenLegacyProfile(text);
  if (!flat) return base::Fail(flat.error());
  // The storage check needs the flattened text, where settings from a legacy profile have taken
  // their final place.
  if (o.MigrateAPIKey) {
    if (auto err = authmigration::CheckFileStorage(*flat)) return base::Fail(err);
  }
  return config::Rewrite(*flat, o.Settings);
}

base::Result<Transaction> prepare(const base::Context& ctx, const safeio::Snapshot& auth, const Options& o) {
  Transaction t;
  t.version = 2;
  t.phase = "prepared";
  t.id = journal::NewID(base::Now());
  t.home = o.Home;
  t.settings = o.Settings;
  t.migrate_api_key = o.MigrateAPIKey;
  t.auth_baseline = fingerprint(auth);

  const std::string config_path = HomeFile(o.Home, "config.toml");
  auto config = safeio::ReadLimit(config_path, kFileLimit);
  if (!config) return base::Fail(config.error());
  if (auto err = ActiveOverrides(config->bytes, o.Settings)) return base::Fail(err);
  auto candidate = configurationCandidate(config->bytes, o);
  if (!candidate) return base::Fail(candidate.error());

  if (o.MigrateAPIKey) {
    auto m = authmigration::Build(auth);
    if (!m) return base::Fail(m.error());
    // When Build changes nothing, auth_migration stays unset although migrate_api_key remains
    // true, so the flag alone does not show that auth.json will change.
    if (m->Changed) t.auth_migration = AuthChange{HomeFile(o.Home, "auth.json"), auth, m->After, ""};
  }
  // With a CatalogURL there is no local catalog to write, and files holds the config entry alone.
  if (o.Settings.CatalogURL.empty()) {
    auto content = catalog::ForSettings(o.Settings);
    if (!content) return base::Fail(content.error());
    auto current = safeio::ReadLimit(o.Settings.CatalogPath, kFileLimit);
    if (!current) return base::Fail(current.error());
    t.files.push_back(FileChange{"catalog", o.Settings.CatalogPath, *current, *content, ""});
  }
  // Added last, so in files the catalog comes before the config.
  t.files.push_back(FileChange{"config", config_path, *config, *candidate, ""});

  auto before = o.Env->Read(ctx);
  if (!before) return base::Fail(before.error());
  t.environment_before = *before;
  // Derived from the settings alone; the values just read are kept only as environment_before.
  t.environment_after = environment::Desired(o.Settings.APIKey, o.Settings.BaseURL);
  return t;
}

}  // namespace vq::engine
