#include "internal/engine/journal.hpp"

#include <charconv>

#include "internal/authmigration/authmigration.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/config/config.hpp"
#include "internal/vault/vault.hpp"

namespace vq::engine {

namespace path = base::path::native;

const base::Error& ErrRecovery() {
  static const base::Error e = base::NewError(
      "E_RECOVERY: uma transação anterior diverge dos arquivos atuais; nenhum dado externo será sobrescrito");
  return e;
}

const std::vector<std::string>& FaultPoints() {
  static const std::vector<std::string> points = {"journal", "auth_backup", "backup",   "catalog",
                                                  "config",  "before_auth", "auth_write", "auth",
                                                  "env_key", "env_base",    "complete"};
  return points;
}

// ---------- paths ----------

std::string CleanHome(std::string_view home) { return path::Clean(home); }
std::string HomeFile(std::string_view home, std::string_view name) { return path::Join(home, name); }
std::string StateDir(std::string_view home) { return path::Join(home, kStateFolder); }
std::string JournalPath(std::string_view home) { return path::Join(StateDir(home), "transaction.dpapi"); }
std::string ReceiptPath(std::string_view home, std::string_view id) {
  return path::Join(StateDir(home), "receipt-" + std::string(id) + ".dpapi");
}
std::string SupersededPath(std::string_view home, std::string_view id) {
  return path::Join(StateDir(home), "superseded-" + std::string(id) + ".dpapi");
}
std::string InstallationPath(std::string_view home) { return path::Join(StateDir(home), "installation.dpapi"); }
std::string authBackupPath(std::string_view home, std::string_view id) {
  return path::Join(StateDir(home), "auth-before-" + std::string(id) + ".dpapi");
}
std::string BackupRoot(std::string_view home) {
  return path::Join(path::Join(home, "backups"), "veltrasquimore");
}

std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string FsString(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// ---------- values ----------

bool SameValue(const environment::Value& a, const environment::Value& b) {
  return a.present == b.present && a.value == b.value && a.kind == b.kind;
}

bool SameValues(const environment::Values& a, const environment::Values& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, v] : a) {
    auto it = b.find(name);
    if (it == b.end() || !SameValue(v, it->second)) return false;
  }
  return true;
}

bool sameSettings(const config::Settings& a, const config::Settings& b) {
  return a.Provider == b.Provider && a.BaseURL == b.BaseURL && a.APIKey == b.APIKey && a.Model == b.Model &&
         a.CatalogPath == b.CatalogPath && a.CatalogURL == b.CatalogURL && a.CatalogSnapshot == b.CatalogSnapshot;
}

bool sameFingerprint(const AuthFingerprint& a, const AuthFingerprint& b) {
  return a.exists == b.exists && a.sha256 == b.sha256;
}

bool SameTransaction(const Transaction& a, const Transaction& b) {
  if (a.version != b.version || a.id != b.id || a.home != b.home || !sameSettings(a.settings, b.settings) ||
      a.files.size() != b.files.size() || !SameValues(a.environment_before, b.environment_before) ||
      !SameValues(a.environment_after, b.environment_after) || a.phase != b.phase ||
      a.migrate_api_key != b.migrate_api_key || a.supersedes != b.supersedes ||
      a.auth_migration.has_value() != b.auth_migration.has_value() ||
      a.auth_baseline.has_value() != b.auth_baseline.has_value()) {
    return false;
  }
  for (size_t i = 0; i < a.files.size(); ++i) {
    const auto &x = a.files[i], &y = b.files[i];
    if (x.name != y.name || x.path != y.path || !safeio::Same(x.before, y.before) || x.after != y.after ||
        x.backup != y.backup) {
      return false;
    }
  }
  if (a.auth_migration) {
    const auto &x = *a.auth_migration, &y = *b.auth_migration;
    if (x.path != y.path || !safeio::Same(x.before, y.before) || !safeio::Same(x.after, y.after) ||
        x.protected_backup != y.protected_backup) {
      return false;
    }
  }
  return !a.auth_baseline || sameFingerprint(*a.auth_baseline, *b.auth_baseline);
}

// ---------- JSON ----------

