// Whether a found journal may be finished, and its replacement when the run
// brings new credentials.
#include "buildsettings.hpp"
#include "internal/authmigration/authmigration.hpp"
#include "internal/base/path.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/engine/prepare.hpp"

namespace vq::engine {

namespace {


// Fails with the recovery error unless `cond` holds.
#define REQUIRE_OR_RECOVERY(cond) \
  do {                            \
    if (!(cond)) return ErrRecovery(); \
  } while (0)

}  // namespace

// The strict form: auth.json must stand exactly at a state the journal recorded, so a login
// refreshed since then makes the journal unfit.
base::Error validateJournal(const base::Context& ctx, const Transaction& t, const Options& o) {
  return validateJournalState(ctx, false, t, o);
}

// Checks the record against the request first, then files, variables and auth.json as they stand.
// A mismatch gives ErrRecovery while a failed read returns its own error; journalFinishable relies
// on that difference to tell an unfit journal from one it could not judge. `tolerant` loosens
// nothing but the auth.json comparison.
base::Error validateJournalState(const base::Context& ctx, bool tolerant, const Transaction& t, const Options& o) {
  namespace path = base::path::native;
  // An empty CatalogURL means the catalog is a file of the transaction: two changes, catalog first
  // and config last. Otherwise config is the single change.
  const bool file_mode = o.Settings.CatalogURL.empty();

  // Structure: nothing is read yet.
  REQUIRE_OR_RECOVERY(t.version == 2 || (t.version == 1 && !t.migrate_api_key && !t.auth_migration));
  REQUIRE_OR_RECOVERY(journal::ParseID(t.id).has_value());
  REQUIRE_OR_RECOVERY(t.home == o.Home && t.settings == o.Settings);
  // Must come before back() and front() below, which are undefined on an empty list.
  REQUIRE_OR_RECOVERY(t.files.size() == (file_mode ? 2u : 1u));
  REQUIRE_OR_RECOVERY(t.migrate_api_key == o.MigrateAPIKey);
  const FileChange& cfg = t.files.back();
  REQUIRE_OR_RECOVERY(cfg.name == "config" && cfg.path == HomeFile(o.Home, "config.toml"));
  REQUIRE_OR_RECOVERY(!config::Validate(cfg.after, o.Settings));
  {
    // The candidate is built again from the recorded prior bytes and must match to the byte, so a
    // recorded result that this request would not produce is refused.
    auto candidate = configurationCandidate(cfg.before.bytes, o);
    REQUIRE_OR_RECOVERY(candidate && *candidate == cfg.after);
  }
  if (file_mode) {
    const FileChange& cat = t.files.front();
    REQUIRE_OR_RECOVERY(cat.name == "catalog" && cat.path == o.Settings.CatalogPath);
    REQUIRE_OR_RECOVERY(!catalog::ValidateForSettings(cat.after, o.Settings));
  }
  REQUIRE_OR_RECOVERY(t.environment_after == environment::Desired(o.Settings.APIKey, o.Settings.BaseURL));
  // Size two plus both names means exactly these variables; one that was unset before still needs
  // its entry.
  REQUIRE_OR_RECOVERY(t.environment_before.size() == 2 && t.environment_before.count("OPENAI_API_KEY") &&
                      t.environment_before.count("OPENAI_BASE_URL"));

  // The real state.
  for (const auto& f : t.files) {
    auto cur = safeio::ReadLimit(f.path, kFileLimit);
    if (!cur) return cur.error();
    // Each file is judged alone, so a run stopped between two writes passes: catalog already at
    // `after`, config still at `before`. Any third content is refused.
    REQUIRE_OR_RECOVERY(safeio::Same(*cur, f.before) || (cur->exists && cur->bytes == f.after));
    if (!f.backup.empty()) {
      // The backup path comes from the journal, so it must resolve below the backup root before it
      // is read.
      auto rel = path::Rel(BackupRoot(o.Home), f.backup);
      REQUIRE_OR_RECOVERY(rel && !rel->starts_with("..") && !path::IsAbs(*rel));
      auto copy = readBackup(f.backup);
      REQUIRE_OR_RECOVERY(copy && copy->exists);
      if (f.before.exists) REQUIRE_OR_RECOVERY(copy->bytes == f.before.bytes);
    }
  }
  auto env = o.Env->Read(ctx);
  if (!env) return env.error();
  for (const auto& name : {"OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
    // A variable missing from the environment compares as a default Value, which lets "not set"
    // match a recorded unset state.
    environment::Value cur;
    if (auto it = env->find(name); it != env->end()) cur = it->second;
    auto before = t.environment_before.find(name);
    auto after = t.environment_after.find(name);
    REQUIRE_OR_RECOVERY((before != t.environment_before.end() && cur == before->second) ||
                        (after != t.environment_after.end() && cur == after->second));
  }

  if (t.auth_migration) {
    const AuthChange& a = *t.auth_migration;
    REQUIRE_OR_RECOVERY(t.migrate_api_key && a.path == HomeFile(o.Home, "auth.json") && a.before.exists);
    REQUIRE_OR_RECOVERY(!authmigration::CheckFileStorage(cfg.after));
    REQUIRE_OR_RECOVERY(t.auth_baseline && *t.auth_baseline == fingerprint(a.before));
    // The migration is recomputed from the recorded prior login and must give the recorded result,
    // as for config.toml above.
    auto m = authmigration::Build(a.before);
    REQUIRE_OR_RECOVERY(m && m->Changed && safeio::Same(m->After, a.after));
    auto cur = safeio::ReadLimit(a.path, kFileLimit);
    if (!cur) return cur.error();
    REQUIRE_OR_RECOVERY(safeio::Same(*cur, a.before) || safeio::Same(*cur, a.after) ||
                        (tolerant && intactChatGPTLogin(*cur)));
    // An empty path means the journal names no protected copy, so there is nothing to verify.
    if (!a.protected_backup.empty()) {
      if (auto err = verifyAuthBackup(t, o)) return err;
    }
  } else if (t.version == 2) {
    REQUIRE_OR_RECOVERY(t.auth_baseline.has_value());
    auto cur = safeio::ReadLimit(HomeFile(o.Home, "auth.json"), kFileLimit);
    if (!cur) return cur.error();
    REQUIRE_OR_RECOVERY(fingerprint(*cur) == *t.auth_baseline || (tolerant && intactChatGPTLogin(*cur)));
    // Migration was asked for but none is recorded: that holds only while the current auth.json
    // still needs no change.
    if (t.migrate_api_key) {
      REQUIRE_OR_RECOVERY(!authmigration::CheckFileStorage(cfg.after));
      auto m = authmigration::Build(*cur);
      REQUIRE_OR_RECOVERY(m && !m->Changed);
    }
  }
  return {};
}

// The copy must sit at the path derived from home and transaction id, and repeat both inside, so a
// copy belonging to another home or transaction does not pass.
base::Error verifyAuthBackup(const Transaction& t, const Options& o) {
  REQUIRE_OR_RECOVERY(t.auth_migration && t.auth_migration->protected_backup == authBackupPath(o.Home, t.id));
  auto raw = journal::LoadState(t.auth_migration->protected_backup);
  // Two levels: the load may fail, or succeed without a record. Both end as the recovery error.
  REQUIRE_OR_RECOVERY(raw && *raw);
  auto b = ProtectedAuthBackupFromJson(**raw);
  REQUIRE_OR_RECOVERY(b && b->version == 1 && b->home == o.Home && b->transaction == t.id &&
                      safeio::Same(b->before, t.auth_migration->before));
  return {};
}

// True for a login the migration would leave alone and that has all three tokens as non-empty
// strings. Nothing here asks whether the tokens are still accepted.
bool intactChatGPTLogin(const safeio::Snapshot& auth) {
  if (!auth.exists) return false;
  auto m = authmigration::Build(auth);
  if (!m || m->Changed) return false;
  auto doc = base::ParseJson(auth.bytes);
  if (!doc || !doc->IsObject()) return false;
  // A missing or null auth_mode passes and leaves the decision to the tokens; any other value must
  // be one of the two names.
  if (auto mode = doc->Find("auth_mode"); mode && !mode->IsNull()) {
    if (!mode->IsString() || (mode->string != "chatgpt" && mode->string != "chatgptAuthTokens")) return false;
  }
  auto tokens = doc->Find("tokens");
  if (!tokens || !tokens->IsObject()) return false;
  for (const char* name : {"id_token", "access_token", "refresh_token"}) {
    auto v = tokens->Find(name);
    if (!v || !v->IsString() || v->string.empty()) return false;
  }
  return true;
}

// Replaces an unfinished journal by one prepared for the new request, keeping the old one in an
// archive. The order matters: compare settings, validate the old journal, prepare, archive, and
// overwrite last.
base::Result<Transaction> reprepareCredentials(const base::Context& ctx, std::string_view journal_path,
                                               const safeio::Snapshot& auth, const Transaction& t,
                                               const Options& o) {
  if (!(t.version == 2 && t.migrate_api_key && o.MigrateAPIKey)) return base::Fail(ErrRecovery());

  auto builtinOrSnapshot = [](const config::Settings& s) {
    return s.CatalogURL == build::kCatalogURL || !s.CatalogSnapshot.empty();
  };
  // The one model change let through, in this direction only; the reverse fails the comparison
  // with `merged`.
  const bool upgrade = t.settings.Model == "gpt-6-kestrel" && o.Settings.Model == "gpt-6.3-kestrel" &&
                       builtinOrSnapshot(t.settings) && builtinOrSnapshot(o.Settings);

  // Fields that may differ are overwritten with the journal's values, so any difference left, such
  // as another BaseURL, is refused.
  config::Settings merged = o.Settings;
  merged.APIKey = t.settings.APIKey;
  merged.CatalogURL = t.settings.CatalogURL;
  merged.CatalogSnapshot = t.settings.CatalogSnapshot;
  if (upgrade) merged.Model = t.settings.Model;
  if (merged != t.settings) return base::Fail(ErrRecovery());

  const bool key_changed = o.Settings.APIKey != t.settings.APIKey;
  bool auth_moved = false;
  if (t.auth_migration) {
    auth_moved = !safeio::Same(auth, t.auth_migration->before) && !safeio::Same(auth, t.auth_migration->after);
  } else if (t.auth_baseline) {
    auth_moved = fingerprint(auth) != *t.auth_baseline;
  }
  const bool catalog_changed = upgrade || o.Settings.CatalogURL != t.settings.CatalogURL ||
                               o.Settings.CatalogSnapshot != t.settings.CatalogSnapshot;
  // With the same key and catalog and auth.json at a recorded state, there is no reason to replace
  // the journal.
  if (!key_changed && !auth_moved && !catalog_changed) return base::Fail(ErrRecovery());

  // Validation demands equal settings, so the old journal is checked against its own; with the new
  // key in `o` it would always fail.
  Options own = o;
  own.Settings = t.settings;
  if (auto err = validateJournalState(ctx, true, t, own)) return base::Fail(err);

  // `auth` was read by the caller; it must still match the disk, because the new journal is
  // prepared from it.
  auto again = safeio::ReadLimit(HomeFile(o.Home, "auth.json"), kFileLimit);
  if (!again || !safeio::Same(*again, auth)) return base::Fail(ErrRecovery());

  auto fresh = prepare(ctx, auth, o);
  if (!fresh) return base::Fail(fresh.error());
  fresh->supersedes = t.id;

  if (auto err = check(o)) return base::Fail(err);
  const std::string archive = SupersededPath(o.Home, t.id);
  auto archived = LoadTransaction(archive);
  if (!archived) return base::Fail(archived.error());
  // An archive equal to `t` is what a run stopped before the final save leaves, so the work goes
  // on. A different one under the same id is never overwritten.
  if (*archived) {
    if (**archived != t) return base::Fail(ErrRecovery());
  } else if (auto err = SaveTransaction(archive, t)) {
    return base::Fail(err);
  }
  // The gate is asked again, since saving the archive and replacing the journal are separate
  // writes.
  if (auto err = check(o)) return base::Fail(err);
  if (auto err = SaveTransaction(journal_path, *fresh)) return base::Fail(err);
  return fresh;
}

}  // namespace vq::engine
