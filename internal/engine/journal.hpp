// The transaction journal: its records, their JSON forms and their protected
// files. Internal to the package (tests use it too).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/environment/environment.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::engine {

struct FileChange {
  std::string name;  // "catalog" or "config"
  std::string path;
  safeio::Snapshot before;
  std::string after;
  std::string backup;
  friend bool operator==(const FileChange&, const FileChange&) = default;
};

struct AuthChange {
  std::string path;
  safeio::Snapshot before;
  safeio::Snapshot after;
  std::string protected_backup;
  friend bool operator==(const AuthChange&, const AuthChange&) = default;
};

struct AuthFingerprint {
  bool exists = false;
  std::string sha256;
  friend bool operator==(const AuthFingerprint&, const AuthFingerprint&) = default;
};

// Compared field by field (==), as a resumed run compares a stored journal.
struct Transaction {
  int version = 2;
  std::string id;
  std::string home;
  config::Settings settings;
  std::vector<FileChange> files;
  environment::Values environment_before;
  environment::Values environment_after;
  std::string phase;
  bool migrate_api_key = false;
  std::optional<AuthChange> auth_migration;
  std::optional<AuthFingerprint> auth_baseline;
  std::string supersedes;
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct ProtectedAuthBackup {
  int version = 1;
  std::string home;
  std::string transaction;
  safeio::Snapshot before;
};

void WriteValuesJson(base::JsonWriter& w, const environment::Values& vals);
bool ReadValuesJson(const base::JsonValue* v, environment::Values& out);
// A present REG_SZ value: what the program writes.
environment::Value ManagedValue(std::string text);

std::string ToJson(const Transaction& t);
base::Result<Transaction> TransactionFromJson(std::string_view json);
std::string ToJson(const ProtectedAuthBackup& b);
base::Result<ProtectedAuthBackup> ProtectedAuthBackupFromJson(std::string_view json);

// The journal (or a receipt, or an archived journal) as a protected file:
// nullopt when the file is absent. A swap of it stopped half-way is finished
// first when its candidate is a valid journal.
base::Result<std::optional<Transaction>> LoadTransaction(std::string_view path);
base::Error SaveTransaction(std::string_view path, const Transaction& t);
// Finishes a half swap of that journal file without loading it.
base::Error FinishTransactionSwap(std::string_view path);
// Finishes the half swap of a home file whose candidate `accept` takes.
base::Error FinishFileSwap(std::string_view path, const safeio::SwapCheck& accept);

}  // namespace vq::engine
