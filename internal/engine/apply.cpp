// The configuration transaction: every step compares the real state with the
// journal and acts only on things still in their before state, so a resumed
// journal replays every step and finished steps change nothing.
#include "internal/base/path.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/fault/fault.hpp"

namespace vq::engine {

namespace {

const base::Error& errInput() {
  static const base::Error e = base::NewError(kMsgInput);
  return e;
}

// One run of the transaction. Go drives the steps in a fixed order, and they share t_, the journal
// in memory, which is saved after each finished step. On disk the journal therefore trails the
// real state by at most the step in progress, and the next run closes that gap by comparing before
// and after states.
class Run {
 public:
  Run(const base::Context& ctx, const Options& o) : ctx_(ctx), o_(o) {}

  base::Error Go(Report& rep);

 private:
  // Writes the whole transaction. The steps of this class set t_.phase but do not branch on it;
  // what is left to do comes from the real state.
  base::Error saveJournal() { return SaveTransaction(JournalPath(o_.Home), t_); }
  base::Error finishSwaps(const Transaction* journal, const Installation& rec);
  base::Error applyFile(FileChange& f);
  base::Error applyAuth(Report& rep);
  base::Error applyVariable(const std::string& name, std::string_view point);
  base::Error verify(Report& rep);

  base::Context ctx_;
  Options o_;
  Transaction t_;
  // auth.json as found at the start of the run. When no migration is planned, verify demands that
  // the file still equals it.
  safeio::Snapshot auth_;
};

base::Error Run::Go(Report& rep) {
  namespace path = base::path::native;
  // Request checks: nothing is read before they pass.
  if (!path::IsAbs(o_.Home) || !o_.Env) return errInput();
  // Cleaned before the catalog check, which compares CatalogPath with a path joined from this
  // home.
  o_.Home = CleanHome(o_.Home);
  if (o_.Settings.CatalogURL.empty() &&
      o_.Settings.CatalogPath != path::Join(o_.Home, kCatalogFile)) {
    return base::NewError(kMsgCatalogScope);
  }
  if (!o_.FailAt.empty() && !o_.Sandbox) return base::NewError(kMsgTestScope);

  if (auto err = safeio::CheckPath(o_.Home)) return err;
  if (auto err = check(o_)) return err;

  auto info = InstallationInfo(o_.Home);
  if (!info) return info.error();
  if (info->pending_removal) return base::NewError(kMsgUninstallPending);

  // The journal first: its states tell which half swaps of the home's files
  // to finish before anything reads them.
  const std::string journal_path = JournalPath(o_.Home);
  auto found = LoadTransaction(journal_path);
  if (!found) return found.error();
  if (auto err = finishSwaps(found->has_value() ? &**found : nullptr, *info)) return err;
  // Only now: a candidate that finishing needed is in place, not swept.
  sweepLeftovers(ctx_, o_.Home, o_.Env.get());

  // Read after finishSwaps, since a half-finished swap leaves auth.json missing and the snapshot
  // would wrongly say that there is none.
  auto auth = safeio::ReadLimit(HomeFile(o_.Home, "auth.json"), kFileLimit);
  if (!auth) return auth.error();
  auth_ = std::move(*auth);

  if (*found) {
    notify(o_, "Retomando transação interrompida com verificação de integridade.");
    t_ = std::move(**found);
    if (auto err = validateJournal(ctx_, t_, o_)) {
      // Only a divergence gets a second chance: reprepareCredentials may hand back a new
      // transaction that takes the place of the journaled one, for example for a changed key.
      // Other errors end the run.
      if (!base::Is(err, ErrRecovery())) return err;
      auto fresh = reprepareCredentials(ctx_, journal_path, auth_, t_, o_);
      if (!fresh) return fresh.error();
      t_ = std::move(*fresh);
    }
  } else {
    auto fresh = prepare(ctx_, auth_, o_);
    if (!fresh) return fresh.error();
    t_ = std::move(*fresh);
    if (auto err = check(o_)) return err;
    if (auto err = safeio::PrivateDir(StateDir(o_.Home))) return err;
    // The journal has to be on disk before the first backup or target file is written. Without it,
    // a later run could not tell a half-configured home from one edited by the user.
    if (auto err = saveJournal()) return err;
  }
  rep.transaction = t_.id;
  // Moving the transaction out of the optional leaves the optional engaged, so has_value() still
  // tells whether a journal was found, even when a new transaction replaced it.
  rep.recovered = found->has_value();

  if (auto err = rememberInstallation(o_, t_)) return err;
  if (auto err = failpoint(o_, "journal")) return err;

  // Backups of the journaled files, each made once.
  const std::string backup_dir = path::Join(BackupRoot(o_.Home), t_.id);
  // Both the requested key and the one recorded by an earlier install go to backupCopy, because
  // the old config.toml may still contain the earlier one.
  std::vector<std::string> keys = {o_.Settings.APIKey};
  if (auto it = info->environment_managed.find("OPENAI_API_KEY"); it != info->environment_managed.end()) {
    keys.push_back(it->second.value);
  }
  for (auto& f : t_.files) {
    // A backup path in the journal means the copy exists, so a resumed run skips it. The save
    // after each copy makes that hold; a stop between copy and save has the next run call
    // backupCopy again.
    if (!f.backup.empty()) continue;
    if (auto err = check(o_)) return err;
    auto made = backupCopy(backup_dir, f.name, f.before, keys);
    if (!made) return made.error();
    f.backup = *made;
    if (auto err = saveJournal()) return err;
  }
  for (const auto& f : t_.files) rep.backups.push_back(f.backup);

  if (t_.auth_migration) {
    if (auto err = check(o_)) return err;
    auto& a = *t_.auth_migration;
    if (a.protected_backup.empty()) {
      a.protected_backup = authBackupPath(o_.Home, t_.id);
      // A copy left by a run that stopped before recording its path is kept and verified, not
      // overwritten.
      auto existing = journal::LoadState(a.protected_backup);
      if (!existing) return existing.error();
      if (!*existing) {
        ProtectedAuthBackup b{1, o_.Home, t_.id, a.before};
        if (auto err = journal::SaveState(a.protected_backup, ToJson(b))) return err;
      }
      if (auto err = verifyAuthBackup(t_, o_)) return err;
      if (auto err = saveJournal()) return err;
    }
    // Repeated outside the block because a resumed journal that already names its copy skips the
    // check above.
    if (auto err = verifyAuthBackup(t_, o_)) return err;
    rep.backups.push_back(a.protected_backup);
    if (auto err = failpoint(o_, "auth_backup")) return err;
  }
  if (auto err = failpoint(o_, "backup")) return err;

  // The order matters: the catalog, if there is one, comes first and config.toml last, and verify
  // relies on it through front() and back().
  for (auto& f : t_.files) {
    if (auto err = applyFile(f)) return err;
  }
  if (t_.auth_migration) {
    if (auto err = applyAuth(rep)) return err;
  }
  if (auto err = applyVariable("OPENAI_API_KEY", "env_key")) return err;
  if (auto err = applyVariable("OPENAI_BASE_URL", "env_base")) return err;

  if (auto err = verify(rep)) return err;

  // A failed announcement is only a warning; its cause goes to the collector.
  if (fault::Record(ctx_, "engine.broadcast", o_.Env->Broadcast(ctx_))) {
    rep.warnings.emplace_back(kWarnBroadcast);
  } else {
    rep.environment_broadcast = !o_.Sandbox;
  }

  t_.phase = "complete";
  if (auto err = saveJournal()) return err;
  if (auto err = failpoint(o_, "complete")) return err;
  // The receipt is stored before the journal goes. If storing it fails, the journal stays with
  // phase "complete", and the next run replays the finished steps and tries the receipt again.
  if (auto err = SaveTransaction(ReceiptPath(o_.Home, t_.id), t_)) {
    return base::WrapError(std::string(kMsgReceipt) + err.Text(), err);
  }
  return journal::RemoveState(journal_path);
}

namespace {

// The candidate holds one of the two journaled states of the file.
safeio::SwapCheck journaled(const safeio::Snapshot& before, const safeio::Snapshot& after) {
  return [before, after](const safeio::HalfSwap& h) {
    // The exists tests keep an empty candidate from matching a state in which the file was absent.
    return (after.exists && h.bytes == after.bytes) || (before.exists && h.bytes == before.bytes);
  };
}

}  // namespace

base::Error Run::finishSwaps(const Transaction* journal, const Installation& rec) {
  const std::string config_path = HomeFile(o_.Home, "config.toml");
  const std::string auth_path = HomeFile(o_.Home, "auth.json");
  if (!journal) {
    // Outside a transaction only the skill step writes config.toml.
    if (auto err = FinishFileSwap(config_path, [&](const safeio::HalfSwap& h) {
          return OwnConfigEdit(o_.Home, h.old_bytes, h.bytes, rec);
        })) {
      return err;
    }
    return FinishFileSwap(auth_path, nullptr);
  }
  for (const auto& f : journal->files) {
    // Only the files of this home; the validation of the journal follows.
    if (f.path != config_path && f.path != o_.Settings.CatalogPath) continue;
    if (auto err = FinishFileSwap(f.path, journaled(f.before, safeio::Snapshot{true, f.after}))) return err;
  }
  if (journal->auth_migration && journal->auth_migration->path == auth_path) {
    const AuthChange& a = *journal->auth_migration;
    if (auto err = FinishFileSwap(a.path, journaled(a.before, a.after))) return err;
  } else if (auto err = FinishFileSwap(auth_path, nullptr)) {
    return err;
  }
  return {};
}

base::Error Run::applyFile(FileChange& f) {
  if (auto err = check(o_)) return err;
  auto cur = safeio::ReadLimit(f.path, kFileLimit);
  if (!cur) return cur.error();
  // Three cases: a file in its after state is left alone, one in its before state is replaced, and
  // anything else is someone's edit and stops the run with ErrRecovery.
  if (!(cur->exists && cur->bytes == f.after)) {
    if (!safeio::Same(*cur, f.before)) return ErrRecovery();
    if (auto err = safeio::WriteAtomicCompareLimit(f.path, *cur, f.after, kFileLimit)) return err;
  }
  // The name of the file doubles as phase and fault point, "catalog" or "config".
  t_.phase = f.name;
  if (auto err = saveJournal()) return err;
  return failpoint(o_, f.name);
}

base::Error Run::applyAuth(Report& rep) {
  const AuthChange& a = *t_.auth_migration;
  if (auto err = check(o_)) return err;
  if (auto err = verifyAuthBackup(t_, o_)) return err;
  if (auto err = failpoint(o_, "before_auth")) return err;
  auto cur = safeio::ReadLimit(a.path, kFileLimit);
  if (!cur) return cur.error();
  if (!safeio::Same(*cur, a.after)) {
    if (!safeio::Same(*cur, a.before)) return ErrRecovery();
    // The after state may be an absent file; then auth.json is removed instead of written.
    base::Error err = a.after.exists ? safeio::WriteAtomicCompareLimit(a.path, *cur, a.after.bytes, kFileLimit)
                                     : safeio::RemoveOwned(a.path, *cur);
    if (err) return err;
  }
  auto again = safeio::ReadLimit(a.path, kFileLimit);
  if (!again || !safeio::Same(*again, a.after)) return ErrRecovery();
  // Also set when a resumed run finds the migration already done, so the report describes the
  // transaction and not just this run.
  rep.auth_migrated = true;
  if (auto err = failpoint(o_, "auth_write")) return err;
  t_.phase = "auth";
  if (auto err = saveJournal()) return err;
  return failpoint(o_, "auth");
}

base::Error Run::applyVariable(const std::string& name, std::string_view point) {
  if (auto err = check(o_)) return err;
  auto vals = o_.Env->Read(ctx_);
  if (!vals) return vals.error();
  // A name missing from a map keeps the default value, which stands for an absent variable. A
  // variable with no before value is thus written only while it is still absent or already
  // correct.
  environment::Value cur, before, after;
  if (auto it = vals->find(name); it != vals->end()) cur = it->second;
  if (auto it = t_.environment_before.find(name); it != t_.environment_before.end()) before = it->second;
  if (auto it = t_.environment_after.find(name); it != t_.environment_after.end()) after = it->second;
  if (cur != after) {
    if (cur != before) return ErrRecovery();
    if (auto err = o_.Env->Set(ctx_, name, cur, after)) return err;
  }
  t_.phase = name;
  if (auto err = saveJournal()) return err;
  return failpoint(o_, point);
}

base::Error Run::verify(Report& rep) {
  const FileChange& cfg = t_.files.back();
  auto config = safeio::ReadLimit(cfg.path, kFileLimit);
  if (!config || !config->exists || config->bytes != cfg.after) return ErrRecovery();
  if (auto err = config::Validate(config->bytes, o_.Settings)) return err;

  if (o_.Settings.CatalogURL.empty()) {
    const FileChange& cat = t_.files.front();
    auto file = safeio::ReadLimit(cat.path, kFileLimit);
    // The existence test comes first, and ValidateForSettings counts as true when it returns an
    // error, so a true condition means the catalog was refused.
    if (!file || !file->exists || catalog::ValidateForSettings(file->bytes, o_.Settings) || file->bytes != cat.after) {
      return base::NewError(kMsgCatalogVerify);
    }
    rep.catalog_sha256 = safeio::Hash(file->bytes);
  }

  auto env = o_.Env->Read(ctx_);
  if (!env || *env != t_.environment_after) {
    return base::NewError(kMsgEnvVerify);
  }

  auto auth = safeio::ReadLimit(HomeFile(o_.Home, "auth.json"), kFileLimit);
  const safeio::Snapshot& want = t_.auth_migration ? t_.auth_migration->after : auth_;
  if (!auth || !safeio::Same(*auth, want)) {
    return base::NewError(kMsgAuthChanged);
  }

  // Compared with the state before the transaction: a home that was already configured reports no
  // change, while a resumed run reports the change made by the stopped one.
  rep.config_changed = !(cfg.before.exists && cfg.before.bytes == config->bytes);
  rep.config_sha256 = safeio::Hash(config->bytes);
  rep.environment_verified = true;
  rep.auth_untouched = !rep.auth_migrated;
  return {};
}

}  // namespace

ApplyResult Apply(const base::Context& ctx, const Options& opts) {
  ApplyResult res;
  Run run(ctx, opts);
  res.error = run.Go(res.report);
  // The refusal stays as it is; the way out is the removal.
  if (base::Is(res.error, ErrRecovery()) || damagedState(res.error)) {
    res.report.warnings.emplace_back(kWarnUninstallClears);
  }
  return res;
}

void WriteJson(base::JsonWriter& w, const Report& r) {
  w.BeginObject().Key("schema_version").Int(r.schema_version);
  w.Member("transaction", r.transaction).Member("recovered", r.recovered).Member("config_changed", r.config_changed);
  w.Member("config_sha256", r.config_sha256).Member("catalog_sha256", r.catalog_sha256);
  w.Key("backups").BeginArray();
  for (const auto& b : r.backups) w.String(b);
  w.EndArray();
  w.Member("environment_verified", r.environment_verified).Member("environment_broadcast", r.environment_broadcast);
  w.Member("auth_untouched", r.auth_untouched).Member("auth_migrated", r.auth_migrated);
  // Warnings are left out when empty, while backups is written as an empty array.
  if (!r.warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const auto& x : r.warnings) w.String(x);
    w.EndArray();
  }
  w.EndObject();
}

std::string ToJson(const Report& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

}  // namespace vq::engine
