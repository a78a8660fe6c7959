// The transaction journal and the helpers that Apply, its recovery and the
// removal share. Internal to the package (tests use it too).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/engine/engine.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::engine {

inline constexpr int64_t kFileLimit = 33554432;  // 32 MiB
inline constexpr std::string_view kStateFolder = ".veltrasquimore";
inline constexpr std::string_view kCatalogFile = "catalogo-veltrasquimore.json";
inline constexpr std::string_view kProductProvider = "veltrasquimore";

struct FileChange {
  std::string name;  // "catalog" or "config"
  std::string path;
  safeio::Snapshot before;
  std::string after;
  std::string backup;
};

struct AuthChange {
  std::string path;
  safeio::Snapshot before;
  safeio::Snapshot after;
  std::string protected_backup;
};

struct AuthFingerprint {
  bool exists = false;
  std::string sha256;
  friend bool operator==(const AuthFingerprint&, const AuthFingerprint&) = default;
};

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
};

// Deep equality of two journals (every field).
bool SameTransaction(const Transaction& a, const Transaction& b);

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

// Paths inside a home.
std::string StateDir(std::string_view home);
std::string JournalPath(std::string_view home);
std::string ReceiptPath(std::string_view home, std::string_view id);
std::string SupersededPath(std::string_view home, std::string_view id);
std::string InstallationPath(std::string_view home);
std::string authBackupPath(std::string_view home, std::string_view id);
std::string BackupRoot(std::string_view home);  // backups\veltrasquimore
std::string HomeFile(std::string_view home, std::string_view name);

// Protected state through the vault: nullopt when the file is absent.
base::Result<std::optional<std::string>> LoadState(std::string_view path);
base::Error SaveState(std::string_view path, std::string_view json);
base::Error RemoveState(std::string_view path);

// Loads a journal, receipt or superseded journal; a swap of it stopped
// half-way is finished first when its candidate is a valid journal.
base::Result<std::optional<Transaction>> LoadTransaction(std::string_view path);
// Finishes a half swap of that journal file without loading it.
base::Error FinishTransactionSwap(std::string_view path);
// Finishes a half swap of the installation record.
base::Error FinishInstallationSwap(std::string_view home);
// Finishes the half swap of a home file whose candidate `accept` takes.
base::Error FinishFileSwap(std::string_view path, const safeio::SwapCheck& accept);
// A config.toml write of ours outside a journal: the skill step's network
// edit or the removal's edit of `before` gives `after`.
bool OwnConfigEdit(std::string_view home, const std::string& before, const std::string& after,
                   const Installation& rec);
// The removal's config.toml: the provider taken out, the workspace network
// put back as recorded.
base::Result<std::string> RemovalCandidate(const base::Context& ctx, std::string_view home, std::string_view config,
                                           const Installation& rec);
base::Error SaveTransaction(std::string_view path, const Transaction& t);

base::Error check(const Options& o);
base::Error failpoint(const Options& o, std::string_view point);
void notify(const Options& o, std::string_view line);
AuthFingerprint fingerprint(const safeio::Snapshot& s);

base::Result<std::string> configurationCandidate(std::string_view config, const Options& o);
base::Result<Transaction> prepare(const base::Context& ctx, const safeio::Snapshot& auth, const Options& o);

// Recovery of a found journal.
base::Error validateJournal(const base::Context& ctx, const Transaction& t, const Options& o);
base::Error validateJournalState(const base::Context& ctx, bool tolerant, const Transaction& t, const Options& o);
base::Error verifyAuthBackup(const Transaction& t, const Options& o);
bool intactChatGPTLogin(const safeio::Snapshot& auth);
base::Result<Transaction> reprepareCredentials(const base::Context& ctx, std::string_view journal_path,
                                               const safeio::Snapshot& auth, const Transaction& t,
                                               const Options& o);

base::Error rememberInstallation(const Options& o, const Transaction& t);

// The id layout ("20261219T124134.507218903Z").
std::optional<base::SystemTime> ParseID(std::string_view id);
// The options with Home cleaned by the system's path rules.
std::string CleanHome(std::string_view home);

// UTF-8 text to and from std::filesystem paths, the same on both systems.
std::filesystem::path FsPath(std::string_view utf8);
std::string FsString(const std::filesystem::path& p);

// True for a junction or other reparse point (Windows); links are found by type.
bool IsReparsePoint(const std::string& path);

bool sameSettings(const config::Settings& a, const config::Settings& b);
bool sameFingerprint(const AuthFingerprint& a, const AuthFingerprint& b);
bool SameValue(const environment::Value& a, const environment::Value& b);
bool SameValues(const environment::Values& a, const environment::Values& b);

}  // namespace vq::engine
