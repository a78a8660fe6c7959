/*
 * Keeps the record of an installation: turns it into JSON and back, saves it, and rebuilds it when
 * none is stored. InstallationInfo is the way in for readers, and rememberInstallation passes
 * through it before it updates and saves the record after a transaction. The stored record comes
 * first, then the completed receipts, then config.toml. RemovalCandidate and OwnConfigEdit use the
 * record to work out or recognise edits of config.toml.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "buildsettings.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/fault/fault.hpp"
#include "internal/vault/vault.hpp"

namespace vq::engine {

namespace {

// Stands for "no time" in the JSON; writeTime and readTime must agree on it.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

void writeTime(base::JsonWriter& w, std::string_view key, const std::optional<base::SystemTime>& t) {
  w.Member(key, t ? base::Rfc3339Nano(*t) : std::string(kZeroTime));
}

// False means malformed. A missing key, a null and the zero time all succeed and leave `out`
// empty.
bool readTime(const base::JsonValue* v, std::optional<base::SystemTime>& out) {
  out.reset();
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  if (v->string == kZeroTime) return true;
  auto t = base::ParseRfc3339(v->string);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Installation& r) {
  w.BeginObject().Member("active", r.active);
  writeTime(w, "installed_at", r.installed_at);
  writeTime(w, "updated_at", r.updated_at);
  writeTime(w, "removed_at", r.removed_at);
  w.Member("pending_removal", r.pending_removal);
  w.Key("environment_before");
  WriteValuesJson(w, r.environment_before);
  w.Key("environment_managed");
  WriteValuesJson(w, r.environment_managed);
  w.MemberOmitEmpty("owns_ferretkit", r.owns_ferretkit);
  w.MemberOmitEmpty("ferretkit_intent", r.ferretkit_intent);
  w.MemberOmitEmpty("workspace_network_before", r.workspace_network_before);
  w.MemberOmitEmpty("auth_transaction", r.auth_transaction);
  for (auto [key, snap] : {std::pair{"config_before", &r.config_before}, {"config_written", &r.config_written}}) {
    if (!*snap) continue;
    w.Key(key);
    safeio::WriteJson(w, **snap);
  }
  w.MemberOmitEmpty("history_pending", r.history_pending);
  w.EndObject();
}

std::string ToJson(const Installation& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

// Whatever is wrong with the text, the caller gets the same invalid-state error and no partly
// filled record.
base::Result<Installation> InstallationFromJson(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc || !doc->IsObject()) return base::Fail(journal::ErrInvalidState());
  Installation r;
  // A missing or null flag keeps its default, so a record without that key still loads; a value of
  // another type fails.
  auto boolean = [&](std::string_view k, bool& out) {
    auto v = doc->Find(k);
    if (!v || v->IsNull()) return true;
    if (!v->IsBool()) return false;
    out = v->boolean;
    return true;
  };
  // The chain stops at the first bad field, and `ok` then keeps the later blocks from reading
  // further.
  bool ok = boolean("active", r.active) && boolean("pending_removal", r.pending_removal) &&
            boolean("owns_ferretkit", r.owns_ferretkit) && boolean("ferretkit_intent", r.ferretkit_intent) && readTime(doc->Find("installed_at"), r.installed_at) &&
            readTime(doc->Find("updated_at"), r.updated_at) && readTime(doc->Find("removed_at"), r.removed_at) &&
            ReadValuesJson(doc->Find("environment_before"), r.environment_before) &&
            ReadValuesJson(doc->Find("environment_managed"), r.environment_managed);
  if (auto v = doc->Find("workspace_network_before"); ok && v && !v->IsNull()) {
    if (!v->IsString()) ok = false;
    else r.workspace_network_before = v->string;
  }
  ok = ok && boolean("history_pending", r.history_pending);
  if (auto v = doc->Find("auth_transaction"); ok && v && !v->IsNull()) {
    if (!v->IsString()) ok = false;
    else r.auth_transaction = v->string;
  }
  // An absent snapshot is fine, but one that is there and does not decode makes the whole record
  // invalid.
  for (auto [key, snap] : {std::pair{"config_before", &r.config_before}, {"config_written", &r.config_written}}) {
    auto v = doc->Find(key);
    if (!ok || !v || v->IsNull()) continue;
    *snap = safeio::SnapshotFromJson(*v);
    if (!*snap) ok = false;
  }
  if (!ok) return base::Fail(journal::ErrInvalidState());
  return r;
}

std::string Installation::Age(base::SystemTime now) const {
  if (!installed_at) return "Configuracao anterior encontrada (data indisponivel).";
  auto d = now - *installed_at;
  // An installation time in the future means the clock was changed, so no age is given.
  if (d < decltype(d)::zero()) return "Configuracao anterior encontrada (relogio divergente).";
  using namespace std::chrono;
  if (d < minutes(1)) return "Configurado ha menos de 1 minuto.";
  if (d < hours(1)) return "Configurado ha " + std::to_string(duration_cast<minutes>(d).count()) + " minuto(s).";
  // The casts cut off the remainder: 90 minutes gives 1 hour, and 47 hours gives 47 / 24 = 1 day.
  auto h = duration_cast<hours>(d).count();
  if (d < hours(24)) return "Configurado ha " + std::to_string(h) + " hora(s).";
  return "Configurado ha " + std::to_string(h / 24) + " dia(s).";
}

base::Error SaveInstallation(std::string_view home, const Installation& rec) {
  return journal::SaveState(InstallationPath(home), ToJson(rec));
}

base::Error FinishInstallationSwap(std::string_view home) {
  // The callback decides whether the content at hand is a record before the swap is finished with
  // it.
  auto done = vault::Vault(InstallationPath(home)).FinishSwap([](const base::JsonValue& v) -> base::Error {
    // A record names its flags; a journal beside it does not.
    const base::JsonValue* active = v.Find("active");
    const base::JsonValue* pending = v.Find("pending_removal");
    // InstallationFromJson accepts an object without these flags, so parsing alone would not tell
    // a record from other JSON.
    if (!active || !active->IsBool() || !pending || !pending->IsBool()) return base::NewError("not a record");
    auto rec = InstallationFromJson(v.raw);
    return rec ? base::Error() : rec.error();
  });
  return done ? base::Error() : done.error();
}

base::Result<std::string> RemovalCandidate(const base::Context& ctx, std::string_view home, std::string_view config,
                                           const Installation& rec) {
  // Works on text only and writes nothing. A failure here ends the removal edit, unlike a failed
  // network restore below.
  auto removed = config::RemoveProxy(config, kProductProvider, base::path::native::Join(home, kCatalogFile));
  if (!removed) return removed;
  std::string candidate = std::move(*removed);
  if (!rec.workspace_network_before.empty()) {
    // Without the network state put back the removal still goes on; the
    // collector keeps why network access stayed on.
    auto restored = config::RestoreWorkspaceNetwork(candidate, rec.workspace_network_before);
    if (restored) {
      candidate = std::move(*restored);
    } else {
      (void)fault::Record(ctx, "engine.network-restore", restored.error());
    }
  }
  return candidate;
}

// True only when `after` equals, byte for byte, what one of our two edits makes of `before`:
// turning workspace network on, or the removal.
bool OwnConfigEdit(std::string_view home, const std::string& before, const std::string& after,
                   const Installation& rec) {
  if (auto edit = config::EnableWorkspaceNetwork(before); edit && edit->bytes == after) return true;
  // Only a comparison: a restore that fails here is no failure of this run.
  auto removal = RemovalTarget(base::Context::Background(), home, safeio::Snapshot{true, before}, rec, nullptr);
  // A target without a file never matches, not even an empty `after`.
  return removal && removal->exists && removal->bytes == after;
}

base::Result<Installation> InstallationInfo(std::string_view home) {
  // Must come before the load, so that an interrupted replacement of the record is settled before
  // it is read.
  if (auto err = FinishInstallationSwap(home)) return base::Fail(err);
  auto stored = journal::LoadState(InstallationPath(home));
  if (!stored) return base::Fail(stored.error());
  // A stored record wins even when it is inactive or does not parse; the receipts are not used to
  // replace it.
  if (*stored) return InstallationFromJson(**stored);

  Installation rec;
  // Receipts, in the order of their ids (the id layout sorts by time).
  std::vector<std::string> receipts;
  std::error_code ec;
  const std::filesystem::path dir = FsPath(StateDir(home));
  if (std::filesystem::is_directory(dir, ec)) {
    // Stepped with error codes: a listing error must not throw.
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string name = FsString(it->path().filename());
      // The prefix has 8 characters and the suffix 6, so more than 14 means the id between them is
      // not empty.
      if (name.size() > 14 && name.starts_with("receipt-") && name.ends_with(".dpapi")) receipts.push_back(name);
    }
    // An error ends the loop just as the last entry does; without this check a partial list would
    // pass for the full one.
    if (ec) return base::Fail(base::WrapError(std::string(kMsgRead) + ec.message(), base::NewError(ec.message())));
  }
  // Directory order is unspecified, and the loop below relies on oldest first.
  std::sort(receipts.begin(), receipts.end());
  for (const auto& name : receipts) {
    auto t = LoadTransaction(base::path::native::Join(StateDir(home), name));
    // A receipt that no longer opens (a lost DPAPI key) only loses history.
    if (!t && damagedState(t.error())) continue;
    if (!t) return base::Fail(t.error());
    if (!*t) continue;
    const Transaction& r = **t;
    auto when = journal::ParseID(r.id);
    // Receipts of another home or provider, of an unfinished transaction, or with an id that gives
    // no time say nothing about this installation.
    if (r.home != home || r.settings.Provider != kProductProvider || r.phase != "complete" || !when) continue;
    // The oldest accepted receipt sets the start, and each later one only moves the end. With
    // receipts A, B and C, installed_at and environment_before come from A, updated_at and
    // environment_managed from C.
    if (!rec.active) {
      rec.active = true;
      rec.installed_at = *when;
      rec.environment_before = r.environment_before;
    }
    rec.updated_at = *when;
    rec.environment_managed = r.environment_after;
  }
  // With no usable receipt, a key configured in config.toml still shows an installation. Its times
  // and environment_before stay empty, so Age reports the date as unavailable.
  if (!rec.active) {
    auto config = safeio::ReadLimit(HomeFile(home, "config.toml"), kFileLimit);
    if (!config) return base::Fail(config.error());
    auto key = config::ProxyKey(config->bytes, kProductProvider);
    if (!key) return base::Fail(key.error());
    rec.active = key->configured;
    if (rec.active) {
      rec.environment_managed = {{"OPENAI_API_KEY", ManagedValue(key->key)},
                                 {"OPENAI_BASE_URL", ManagedValue(build::kGatewayBaseURL)}};
    }
  }
  return rec;
}

// Nothing is saved until the last line, so an early return leaves the stored record as it was.
base::Error rememberInstallation(const Options& o, const Transaction& t) {
  auto info = InstallationInfo(o.Home);
  if (!info) return info.error();
  Installation rec = std::move(*info);
  if (rec.pending_removal) return base::NewError(kMsgUninstallPending);
  const auto now = base::Now();
  // Taken before rec.active is set below, because rememberUserFiles still needs to know whether
  // this was a first install.
  const bool first = !rec.active;
  if (!rec.active) {
    // A skill whose removal did not finish stays owned into the new install.
    Installation fresh;
    fresh.owns_ferretkit = rec.owns_ferretkit;
    fresh.ferretkit_intent = rec.ferretkit_intent;
    // Starting from a fresh record drops the times, environment and snapshots of an earlier,
    // removed installation.
    rec = std::move(fresh);
    rec.active = true;
    rec.installed_at = now;
    rec.environment_before = t.environment_before;
  }
  // Fills the gap in an active record that has no earlier environment, such as one rebuilt from
  // config.toml; a value already there is kept, since a repair would otherwise record our own
  // variables as the user's.
  if (rec.environment_before.empty()) rec.environment_before = t.environment_before;
  rec.updated_at = now;
  rec.environment_managed = t.environment_after;
  rememberUserFiles(rec, t, first);
  return SaveInstallation(o.Home, rec);
}

}  // namespace vq::engine
