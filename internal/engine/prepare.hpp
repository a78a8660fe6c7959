// The steps that Apply, its recovery and the removal share: the write gate,
// the fault points, progress lines, and the preparation of a journal (with
// the checks of a found one). Internal to the package (tests use it too).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/home.hpp"
#include "internal/engine/journal.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::engine {

// The request's gate; without one only a sandbox run goes on.
base::Error check(const Options& o);
// The named fault point: the sandbox run's chosen point stops here.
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
// Records in the installation record what the transaction changes in the
// user's own files: config.toml before the installation's first transaction
// and as this one writes it, and the transaction that migrates auth.json.
void rememberUserFiles(Installation& rec, const Transaction& t, bool first);

// The auth.json of the installation's migrating transaction: what the install
// left and the prior state from the protected copy (which must agree with the
// receipt). An error when either no longer opens or they disagree.
struct RecordedAuth {
  safeio::Snapshot written;
  safeio::Snapshot before;
};
base::Result<RecordedAuth> recordedAuth(std::string_view home, std::string_view transaction);
// Whether the stored API key of an auth.json is one of `keys`.
bool storesKey(const safeio::Snapshot& auth, const std::vector<std::string>& keys);

// The removal's config.toml: the state before the installation when the file
// still holds what the install wrote; otherwise the provider taken out, the
// workspace network put back and each root setting the install replaced put
// back where it still holds the written value. `rep` (may be null) gets what
// came back and what stayed.
base::Result<safeio::Snapshot> RemovalTarget(const base::Context& ctx, std::string_view home,
                                             const safeio::Snapshot& config, const Installation& rec,
                                             RemovalReport* rep);

// ---------- leftovers and backups ----------

// Removes what a stopped run of ours left in the folders this system writes
// (the home, its state folder and the backup folders): candidates and old
// copies of a swap by their name, and skill staging folders, each file only
// in the state just read. A candidate whose old copy still waits for a
// missing target is kept. Runs after the half swaps were finished; what it
// cannot remove goes to the collector of `ctx` and never fails the run. A
// sandbox's variables file (a FakeStore) has its folder swept too: a
// candidate there holds the key as the file does.
void sweepLeftovers(const base::Context& ctx, std::string_view home, const environment::Store* env = nullptr);

// Whether the bytes hold a customer key: one of ours in config.toml, or one
// of `keys` anywhere.
bool holdsKey(std::string_view bytes, const std::vector<std::string>& keys);
// A verified backup of `source` in `folder`: protected state (through the
// vault) when it holds a customer key, otherwise the plain copy of safeio.
base::Result<std::string> backupCopy(std::string_view folder, std::string_view kind, const safeio::Snapshot& source,
                                     const std::vector<std::string>& keys);
// The bytes a backup of either form holds.
base::Result<safeio::Snapshot> readBackup(std::string_view path);

// Whether an error says a protected file opened as no valid record or did
// not open at all: a file that no run can ever finish.
bool damagedState(const base::Error& err);
// Renames a state file that no run can finish, beside it with a time stamp;
// returns the new path.
base::Result<std::string> setAside(std::string_view path, std::string_view stem);

// Finishes a half swap of the installation record.
base::Error FinishInstallationSwap(std::string_view home);
// A config.toml write of ours outside a journal: the skill step's network
// edit or the removal's edit of `before` gives `after`.
bool OwnConfigEdit(std::string_view home, const std::string& before, const std::string& after,
                   const Installation& rec);
// The removal's config.toml: the provider taken out, the workspace network
// put back as recorded (a restore that fails is recorded in `ctx`).
base::Result<std::string> RemovalCandidate(const base::Context& ctx, std::string_view home, std::string_view config,
                                           const Installation& rec);

}  // namespace vq::engine
