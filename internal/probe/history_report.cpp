/*
 * Writes a migration report as one JSON object in a single pass over a shared writer, with the
 * chats as a nested array.
 */
#include "internal/probe/history_report.hpp"

namespace vq::probe {

namespace {
// int64_t is long on some platforms and long long on others; the cast hands the writer the same
// type on each.
long long n(int64_t v) { return static_cast<long long>(v); }
}  // namespace

void WriteJson(base::JsonWriter& w, const ThreadMigrationEntry& e) {
  w.BeginObject().MemberOmitEmpty("title", e.Title).Member("id", e.ID).Member("status", e.Status);
  w.Member("archived", e.Archived).MemberOmitEmpty("backup", e.Backup).MemberOmitEmpty("sha256", e.SHA256);
  w.MemberOmitEmpty("code", e.Code).EndObject();
}

void WriteJson(base::JsonWriter& w, const ThreadMigrationReport& r) {
  w.BeginObject();
  w.MemberOmitEmpty("remaining_provider", n(r.RemainingProvider));
  w.MemberOmitEmpty("verified_providers", n(r.VerifiedProviders));
  w.MemberOmitEmpty("recovered_transactions", n(r.RecoveredTransactions));
  w.Member("complete", r.Complete).Member("discovered", n(r.Discovered)).Member("migrated", n(r.Migrated));
  w.MemberOmitEmpty("physical_files_migrated", n(r.PhysicalFiles));
  w.MemberOmitEmpty("missing_local_history_index_only", n(r.MissingLocal));
  w.Member("already_configured", n(r.AlreadyConfigured)).Member("other_providers_preserved", n(r.OtherProviders));
  w.Member("failed", n(r.Failed)).Member("auth_unchanged", r.AuthUnchanged);
  w.Member("config_unchanged", r.ConfigUnchanged).MemberOmitEmpty("backup_directory", r.BackupDirectory);
  if (!r.Entries.empty()) {
    w.Key("entries").BeginArray();
    // The entry overload opens and closes its own object in the same writer, so it may only be
    // called where a value is due.
    for (const auto& e : r.Entries) WriteJson(w, e);
    w.EndArray();
  }
  // Stands after the array because the order of calls is the order of the keys, which readers of
  // the stored text may see.
  w.MemberOmitEmpty("code", r.Code).MemberOmitEmpty("models_restored", n(r.ModelsRestored)).EndObject();
}

std::string ToJson(const ThreadMigrationReport& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

}  // namespace vq::probe