namespace {

// Plain copies of protected state do not outlive their use.
void wipe(std::string& s) { vault::Wipe(s); }

const base::Error& errInvalidState() {
  static const base::Error e = base::NewError("E_VAULT: estado inválido; não foi aplicado");
  return e;
}

void writeSettings(base::JsonWriter& w, const config::Settings& s) {
  w.BeginObject()
      .Member("Provider", s.Provider)
      .Member("BaseURL", s.BaseURL)
      .Member("APIKey", s.APIKey)
      .Member("Model", s.Model)
      .Member("CatalogPath", s.CatalogPath)
      .Member("CatalogURL", s.CatalogURL)
      .Member("CatalogSnapshot", s.CatalogSnapshot)
      .EndObject();
}

// Strict typed reads of a decoded object.
struct Reader {
  const base::JsonValue* obj;
  bool ok = true;

  const base::JsonValue* get(std::string_view k) const { return obj ? obj->Find(k) : nullptr; }
  std::string str(std::string_view k) {
    auto v = get(k);
    if (!v || v->IsNull()) return {};
    if (!v->IsString()) {
      ok = false;
      return {};
    }
    return v->string;
  }
  bool boolean(std::string_view k) {
    auto v = get(k);
    if (!v || v->IsNull()) return false;
    if (!v->IsBool()) {
      ok = false;
      return false;
    }
    return v->boolean;
  }
  int64_t integer(std::string_view k) {
    auto v = get(k);
    if (!v || v->IsNull()) return 0;
    auto i = v->AsInt64();
    if (!i) {
      ok = false;
      return 0;
    }
    return *i;
  }
  std::string bytes(std::string_view k) {
    auto s = str(k);
    if (s.empty()) return {};
    auto d = base::Base64Decode(s);
    if (!d) {
      ok = false;
      return {};
    }
    return *d;
  }
  safeio::Snapshot snapshot(std::string_view k) {
    auto v = get(k);
    if (!v || v->IsNull()) return {};
    auto s = safeio::SnapshotFromJson(*v);
    if (!s) {
      ok = false;
      return {};
    }
    return *s;
  }
};

bool readSettings(const base::JsonValue* v, config::Settings& s) {
  if (!v || v->IsNull()) return true;
  if (!v->IsObject()) return false;
  Reader r{v};
  s.Provider = r.str("Provider");
  s.BaseURL = r.str("BaseURL");
  s.APIKey = r.str("APIKey");
  s.Model = r.str("Model");
  s.CatalogPath = r.str("CatalogPath");
  s.CatalogURL = r.str("CatalogURL");
  s.CatalogSnapshot = r.str("CatalogSnapshot");
  return r.ok;
}

base::Result<base::JsonValue> parseObject(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc || !doc->IsObject()) return base::Fail(errInvalidState());
  return doc;
}

}  // namespace

void WriteValuesJson(base::JsonWriter& w, const environment::Values& vals) { environment::WriteJson(w, vals); }

bool ReadValuesJson(const base::JsonValue* v, environment::Values& out) {
  out.clear();
  if (!v || v->IsNull()) return true;
  auto vals = environment::ValuesFromJson(*v);
  if (!vals) return false;
  out = std::move(*vals);
  return true;
}

environment::Value ManagedValue(std::string text) {
  environment::Value v;
  v.present = true;
  v.value = std::move(text);
  v.kind = environment::kRegSz;
  return v;
}

std::string ToJson(const Transaction& t) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version").Int(t.version);
  w.Member("id", t.id).Member("home", t.home);
  w.Key("settings");
  writeSettings(w, t.settings);
  w.Key("files").BeginArray();
  for (const auto& f : t.files) {
    w.BeginObject().Member("name", f.name).Member("path", f.path);
    w.Key("before");
    safeio::WriteJson(w, f.before);
    w.Member("after", base::Base64Encode(f.after));
    w.MemberOmitEmpty("backup", f.backup);
    w.EndObject();
  }
  w.EndArray();
  w.Key("environment_before");
  WriteValuesJson(w, t.environment_before);
  w.Key("environment_after");
  WriteValuesJson(w, t.environment_after);
  w.Member("phase", t.phase);
  w.Member("migrate_api_key", t.migrate_api_key);
  if (t.auth_migration) {
    const auto& a = *t.auth_migration;
    w.Key("auth_migration").BeginObject().Member("path", a.path);
    w.Key("before");
    safeio::WriteJson(w, a.before);
    w.Key("after");
    safeio::WriteJson(w, a.after);
    w.MemberOmitEmpty("protected_backup", a.protected_backup);
    w.EndObject();
  }
  if (t.auth_baseline) {
    w.Key("auth_baseline").BeginObject().Member("exists", t.auth_baseline->exists).Member("sha256", t.auth_baseline->sha256).EndObject();
  }
  w.MemberOmitEmpty("supersedes", t.supersedes);
  w.EndObject();
  return w.Take();
}

