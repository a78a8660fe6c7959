/*
 * Turns transactions and auth backups into JSON text and back, and finishes half-done file swaps
 * before a journal is read. Writing goes through base::JsonWriter; reading parses the text into a
 * base::JsonValue and pulls fields through Reader, whose ok flag gathers type errors until the
 * caller tests it. A missing or null field decodes to its default, while one of the wrong type
 * fails the whole decode with ErrInvalidState. Key names must match between the ToJson functions
 * and their decoders, since a renamed key would be read as absent rather than reported.
 */
#include "internal/engine/journal.hpp"

#include "internal/base/encoding.hpp"
#include "internal/engine/home.hpp"
#include "internal/journal/journal.hpp"
#include "internal/vault/vault.hpp"

namespace vq::engine {

// ---------- JSON ----------

namespace {

// APIKey goes out as plain text, so the JSON of a transaction is itself a secret and must not
// reach logs or messages.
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
  // Borrowed, not owned: the parsed document must outlive the Reader. Null is allowed and makes
  // every field read as absent.
  const base::JsonValue* obj;
  // Once false it stays false, so a caller can read all its fields first and test it a single time
  // at the end.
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
    // An empty string counts as no bytes and skips decoding. Other text must be valid Base64:
    // "YWJj" gives "abc".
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

// Absent settings succeed and leave s as it was. On false, s may already hold some of the fields,
// so the caller must drop the result.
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

// Malformed text and a valid document that is not an object, such as [1], end in the same
// ErrInvalidState; the parser's own error is not passed on.
base::Result<base::JsonValue> parseObject(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc || !doc->IsObject()) return base::Fail(journal::ErrInvalidState());
  return doc;
}

}  // namespace

void WriteValuesJson(base::JsonWriter& w, const environment::Values& vals) { environment::WriteJson(w, vals); }

bool ReadValuesJson(const base::JsonValue* v, environment::Values& out) {
  // Clearing first means that absent, null and rejected input all leave out empty, never holding
  // the caller's old values.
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
    // New contents may be arbitrary bytes, which a JSON string cannot carry unchanged, so they
    // travel as Base64 and come back through Reader::bytes.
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
  // The presence of the key carries the state of the optional: nothing is written for nullopt, and
  // the decoder leaves the field unset when the key is absent.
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
  // The range is tested on the 64-bit value, not on the narrowed one. 4294967298 would become 2 in
  // a 32-bit int and pass for a current journal; here it exceeds 1000 and is refused.
  if (version < 0 || version > 1000) r.ok = false;
  t.id = r.str("id");
  t.home = r.str("home");
  if (!readSettings(doc->Find("settings"), t.settings)) r.ok = false;
  if (auto files = doc->Find("files"); files && !files->IsNull()) {
    if (!files->IsArray()) return base::Fail(journal::ErrInvalidState());
    for (const auto& item : files->items) {
      if (!item.IsObject()) return base::Fail(journal::ErrInvalidState());
      Reader fr{&item};
      FileChange f;
      f.name = fr.str("name");
      f.path = fr.str("path");
      f.before = fr.snapshot("before");
      f.after = fr.bytes("after");
      f.backup = fr.str("backup");
      // Each entry has its own Reader, so a type error inside it does not show in r.ok and has to
      // be tested before the entry is added.
      if (!fr.ok) return base::Fail(journal::ErrInvalidState());
      t.files.push_back(std::move(f));
    }
  }
  if (!ReadValuesJson(doc->Find("environment_before"), t.environment_before)) r.ok = false;
  if (!ReadValuesJson(doc->Find("environment_after"), t.environment_after)) r.ok = false;
  t.phase = r.str("phase");
  t.migrate_api_key = r.boolean("migrate_api_key");
  if (auto a = doc->Find("auth_migration"); a && !a->IsNull()) {
    if (!a->IsObject()) return base::Fail(journal::ErrInvalidState());
    Reader ar{a};
    AuthChange c;
    c.path = ar.str("path");
    c.before = ar.snapshot("before");
    c.after = ar.snapshot("after");
    c.protected_backup = ar.str("protected_backup");
    if (!ar.ok) return base::Fail(journal::ErrInvalidState());
    t.auth_migration = std::move(c);
  }
  if (auto b = doc->Find("auth_baseline"); b && !b->IsNull()) {
    if (!b->IsObject()) return base::Fail(journal::ErrInvalidState());
    Reader br{b};
    AuthFingerprint fp;
    fp.exists = br.boolean("exists");
    fp.sha256 = br.str("sha256");
    if (!br.ok) return base::Fail(journal::ErrInvalidState());
    t.auth_baseline = fp;
  }
  t.supersedes = r.str("supersedes");
  // Fields read through r, and the settings and environment blocks that report into r.ok, are all
  // judged here, so no partly decoded transaction is returned.
  if (!r.ok) return base::Fail(journal::ErrInvalidState());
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
  if (!r.ok) return base::Fail(journal::ErrInvalidState());
  return b;
}

// ---------- protected files ----------

namespace {

// The decoded journal passes the structural checks of a load.
base::Error validTransaction(const base::JsonValue& v) {
  // Works from the raw text of the value, so the candidate goes through the same decoder as
  // LoadTransaction.
  auto t = TransactionFromJson(v.raw);
  if (!t) return t.error();
  // Stricter than the decoder, which takes versions 0 to 1000 and a missing id or home. A
  // candidate {"version":3} decodes but is refused here.
  if ((t->version != 1 && t->version != 2) || !journal::ParseID(t->id) || t->home.empty()) {
    return journal::ErrInvalidState();
  }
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
  // The swap must be finished before the read; otherwise a run stopped between the two renames
  // could look like a missing or outdated journal. A failure here ends the load.
  if (auto err = FinishTransactionSwap(p)) return base::Fail(err);
  return journal::LoadRecord<Transaction>(p, &TransactionFromJson);
}

base::Error SaveTransaction(std::string_view p, const Transaction& t) { return journal::SaveRecord(p, ToJson(t)); }

}  // namespace vq::engine
