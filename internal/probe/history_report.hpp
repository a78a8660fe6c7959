// The outcome of a conversation history migration ("thread_migration" in the
// setup result) with one entry per migrated, failed or index-only chat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.hpp"

namespace vq::probe {

// JSON: title (omitted when empty), id, status, archived, backup, sha256 and
// code (each omitted when empty).
struct ThreadMigrationEntry {
  std::string Title;
  std::string ID;
  std::string Status;  // "migrated", "preserved", "index_only_missing_local_history"
  bool Archived = false;
  std::string Backup;
  std::string SHA256;
  std::string Code;
};

// JSON keys in field order; the counts marked below are omitted when 0, the
// texts and entries when empty.
struct ThreadMigrationReport {
  int64_t RemainingProvider = 0;      // omitted when 0
  int64_t VerifiedProviders = 0;      // omitted when 0
  int64_t RecoveredTransactions = 0;  // omitted when 0
  bool Complete = false;
  int64_t Discovered = 0;
  int64_t Migrated = 0;
  int64_t PhysicalFiles = 0;  // "physical_files_migrated", omitted when 0
  int64_t MissingLocal = 0;   // "missing_local_history_index_only", omitted when 0
  int64_t AlreadyConfigured = 0;
  int64_t OtherProviders = 0;  // "other_providers_preserved"
  int64_t Failed = 0;
  bool AuthUnchanged = false;
  bool ConfigUnchanged = false;
  std::string BackupDirectory;
  std::vector<ThreadMigrationEntry> Entries;
  std::string Code;
  int64_t ModelsRestored = 0;  // "models_restored" (a move back), omitted when 0
};

void WriteJson(base::JsonWriter& w, const ThreadMigrationEntry& e);
void WriteJson(base::JsonWriter& w, const ThreadMigrationReport& r);
std::string ToJson(const ThreadMigrationReport& r);

}  // namespace vq::probe