base::Result<Transaction> TransactionFromJson(std::string_view json) {
  auto doc = parseObject(json);
  if (!doc) return base::Fail(doc.error());
  Reader r{&*doc};
  Transaction t;
  int64_t version = r.integer("version");
  t.version = static_cast<int>(version);
  if (version < 0 || version > 1000) r.ok = false;
  t.id = r.str("id");
  t.home = r.str("home");
  if (!readSettings(doc->Find("settings"), t.settings)) r.ok = false;
  if (auto files = doc->Find("files"); files && !files->IsNull()) {
    if (!files->IsArray()) return base::Fail(errInvalidState());
    for (const auto& item : files->items) {
      if (!item.IsObject()) return base::Fail(errInvalidState());
      Reader fr{&item};
      FileChange f;
      f.name = fr.str("name");
      f.path = fr.str("path");
      f.before = fr.snapshot("before");
      f.after = fr.bytes("after");
      f.backup = fr.str("backup");
      if (!fr.ok) return base::Fail(errInvalidState());
      t.files.push_back(std::move(f));
    }
  }
  if (!ReadValuesJson(doc->Find("environment_before"), t.environment_before)) r.ok = false;
  if (!ReadValuesJson(doc->Find("environment_after"), t.environment_after)) r.ok = false;
  t.phase = r.str("phase");
  t.migrate_api_key = r.boolean("migrate_api_key");
  if (auto a = doc->Find("auth_migration"); a && !a->IsNull()) {
    if (!a->IsObject()) return base::Fail(errInvalidState());
    Reader ar{a};
    AuthChange c;
    c.path = ar.str("path");
    c.before = ar.snapshot("before");
    c.after = ar.snapshot("after");
    c.protected_backup = ar.str("protected_backup");
    if (!ar.ok) return base::Fail(errInvalidState());
    t.auth_migration = std::move(c);
  }
  if (auto b = doc->Find("auth_baseline"); b && !b->IsNull()) {
    if (!b->IsObject()) return base::Fail(errInvalidState());
    Reader br{b};
    AuthFingerprint fp;
    fp.exists = br.boolean("exists");
    fp.sha256 = br.str("sha256");
    if (!br.ok) return base::Fail(errInvalidState());
    t.auth_baseline = fp;
  }
  t.supersedes = r.str("supersedes");
  if (!r.ok) return base::Fail(errInvalidState());
  return t;
}

std::string ToJson(const ProtectedAuthBackup& b) {
  base::JsonWriter w;
  w.BeginObject().Key("version").Int(b.version);
  w.Member("home", b.home).Member("transaction", b.transaction);
  w.Key("before");
  safeio::WriteJson(w, b.before);
  w.EndObject();
  return w.Take();
}

base::Result<ProtectedAuthBackup> ProtectedAuthBackupFromJson(std::string_view json) {
  auto doc = parseObject(json);
  if (!doc) return base::Fail(doc.error());
  Reader r{&*doc};
  ProtectedAuthBackup b;
  b.version = static_cast<int>(r.integer("version"));
  b.home = r.str("home");
  b.transaction = r.str("transaction");
  b.before = r.snapshot("before");
  if (!r.ok) return base::Fail(errInvalidState());
  return b;
}

// ---------- protected state ----------

base::Result<std::optional<std::string>> LoadState(std::string_view p) {
  std::string json;
  auto found = vault::Vault(std::string(p)).Load([&](const base::JsonValue& v) -> base::Error {
    json.assign(v.raw);
    return {};
  });
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(json));
}

base::Error SaveState(std::string_view p, std::string_view json) { return vault::Vault(std::string(p)).Save(json); }

base::Error RemoveState(std::string_view p) { return vault::Vault(std::string(p)).Remove(); }

namespace {

// The decoded journal passes the structural checks of a load.
base::Error validTransaction(const base::JsonValue& v) {
  auto t = TransactionFromJson(v.raw);
  if (!t) return t.error();
  if ((t->version != 1 && t->version != 2) || !ParseID(t->id) || t->home.empty()) return errInvalidState();
  return {};
}

}  // namespace

base::Error FinishTransactionSwap(std::string_view p) {
  auto done = vault::Vault(std::string(p)).FinishSwap(validTransaction);
  return done ? base::Error() : done.error();
}

