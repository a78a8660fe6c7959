// What stopped runs leave behind, the backups of the transaction's files and
// the state files that no run can finish.
#include <filesystem>
#include <set>
#include <system_error>

#include "internal/base/crypto.hpp"
#include "internal/base/path.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/fault/fault.hpp"
#include "internal/journal/journal.hpp"
#include "internal/vault/vault.hpp"

namespace vq::engine {

namespace {

namespace stdfs = std::filesystem;
namespace npath = base::path::native;

constexpr std::string_view kStagePrefix = ".ferretkit-stage-";
constexpr std::string_view kSweepOperation = "engine.sweep";
// readBackup picks its decoder by this ending alone, so backupCopy must add it to protected copies
// and renaming such a file would make it unreadable as a backup.
constexpr std::string_view kProtectedBackupSuffix = ".bak.dpapi";

base::Error listError(const std::error_code& ec) {
  return base::WrapError(std::string(kMsgRead) + ec.message(), base::NewError(ec.message()));
}

// A link or junction has both flags false, which keeps the sweeps below from descending into it or
// deleting through it.
struct Entry {
  std::string name;
  bool directory = false;  // a real folder, no link or junction
  bool regular = false;
};

// The entries of one folder; none when it is missing.
base::Result<std::vector<Entry>> entries(const std::string& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  stdfs::directory_iterator it(FsPath(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(listError(ec));
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(listError(ec));
    // symlink_status describes the link itself, not its target; the reparse test below it also
    // rules out junctions.
    auto st = it->symlink_status(ec);
    if (ec) return base::Fail(listError(ec));
    Entry e;
    e.name = FsString(it->path().filename());
    const bool reparse = IsReparsePoint(FsString(it->path()));
    e.directory = st.type() == stdfs::file_type::directory && !reparse;
    e.regular = st.type() == stdfs::file_type::regular && !reparse;
    out.push_back(std::move(e));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check runs. Without this test a listing cut short would pass for a complete one.
  if (ec) return base::Fail(listError(ec));
  return out;
}

// ".ferretkit-stage-" and the hexadecimal suffix of the installer.
bool stageName(std::string_view name) {
  // A bare prefix is refused, as are capitals: ".ferretkit-stage-0a9f" matches,
  // ".ferretkit-stage-0A9F" does not. A match leads to removal of a whole tree, so widening this
  // shape widens what is deleted.
  if (!name.starts_with(kStagePrefix) || name.size() == kStagePrefix.size()) return false;
  for (char c : name.substr(kStagePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Candidates and old copies by their name shape; `targets` are the files
// of this folder whose interrupted swap the run finishes, and whose pair is
// kept while that target is missing.
void sweepFolder(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& targets,
                 bool stages) {
  // Sweep errors are recorded and then dropped, so one file that cannot be removed does not stop
  // the rest of the sweep.
  for (const auto& err : safeio::SweepCandidates(dir, targets, safeio::IsCandidateName)) {
    (void)fault::Record(ctx, kSweepOperation, err);
  }
  if (!stages) return;
  auto list = entries(dir);
  if (!list) {
    (void)fault::Record(ctx, kSweepOperation, list.error());
    return;
  }
  for (const auto& e : *list) {
    if (!e.directory || !stageName(e.name)) continue;
    if (auto err = safeio::RemoveTree(npath::Join(dir, e.name))) (void)fault::Record(ctx, kSweepOperation, err);
  }
}

// Stored form of a backup whose bytes hold a key. kind is kept in the record, but readBackup hands
// back just the snapshot.
struct ProtectedBackup {
  int version = 1;
  std::string kind;
  safeio::Snapshot before;
};

std::string toJson(const ProtectedBackup& b) {
  base::JsonWriter w;
  w.BeginObject().Key("version").Int(b.version).Member("kind", b.kind);
  w.Key("before");
  safeio::WriteJson(w, b.before);
  w.EndObject();
  return w.Take();
}

// Unlike Reader, this decoder has no defaults: version, kind and before must all be present, and
// any version other than 1 is refused.
base::Result<ProtectedBackup> protectedBackupFromJson(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc || !doc->IsObject()) return base::Fail(journal::ErrInvalidState());
  const base::JsonValue* version = doc->Find("version");
  const base::JsonValue* kind = doc->Find("kind");
  const base::JsonValue* before = doc->Find("before");
  if (!version || !kind || !kind->IsString() || !before) return base::Fail(journal::ErrInvalidState());
  auto v = version->AsInt64();
  auto snap = safeio::SnapshotFromJson(*before);
  if (!v || *v != 1 || !snap) return base::Fail(journal::ErrInvalidState());
  return ProtectedBackup{1, kind->string, std::move(*snap)};
}

}  // namespace

// Clears the home, the environment file, the state folder and the backup folders in turn. It
// returns nothing because failures go to fault::Record and must not block the run that called it.
void sweepLeftovers(const base::Context& ctx, std::string_view home, const environment::Store* env) {
  sweepFolder(ctx, std::string(home), {"config.toml", "auth.json", std::string(kCatalogFile)}, true);
  // A null env or another kind of store makes the cast yield null and skips this step, as does a
  // relative path.
  if (const auto* file = dynamic_cast<const environment::FakeStore*>(env); file && npath::IsAbs(file->Path)) {
    sweepFolder(ctx, npath::Dir(file->Path), {npath::Base(file->Path)}, false);
  }
  sweepFolder(ctx, StateDir(home), {"transaction.dpapi", "installation.dpapi"}, false);
  const std::string root = BackupRoot(home);
  sweepFolder(ctx, root, {}, false);
  auto list = entries(root);
  if (!list) {
    (void)fault::Record(ctx, kSweepOperation, list.error());
    return;
  }
  for (const auto& e : *list) {
    // Goes one level below the root, with no targets to spare and no stage folders to look for.
    if (e.directory) sweepFolder(ctx, npath::Join(root, e.name), {}, false);
  }
}

bool holdsKey(std::string_view bytes, const std::vector<std::string>& keys) {
  auto proxy = config::ProxyKey(bytes, kProductProvider);
  if (proxy && proxy->configured && !proxy->key.empty()) return true;
  for (const auto& k : keys) {
    // Empty keys must be skipped: find of an empty string returns 0, so one would mark every file
    // as holding a key.
    if (!k.empty() && bytes.find(k) != std::string_view::npos) return true;
  }
  return false;
}

// Contents without a key, and files that do not exist, take the plain safeio::Backup route. The
// rest become a protected record, and its path is returned only after it has been read back and
// found the same as the source.
base::Result<std::string> backupCopy(std::string_view folder, std::string_view kind, const safeio::Snapshot& source,
                                     const std::vector<std::string>& keys) {
  if (!source.exists || !holdsKey(source.bytes, keys)) return safeio::Backup(folder, kind, source);
  if (auto err = safeio::PrivateDir(folder)) return base::Fail(err);
  // The random part keeps two backups of one kind apart when their time stamps are equal.
  const std::string path = npath::Join(
      folder, std::string(kind) + "-" + base::FileStamp(base::Now()) + "-" + base::RandomHex(12) +
                  std::string(kProtectedBackupSuffix));
  if (auto err = journal::SaveRecord(path, toJson(ProtectedBackup{1, std::string(kind), source}))) {
    return base::Fail(base::WrapError(std::string(safeio::kMsgBackup) + err.Text(), err));
  }
  auto check = readBackup(path);
  if (!check) return base::Fail(fault::Wrap(safeio::kMsgBackupUnverified, "file.verify-backup", check.error()));
  if (!safeio::Same(*check, source)) return base::Fail(safeio::kMsgBackupUnverified);
  return path;
}

base::Result<safeio::Snapshot> readBackup(std::string_view path) {
  if (!path.ends_with(kProtectedBackupSuffix)) return safeio::ReadLimit(path, kFileLimit);
  auto b = journal::LoadRecord<ProtectedBackup>(path, &protectedBackupFromJson);
  if (!b) return base::Fail(b.error());
  // A protected backup that is absent yields a default snapshot, not an error.
  if (!*b) return safeio::Snapshot{};
  return std::move((*b)->before);
}

// Recognition rests on how the message begins, so an error wrapped with another text in front is
// no longer taken for damage.
bool damagedState(const base::Error& err) {
  if (!err) return false;
  const std::string text = err.Text();
  return text.starts_with(vault::kMsgOpenFailed) || text.starts_with(journal::kMsgInvalidState);
}

// Moves the file within its own folder and returns the new path. A stem of "transaction" gives
// "transaction-set-aside-", the stamp and ".dpapi"; if that name is taken, the move is meant to
// fail rather than overwrite.
base::Result<std::string> setAside(std::string_view path, std::string_view stem) {
  const std::string to =
      npath::Join(npath::Dir(path), std::string(stem) + "-set-aside-" + base::FileStamp(base::Now()) + ".dpapi");
  if (auto err = safeio::MoveNoReplace(path, to)) return base::Fail(err);
  return to;
}

}  // namespace vq::engine
