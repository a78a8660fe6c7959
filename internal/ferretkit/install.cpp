#include <filesystem>
#include <set>
#include <system_error>

#include "internal/base/crypto.hpp"
#include "internal/base/faultpoint.hpp"
#include "internal/base/path.hpp"
#include "internal/ferretkit/ferretkit.hpp"
#include "internal/ferretkit/skillset.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/dirs.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::ferretkit {

namespace {

namespace stdfs = std::filesystem;
namespace npath = base::path::native;

constexpr std::string_view kStagePrefix = ".ferretkit-stage-";
constexpr std::string_view kBackupPrefix = "ferretkit-v1-";
constexpr std::string_view kInstallOperation = "ferretkit.install";
constexpr std::string_view kRemoveOperation = "ferretkit.remove";

// The status word of a step that stopped, its cause recorded first in the
// run's collector: the word alone cannot tell a busy folder from a bug.
std::string stopped(const base::Context& ctx, std::string_view word, const base::Error& cause) {
  // Record hands the error back; the word is what this step reports.
  (void)fault::Record(ctx, kInstallOperation, base::Annotate(word, cause));
  return std::string(word);
}

base::Error notExact() { return base::NewError("o conteúdo relido difere do pacote"); }
base::Error notFolder() { return base::NewError("o caminho existe e não é uma pasta"); }
base::Error changedMeanwhile() { return base::NewError("a pasta mudou durante a instalação"); }

stdfs::path fsPath(std::string_view utf8) { return stdfs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string fsName(const stdfs::path& p) {
  const std::u8string s = p.filename().u8string();
  return std::string(s.begin(), s.end());
}

enum class Kind { kAbsent, kDirectory, kOther };

base::Error fsError(std::string_view operation, const std::error_code& ec) {
  return base::NewError(std::string(operation) + ": " + ec.message());
}

// The entry itself, links not followed; an error when it cannot be examined.
base::Result<Kind> examine(const std::string& path) {
  std::error_code ec;
  auto st = stdfs::symlink_status(fsPath(path), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Kind::kAbsent;
    return base::Fail(fsError("symlink_status", ec));
  }
  if (st.type() == stdfs::file_type::not_found) return Kind::kAbsent;
  if (st.type() == stdfs::file_type::directory) return Kind::kDirectory;
  return Kind::kOther;
}

// The names in a folder with whether each is a real folder; nullopt when the
// folder cannot be listed.
std::optional<std::vector<std::pair<std::string, bool>>> list(const std::string& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(fsPath(dir), ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, bool>> out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    auto st = it->symlink_status(ec);
    if (ec) return std::nullopt;
    out.emplace_back(fsName(it->path()), st.type() == stdfs::file_type::directory);
  }
  if (ec) return std::nullopt;
  return out;
}

// A fresh owner-only folder `prefix` + random suffix inside `parent`.
base::Result<std::string> makeUnique(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = npath::Join(parent, std::string(prefix) + base::RandomHex(8));
    if (auto err = safeio::CheckPath(path)) return base::Fail(err);
    auto made = safeio::dirs::MakeDir(path);
    if (!made) return base::Fail(made.error());
    if (!*made) continue;
    if (auto err = safeio::PrivateDir(path)) {
      // The unprotected folder is the failure; the staging is simply not used.
      (void)safeio::dirs::RemoveDir(path);
      return base::Fail(err);
    }
    return path;
  }
  return base::Fail(base::NewError("nenhum nome livre para a pasta temporária"));
}

// Removes the staging folder on every way out; after a publish its name is
// gone and nothing is left to remove.
class StageGuard {
 public:
  explicit StageGuard(std::string path) : path_(std::move(path)) {}
  ~StageGuard() {
    std::error_code ec;
    stdfs::remove_all(fsPath(path_), ec);
  }
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;

