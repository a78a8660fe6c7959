// What the removal gives back of the user's own files: the auth.json that the
// install migrated, from its protected copy, and the config.toml the install
// rewrote, each only where the file still holds what the install wrote.
#include "internal/base/path.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/fault/fault.hpp"

namespace vq::engine {

void rememberUserFiles(Installation& rec, const Transaction& t, bool first) {
  for (const FileChange& f : t.files) {
    if (f.name != "config") continue;
    // An installation recorded by an earlier version has no prior state: the
    // state its first transaction found is gone, so none is guessed.
    if (first) rec.config_before = f.before;
    rec.config_written = safeio::Snapshot{true, f.after};
  }
  if (t.auth_migration) rec.auth_transaction = t.id;
}

base::Result<RecordedAuth> recordedAuth(std::string_view home, std::string_view transaction) {
  auto receipt = LoadTransaction(ReceiptPath(home, transaction));
  if (!receipt) return base::Fail(receipt.error());
  if (!*receipt || !(*receipt)->auth_migration || (*receipt)->id != transaction || (*receipt)->home != home) {
    return base::Fail(journal::ErrInvalidState());
  }
  const AuthChange& a = *(*receipt)->auth_migration;
  auto raw = journal::LoadState(authBackupPath(home, transaction));
  if (!raw) return base::Fail(raw.error());
  if (!*raw) return base::Fail(journal::ErrInvalidState());
  auto b = ProtectedAuthBackupFromJson(**raw);
  if (!b) return base::Fail(b.error());
  if (b->home != home || b->transaction != transaction || !safeio::Same(b->before, a.before)) {
    return base::Fail(journal::ErrInvalidState());
  }
  return RecordedAuth{a.after, b->before};
}

bool storesKey(const safeio::Snapshot& auth, const std::vector<std::string>& keys) {
  if (!auth.exists) return false;
  auto doc = base::ParseJson(auth.bytes);
  if (!doc || !doc->IsObject()) return false;
  const base::JsonValue* key = doc->Find("OPENAI_API_KEY");
  if (!key || !key->IsString()) return false;
  for (const auto& k : keys) {
    if (!k.empty() && k == key->string) return true;
  }
  return false;
}

namespace {

// config.toml exactly as the install (and its skill step) left it.
bool installLeft(const std::string& current, const std::string& written) {
  if (current == written) return true;
  auto edit = config::EnableWorkspaceNetwork(written);
  return edit && !edit->state.empty() && edit->bytes == current;
}

}  // namespace

base::Result<safeio::Snapshot> RemovalTarget(const base::Context& ctx, std::string_view home,
                                             const safeio::Snapshot& config, const Installation& rec,
                                             RemovalReport* rep) {
  const bool recorded = rec.config_before && rec.config_written;
  if (recorded && config.exists && installLeft(config.bytes, rec.config_written->bytes)) {
    if (rep) rep->restored.emplace_back("config.toml");
    return *rec.config_before;
  }
  // A removal that deleted a config.toml the user never had is done.
  if (recorded && !config.exists && !rec.config_before->exists) return config;
  auto removed = RemovalCandidate(ctx, home, config.bytes, rec);
  if (!removed) return base::Fail(removed.error());
  safeio::Snapshot target{true, std::move(*removed)};
  if (!recorded || !rec.config_before->exists) return target;
  const std::string& before = rec.config_before->bytes;
  const std::string& written = rec.config_written->bytes;
  auto keys = config::ChangedRootSettings(before, written);
  if (!keys) {
    (void)fault::Record(ctx, "engine.settings-restore", keys.error());
    return target;
  }
  for (const std::string& key : *keys) {
    auto still = config::SameRootSetting(config.bytes, written, key);
    auto back = config::SameRootSetting(config.bytes, before, key);
    if (still && *still) {
      auto put = config::CopyRootSetting(target.bytes, before, key);
      if (put) {
        target.bytes = std::move(*put);
        if (rep) rep->restored.push_back("config.toml:" + key);
        continue;
      }
      (void)fault::Record(ctx, "engine.settings-restore", put.error());
    }
    // Changed by the user since (or not put back): named, never overwritten.
    if (rep && !(back && *back)) rep->not_restored.push_back("config.toml:" + key);
  }
  return target;
}

}  // namespace vq::engine