base::Error FinishFileSwap(std::string_view p, const safeio::SwapCheck& accept) {
  auto done = safeio::FinishSwap(p, accept, kFileLimit);
  return done ? base::Error() : done.error();
}

base::Result<std::optional<Transaction>> LoadTransaction(std::string_view p) {
  if (auto err = FinishTransactionSwap(p)) return base::Fail(err);
  auto raw = LoadState(p);
  if (!raw) return base::Fail(raw.error());
  if (!*raw) return std::optional<Transaction>();
  auto t = TransactionFromJson(**raw);
  wipe(**raw);
  if (!t) return base::Fail(t.error());
  return std::optional<Transaction>(std::move(*t));
}

base::Error SaveTransaction(std::string_view p, const Transaction& t) {
  std::string json = ToJson(t);
  auto err = SaveState(p, json);
  wipe(json);
  return err;
}

// ---------- small helpers ----------

base::Error check(const Options& o) {
  if (o.Gate) return o.Gate();
  if (o.Sandbox) return {};
  static const base::Error e = base::NewError("E_PROCESS_GATE: proteção de processos obrigatória");
  return e;
}

base::Error failpoint(const Options& o, std::string_view point) {
  if (!o.FailAt.empty() && o.FailAt == point) return base::NewError("E_TEST_INTERRUPTION: " + std::string(point));
  return {};
}

void notify(const Options& o, std::string_view line) {
  if (o.Progress) o.Progress(line);
}

AuthFingerprint fingerprint(const safeio::Snapshot& s) {
  return AuthFingerprint{s.exists, safeio::Hash(s.exists ? std::string_view(s.bytes) : std::string_view())};
}

std::optional<base::SystemTime> ParseID(std::string_view id) {
  // YYYYMMDDTHHMMSS.nnnnnnnnnZ
  if (id.size() != 26 || id[8] != 'T' || id[15] != '.' || id[25] != 'Z') return std::nullopt;
  std::string rfc;
  rfc.append(id.substr(0, 4)).append("-").append(id.substr(4, 2)).append("-").append(id.substr(6, 2));
  rfc.append("T").append(id.substr(9, 2)).append(":").append(id.substr(11, 2)).append(":").append(id.substr(13, 2));
  rfc.append(".").append(id.substr(16, 9)).append("Z");
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 15 || i == 25) continue;
    if (id[i] < '0' || id[i] > '9') return std::nullopt;
  }
  auto t = base::ParseRfc3339(rfc);
  if (!t || base::FileStamp(*t) != id) return std::nullopt;
  return t;
}

// ---------- dry runs ----------

base::Error ActiveOverrides(std::string_view config, const config::Settings& settings) {
  auto flat = config::FlattenLegacyProfile(config);
  if (!flat) return flat.error();
  auto rewritten = config::Rewrite(*flat, settings);
  if (!rewritten) return rewritten.error();
  return {};
}

base::Error AppliedOverrides(std::string_view config, const config::Settings& settings) {
  auto flat = config::FlattenLegacyProfile(config);
  if (!flat) return flat.error();
  if (*flat != config) {
    return base::NewError(
        "E_PROFILE_LEGACY: a configuração ainda contém uma seleção de perfil legado não convertida");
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
  if (o.MigrateAPIKey) {
    if (auto err = authmigration::CheckFileStorage(*flat)) return base::Fail(err);
  }
  return config::Rewrite(*flat, o.Settings);
}

base::Result<Transaction> prepare(const base::Context& ctx, const safeio::Snapshot& auth, const Options& o) {
  Transaction t;
  t.version = 2;
  t.phase = "prepared";
  t.id = base::FileStamp(base::Now());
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
    if (m->Changed) t.auth_migration = AuthChange{HomeFile(o.Home, "auth.json"), auth, m->After, ""};
  }
  if (o.Settings.CatalogURL.empty()) {
    auto content = catalog::ForSettings(o.Settings);
    if (!content) return base::Fail(content.error());
    auto current = safeio::ReadLimit(o.Settings.CatalogPath, kFileLimit);
    if (!current) return base::Fail(current.error());
    t.files.push_back(FileChange{"catalog", o.Settings.CatalogPath, *current, *content, ""});
  }
  t.files.push_back(FileChange{"config", config_path, *config, *candidate, ""});

  auto before = o.Env->Read(ctx);
  if (!before) return base::Fail(before.error());
  t.environment_before = *before;
  t.environment_after = environment::Desired(o.Settings.APIKey, o.Settings.BaseURL);
  return t;
}

}  // namespace vq::engine