 private:
  std::string path_;
};

// Writes every entry into the staging folder and reads it back.
std::string stage(const base::Context& ctx, const std::string& staging, const FileSet& set) {
  for (const auto& [key, bytes] : set) {
    const std::string path = KeyPath(staging, key);
    // Parent folders inside the staging folder, each owner-only.
    std::string parent = npath::Dir(path);
    std::vector<std::string> missing;
    while (parent != staging && npath::Within(staging, parent)) {
      missing.push_back(parent);
      parent = npath::Dir(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      auto made = safeio::dirs::MakeDir(*it);
      if (!made) return stopped(ctx, "skipped_write", made.error());
      if (auto err = safeio::PrivateDir(*it)) return stopped(ctx, "skipped_write", err);
    }
    const int64_t limit = static_cast<int64_t>(bytes.size());
    if (auto err = safeio::WriteAtomicCompareLimit(path, safeio::Snapshot{}, bytes, limit)) {
      return stopped(ctx, "skipped_write", err);
    }
    auto back = safeio::ReadLimit(path, limit);
    if (!back) return stopped(ctx, "skipped_verify", back.error());
    if (!back->exists || back->bytes != bytes) return stopped(ctx, "skipped_verify", notExact());
  }
  return "";
}

}  // namespace

std::string SkillDir(std::string_view home) { return npath::Join(npath::Join(home, "skills"), "ferretkit"); }

std::string KeyPath(std::string_view dir, std::string_view key) {
  std::string rel(key);
#ifndef _WIN32
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
#endif
  return npath::Join(dir, rel);
}

bool Exact(std::string_view dir, const FileSet& set) {
  if (set.empty()) return false;
  for (const auto& [key, bytes] : set) {
    if (bytes.empty()) return false;
    // ReadLimit refuses links anywhere on the path and anything but a regular
    // file, and a file larger than the entry.
    auto got = safeio::ReadLimit(KeyPath(dir, key), static_cast<int64_t>(bytes.size()));
    if (!got || !got->exists || got->bytes != bytes) return false;
  }
  return true;
}

bool Pristine(std::string_view dir, const FileSet& set) { return Exact(dir, set) && OnlyOfSet(dir, set); }

std::string InstallSet(const base::Context& ctx, std::string_view home_in, const std::optional<FileSet>& set,
                       size_t expected, const std::optional<FileSet>& earlier) {
  if (!set || set->size() != expected) {
    return stopped(ctx, "invalid_bundle", base::NewError("o pacote embutido não tem o conjunto esperado"));
  }
  const std::string home(home_in);
  const std::string skills = npath::Join(home, "skills");
  const std::string target = SkillDir(home);
  if (auto err = safeio::CheckPath(target)) return stopped(ctx, "skipped_path", err);
  auto kind = examine(target);
  if (!kind) return stopped(ctx, "skipped_path", kind.error());
  const bool fresh = *kind == Kind::kAbsent;
  if (!fresh) {
    if (Exact(target, *set)) return "already_installed";
    if (!earlier || !Pristine(target, *earlier)) return "preserved_existing";
  }

  auto skills_kind = examine(skills);
  if (!skills_kind) return stopped(ctx, "skipped_directory", skills_kind.error());
  if (*skills_kind == Kind::kOther) return stopped(ctx, "skipped_directory", notFolder());
  if (*skills_kind == Kind::kAbsent) {
    // Owner-only from its creation (POSIX): a stop before the tightening
    // below must not leave an open folder that no later run would tighten.
    if (auto made = safeio::dirs::MakeDir(skills); !made) return stopped(ctx, "skipped_directory", made.error());
    if (auto stop = base::FaultPoint("ferretkit.skills.made")) return stopped(ctx, "skipped_directory", stop);
    if (auto err = safeio::PrivateDir(skills)) return stopped(ctx, "skipped_directory", err);
  }

  auto staging = makeUnique(home, kStagePrefix);
  if (!staging) return stopped(ctx, "skipped_staging", staging.error());
  StageGuard guard(*staging);
  if (auto word = stage(ctx, *staging, *set); !word.empty()) return word;

  if (fresh) {
    auto again = examine(target);
    if (!again) return stopped(ctx, "skipped_publish", again.error());
    if (*again != Kind::kAbsent) return stopped(ctx, "skipped_publish", changedMeanwhile());
    if (auto err = safeio::CheckPath(target)) return stopped(ctx, "skipped_publish", err);
    if (auto err = safeio::dirs::RenameNoReplace(*staging, target)) return stopped(ctx, "skipped_publish", err);
    return Exact(target, *set) ? "installed" : stopped(ctx, "skipped_verify", notExact());
  }

  // Upgrade: the untouched earlier version goes into a backup folder first.
  const std::string backups = npath::Join(npath::Join(home, "backups"), "veltrasquimore");
  if (auto err = safeio::CheckPath(backups)) return stopped(ctx, "skipped_backup", err);
  if (auto err = safeio::PrivateDir(backups)) return stopped(ctx, "skipped_backup", err);
  auto holder = makeUnique(backups, kBackupPrefix);
  if (!holder) return stopped(ctx, "skipped_backup", holder.error());
  const std::string old_place = npath::Join(*holder, "ferretkit");
  base::Error moved = Pristine(target, *earlier) ? safeio::dirs::RenameNoReplace(target, old_place) : changedMeanwhile();
  if (moved) {
    (void)safeio::dirs::RemoveDir(*holder);  // only while it is still empty; `moved` is the failure
    return stopped(ctx, "skipped_busy", moved);
  }
  base::Error published = !Pristine(old_place, *earlier) ? changedMeanwhile() : safeio::CheckPath(target);
  if (!published) published = safeio::dirs::RenameNoReplace(*staging, target);
  if (!published) return "upgraded";
  auto now = examine(target);
  // Best effort: a holder that stays behind is empty and harmless.
  if (now && *now == Kind::kAbsent && !safeio::dirs::RenameNoReplace(old_place, target)) (void)safeio::dirs::RemoveDir(*holder);
  return stopped(ctx, "skipped_publish", published);
}

bool EarlierVersionAside(std::string_view home) {
  const auto earlier = EarlierSet();
  if (!earlier) return false;
  const std::string backups = npath::Join(npath::Join(home, "backups"), "veltrasquimore");
  auto entries = list(backups);
  if (!entries) return false;
  for (const auto& [name, is_dir] : *entries) {
    if (is_dir && name.starts_with(kBackupPrefix) && Pristine(npath::Join(npath::Join(backups, name), "ferretkit"), *earlier)) {
      return true;
    }
  }
  return false;
}

std::string Install(const base::Context& ctx, std::string_view home) {
  return InstallSet(ctx, home, CurrentSet(), CurrentVariant().expected, EarlierSet());
}

bool OnlyOfSet(std::string_view dir, const FileSet& set) {
  const std::string root(dir);
  for (std::string_view sub : {"", "agents", "scripts"}) {
    const std::string folder = sub.empty() ? root : npath::Join(root, sub);
    if (!sub.empty()) {
      auto kind = examine(folder);
      if (!kind || *kind == Kind::kOther) return false;
      if (*kind == Kind::kAbsent) continue;
    }
    auto entries = list(folder);
    if (!entries) return false;
    for (const auto& [name, is_dir] : *entries) {
      if (sub.empty() && (name == "agents" || name == "scripts")) {
        if (!is_dir) return false;
        continue;
      }
      const std::string key = sub.empty() ? name : std::string(sub) + "\\" + name;
      auto it = set.find(key);
      if (is_dir || it == set.end() || it->second.empty()) return false;
      // ReadLimit refuses links on the path and anything but a regular file.
      auto got = safeio::ReadLimit(KeyPath(root, key), static_cast<int64_t>(it->second.size()));
      if (!got || !got->exists || got->bytes != it->second) return false;
    }
  }
  return true;
}

Removal RemoveSet(const base::Context& ctx, std::string_view home, const std::optional<FileSet>& set) {
  const std::string target = SkillDir(home);
  if (!set || safeio::CheckPath(target)) return Removal::kKept;
  auto kind = examine(target);
  if (!kind) {
    (void)fault::Record(ctx, kRemoveOperation, kind.error());
    return Removal::kStopped;
  }
  if (*kind == Kind::kAbsent) return Removal::kGone;
  if (*kind != Kind::kDirectory || !OnlyOfSet(target, *set)) return Removal::kKept;
  for (const auto& [key, bytes] : *set) {
    const std::string path = KeyPath(target, key);
    auto present = examine(path);
    if (present && *present == Kind::kAbsent) continue;
    base::Error err = base::FaultPoint("ferretkit.remove.file");
    if (!err) err = safeio::RemoveOwned(path, safeio::Snapshot{true, bytes});
    if (err) {
      // The removal never fails the run; the record says why the skill stayed.
      (void)fault::Record(ctx, kRemoveOperation, err);
      return Removal::kStopped;
    }
  }
  for (const std::string& dir : {npath::Join(target, "scripts"), npath::Join(target, "agents"), target}) {
    // Only empty folders go; one the user filled meanwhile stays.
    auto present = examine(dir);
    if (present && *present == Kind::kAbsent) continue;
    if (auto err = safeio::CheckPath(dir)) return Removal::kKept;
    if (auto err = safeio::dirs::RemoveDir(dir)) {
      (void)fault::Record(ctx, kRemoveOperation, err);
      return Removal::kStopped;
    }
  }
  auto after = examine(target);
  return after && *after == Kind::kAbsent ? Removal::kGone : Removal::kStopped;
}

Removal RemoveOwned(const base::Context& ctx, std::string_view home) { return RemoveSet(ctx, home, CurrentSet()); }

}  // namespace vq::ferretkit
