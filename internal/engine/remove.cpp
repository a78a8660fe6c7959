// The removal of the proxy configuration: config.toml without the provider,
// conversations moved back by the caller's hook, the user's variables put back
// unless the user changed them, the built-in catalog file and an owned skill
// deleted.
#include <filesystem>
#include <system_error>

#include "buildsettings.hpp"
#include "internal/base/path.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/fault/fault.hpp"
#include "internal/ferretkit/ferretkit.hpp"
#include "internal/journal/journal.hpp"

namespace vq::engine {

namespace {

environment::Value lookup(const environment::Values& vals, const std::string& name) {
  auto it = vals.find(name);
  return it == vals.end() ? environment::Value{} : it->second;
}

struct Plan {
  environment::Values planned;
  std::vector<std::string> preserved;
};

// Per variable: the recorded before value, unless the program's own values
// stood there; kept as found when the user changed it since.
Plan restorePlan(const Installation& rec, const environment::Values& managed_vals, const environment::Values& current,
                 std::string_view proxy_key) {
  Plan plan;
  environment::Value before_key = lookup(rec.environment_before, "OPENAI_API_KEY");
  environment::Value before_base = lookup(rec.environment_before, "OPENAI_BASE_URL");
  environment::Value target_key = before_key, target_base = before_base;
  if (before_base.present && before_base.value == build::kGatewayBaseURL) {
    target_key = {};
    target_base = {};
  }
  const environment::Value managed_key = lookup(managed_vals, "OPENAI_API_KEY");
  if (before_key.present && (before_key.value == managed_key.value || before_key.value == proxy_key)) target_key = {};

  for (const std::string name : {"OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
    environment::Value target = name == "OPENAI_API_KEY" ? target_key : target_base;
    environment::Value mine = lookup(managed_vals, name);
    if (name == "OPENAI_API_KEY" && mine.value.empty()) mine = {};
    environment::Value cur = lookup(current, name);
    if (cur == mine || cur == target) {
      plan.planned[name] = target;
    } else {
      plan.planned[name] = cur;
      plan.preserved.push_back(name);
    }
  }
  return plan;
}

// Whether Apply can still finish the journal of the home (with its own
// request): false when it does not open or no longer fits the files.
base::Result<bool> journalFinishable(const base::Context& ctx, const Options& o) {
  auto found = LoadTransaction(JournalPath(o.Home));
  if (!found) {
    if (damagedState(found.error())) return false;
    return base::Fail(found.error());
  }
  if (!*found) return false;
  const Transaction& t = **found;
  if (t.home != o.Home) return false;
  if (t.settings.CatalogURL.empty() && t.settings.CatalogPath != base::path::native::Join(o.Home, kCatalogFile)) {
    return false;
  }
  Options own = o;
  own.Settings = t.settings;
  own.MigrateAPIKey = t.migrate_api_key;
  // Tolerant as a run with new credentials is: a fresh ChatGPT login still
  // lets Apply supersede the journal.
  base::Error err = validateJournalState(ctx, true, t, own);
  if (!err) return true;
  if (base::Is(err, ErrRecovery())) return false;
  return base::Fail(err);
}

// Removes an owned skill (or one a stopped run meant to own); true when the
// record changed. Ownership ends only once the folder is gone or holds
// something of the user's: a refused gate or a stopped removal keeps it for
// the next removal.
bool settleSkill(const base::Context& ctx, const Options& o, Installation& rec) {
  if (!rec.owns_ferretkit && !rec.ferretkit_intent) return false;
  if (auto refused = check(o)) {
    (void)fault::Record(ctx, "ferretkit.remove", refused);
    return false;
  }
  if (ferretkit::RemoveOwned(ctx, o.Home) == ferretkit::Removal::kStopped) return false;
  rec.owns_ferretkit = false;
  rec.ferretkit_intent = false;
  return true;
}

// The login as it was before the install, from the protected copy, where
// auth.json still holds what the install left; `expected` becomes the state
// the verification compares with. A file changed since is left and named.
base::Error restoreAuth(const base::Context& ctx, const Options& o, const Installation& rec,
                        const std::vector<std::string>& keys, const safeio::Snapshot& found,
                        safeio::Snapshot& expected, RemovalReport& rep) {
  if (rec.auth_transaction.empty()) return {};
  auto recorded = recordedAuth(o.Home, rec.auth_transaction);
  if (!recorded) {
    (void)fault::Record(ctx, "engine.auth-restore", recorded.error());
    rep.not_restored.emplace_back("auth.json:unavailable");
    return {};
  }
  // Put back already by a removal that stopped later on.
  if (safeio::Same(found, recorded->before)) {
    rep.auth_restored = true;
    return {};
  }
  if (!safeio::Same(found, recorded->written)) {
    rep.not_restored.emplace_back("auth.json");
    return {};
  }
  // As for the variables: the proxy's own key is never given back as a login.
  if (storesKey(recorded->before, keys)) {
    rep.not_restored.emplace_back("auth.json:managed-key");
    return {};
  }
  // No removal backup: the receipt keeps what the install left, protected.
  if (auto err = check(o)) return err;
  const std::string path = HomeFile(o.Home, "auth.json");
  base::Error err = recorded->before.exists ? safeio::WriteAtomicCompareLimit(path, found, recorded->before.bytes, kFileLimit)
                                            : safeio::RemoveOwned(path, found);
  if (err) return err;
  expected = recorded->before;
  rep.auth_restored = true;
  return {};
}

// The caller's move back of the conversations. Conversations it could not
// move never hold the removal up: their way back stays recorded for the next
// removal or install. Only a run that is ending stops here.
base::Error restoreHistory(const base::Context& ctx, const Options& o, Installation& rec, RemovalReport& rep) {
  if (!o.RestoreHistory) return {};
  base::Error err = o.RestoreHistory();
  if (err && ctx.Done()) return err;
  if (err) (void)fault::Record(ctx, "engine.history-restore", err);
  rec.history_pending = static_cast<bool>(err);
  rep.history_pending = rec.history_pending;
  return {};
}

base::Error removeRun(const base::Context& ctx, const Options& in, RemovalReport& rep) {
  namespace path = base::path::native;
  if (!path::IsAbs(in.Home) || !in.Env) return base::NewError(kMsgInputBare);
  Options o = in;
  o.Home = CleanHome(in.Home);
  if (auto err = check(o)) return err;

  // A journal whose swap stopped half-way is still a journal.
  if (auto err = FinishTransactionSwap(JournalPath(o.Home))) return err;
  auto journal = safeio::ReadLimit(JournalPath(o.Home), kFileLimit);
  if (!journal) return journal.error();
  if (journal->exists) {
    // One that Apply can finish is left to it; one that no run can finish is
    // kept aside, and the removal goes by the files as they are.
    auto finishable = journalFinishable(ctx, o);
    if (!finishable) return finishable.error();
    if (*finishable) return base::NewError(kMsgInstallPending);
    if (auto err = check(o)) return err;
    auto aside = setAside(JournalPath(o.Home), "transaction");
    if (!aside) return aside.error();
    rep.warnings.push_back(std::string(kWarnJournalSetAside) + *aside);
  }

  // Without a journal the only write of auth.json is the removal's own put
  // back of the prior login; any other half swap of it is only reported.
  if (auto err = FinishFileSwap(HomeFile(o.Home, "auth.json"), [&](const safeio::HalfSwap& h) {
        auto rec = InstallationInfo(o.Home);
        if (!rec || rec->auth_transaction.empty()) return false;
        auto recorded = recordedAuth(o.Home, rec->auth_transaction);
        return recorded && recorded->before.exists && h.bytes == recorded->before.bytes &&
               recorded->written.exists && h.old_bytes == recorded->written.bytes;
      })) {
    return err;
  }
  auto auth = safeio::ReadLimit(HomeFile(o.Home, "auth.json"), kFileLimit);
  if (!auth) return auth.error();
  // A record that does not open goes aside the same way; the values are then
  // derived as for a home without a record.
  if (auto err = FinishInstallationSwap(o.Home)) return err;
  if (auto stored = journal::LoadRecord<Installation>(InstallationPath(o.Home), &InstallationFromJson); !stored) {
    if (!damagedState(stored.error())) return stored.error();
    if (auto err = check(o)) return err;
    auto aside = setAside(InstallationPath(o.Home), "installation");
    if (!aside) return aside.error();
    rep.warnings.push_back(std::string(kWarnRecordSetAside) + *aside);
  }
  auto info = InstallationInfo(o.Home);
  if (!info) return info.error();
  Installation rec = std::move(*info);

  const std::string config_path = HomeFile(o.Home, "config.toml");
  if (auto err = FinishFileSwap(config_path, [&](const safeio::HalfSwap& h) {
        return OwnConfigEdit(o.Home, h.old_bytes, h.bytes, rec);
      })) {
    return err;
  }
  sweepLeftovers(ctx, o.Home, o.Env.get());
  auto config = safeio::ReadLimit(config_path, kFileLimit);
  if (!config) return config.error();
  auto key = config::ProxyKey(config->bytes, kProductProvider);
  if (!key) return key.error();

  if (!rec.active && !rec.pending_removal && !key->configured) {
    // A skill whose removal stopped after the rest was done is finished now,
    // and so are conversations that still wait for their move back.
    bool changed = settleSkill(ctx, o, rec);
    if (rec.history_pending) {
      if (auto err = restoreHistory(ctx, o, rec, rep)) return err;
      changed = changed || !rec.history_pending;
    }
    if (changed) {
      if (auto err = SaveInstallation(o.Home, rec)) return err;
    }
    rep.complete = true;
    rep.auth_unchanged = true;
    return {};
  }
  environment::Values managed_vals = rec.environment_managed;
  if (managed_vals.empty()) {
    managed_vals = {{"OPENAI_API_KEY", ManagedValue(key->key)}, {"OPENAI_BASE_URL", ManagedValue(build::kGatewayBaseURL)}};
    // Kept in the record: once config.toml lost the provider, a resumed removal
    // could no longer derive the key it has to take out.
    rec.environment_managed = managed_vals;
  }

  const std::string catalog_path = path::Join(o.Home, kCatalogFile);
  auto removed = RemovalTarget(ctx, o.Home, *config, rec, &rep);
  if (!removed) return removed.error();
  const safeio::Snapshot target = std::move(*removed);

  auto current = o.Env->Read(ctx);
  if (!current) return current.error();
  Plan plan = restorePlan(rec, managed_vals, *current, key->key);
  rep.preserved_environment = plan.preserved;

  rec.active = true;
  rec.pending_removal = true;
  if (auto err = SaveInstallation(o.Home, rec)) return err;

  const std::string backup_dir = path::Join(BackupRoot(o.Home), "uninstall-" + base::FileStamp(base::Now()));
  // A config.toml that went missing is never made up: the verification
  // reports it.
  if (!safeio::Same(*config, target) && config->exists) {
    if (auto err = check(o)) return err;
    auto made = backupCopy(backup_dir, "config", *config, {lookup(managed_vals, "OPENAI_API_KEY").value});
    if (!made) return made.error();
    rep.backups.push_back(*made);
    // A config.toml the user did not have before the install goes again.
    base::Error err = target.exists ? safeio::WriteAtomicCompareLimit(config_path, *config, target.bytes, kFileLimit)
                                    : safeio::RemoveOwned(config_path, *config);
    if (err) return err;
    rep.config_changed = true;
  }

  if (auto err = restoreHistory(ctx, o, rec, rep)) return err;

  for (const std::string name : {"OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
    environment::Value was = lookup(*current, name);
    environment::Value want = plan.planned[name];
    if (was == want) continue;
    if (auto err = check(o)) return err;
    if (auto err = o.Env->Set(ctx, name, was, want)) return err;
  }
  // As in Apply, an announcement Windows did not confirm is a warning: failing
  // here would leave the removal pending for good when it never confirms.
  if (fault::Record(ctx, "engine.broadcast", o.Env->Broadcast(ctx))) rep.warnings.emplace_back(kWarnBroadcast);

  auto cat = safeio::ReadLimit(catalog_path, kFileLimit);
  if (!cat) return cat.error();
  if (cat->exists && cat->bytes == catalog::Bytes()) {
    if (auto err = check(o)) return err;
    auto made = safeio::Backup(backup_dir, "catalog", *cat);
    if (!made) return made.error();
    rep.backups.push_back(*made);
    if (auto err = safeio::RemoveOwned(catalog_path, *cat)) return err;
  }

  safeio::Snapshot auth_expected = *auth;
  if (auto err = restoreAuth(ctx, o, rec, {lookup(managed_vals, "OPENAI_API_KEY").value, key->key}, *auth,
                             auth_expected, rep)) {
    return err;
  }

  auto auth_now = safeio::ReadLimit(HomeFile(o.Home, "auth.json"), kFileLimit);
  if (!auth_now || !safeio::Same(*auth_now, auth_expected)) return base::NewError(kMsgAuthChangedBare);
  // The record says the home was configured, so config.toml existed: a
  // missing one (no half swap was left to finish) is a changed file, not a
  // removal that is done, unless the user had none before the install.
  auto config_now = safeio::ReadLimit(config_path, kFileLimit);
  if (!config_now || !safeio::Same(*config_now, target)) return base::NewError(kMsgUninstallVerify);
  auto env_now = o.Env->Read(ctx);
  if (!env_now) return env_now.error();
  for (const std::string name : {"OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
    if (lookup(*env_now, name) != plan.planned[name]) return base::NewError(kMsgEnvVerifyBare);
  }

  // A skill that stays owned is finished by a later removal.
  (void)settleSkill(ctx, o, rec);
  rec.workspace_network_before.clear();
  rec.active = false;
  rec.pending_removal = false;
  rec.removed_at = base::Now();
  if (auto err = SaveInstallation(o.Home, rec)) return err;
  rep.complete = true;
  rep.auth_unchanged = true;
  return {};
}

}  // namespace

RemoveResult Remove(const base::Context& ctx, const Options& opts) {
  RemoveResult res;
  res.error = removeRun(ctx, opts, res.report);
  return res;
}

base::Result<bool> HasStoredConversations(std::string_view home) {
  namespace fs = std::filesystem;
  bool found = false;
  for (const char* folder : {"sessions", "archived_sessions"}) {
    const std::string dir = base::path::native::Join(home, folder);
    if (auto err = safeio::CheckPath(dir)) return base::Fail(err);
    std::error_code ec;
    const fs::path root = FsPath(dir);
    auto st = fs::symlink_status(root, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_symlink(st)) return base::Fail(base::NewError(kMsgPath));
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return base::Fail(base::WrapError(std::string(kMsgRead) + ec.message(), base::NewError(ec.message())));
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return base::Fail(base::WrapError(std::string(kMsgRead) + ec.message(), base::NewError(ec.message())));
      auto est = it->symlink_status(ec);
      if (ec) continue;
      if (fs::is_symlink(est) || IsReparsePoint(FsString(it->path()))) return base::Fail(base::NewError(kMsgPath));
      if (fs::is_directory(est)) continue;
      std::string name = FsString(it->path().filename());
      if (name.ends_with(".jsonl") || name.ends_with(".jsonl.zst")) {
        found = true;
        break;
      }
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::WrapError(std::string(kMsgRead) + ec.message(), base::NewError(ec.message())));
    }
  }
  return found;
}

void WriteJson(base::JsonWriter& w, const RemovalReport& r) {
  w.BeginObject().Member("complete", r.complete).Member("config_changed", r.config_changed);
  w.Member("auth_unchanged", r.auth_unchanged);
  w.Key("backups");
  if (r.backups.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& b : r.backups) w.String(b);
    w.EndArray();
  }
  if (!r.preserved_environment.empty()) {
    w.Key("preserved_environment").BeginArray();
    for (const auto& n : r.preserved_environment) w.String(n);
    w.EndArray();
  }
  if (!r.warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const auto& x : r.warnings) w.String(x);
    w.EndArray();
  }
  w.MemberOmitEmpty("auth_restored", r.auth_restored);
  for (auto [key, list] : {std::pair{"restored", &r.restored}, {"not_restored", &r.not_restored}}) {
    if (list->empty()) continue;
    w.Key(key).BeginArray();
    for (const auto& x : *list) w.String(x);
    w.EndArray();
  }
  w.MemberOmitEmpty("history_pending", r.history_pending);
  w.EndObject();
}

std::string ToJson(const RemovalReport& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

}  // namespace vq::engine
