#include <filesystem>
#include <set>
#include <system_error>

#include "internal/base/crypto.hpp"
#include "internal/base/path.hpp"
#include "internal/ferretkit/ferretkit.hpp"
#include "internal/ferretkit/fs.hpp"
#include "internal/ferretkit/skillset.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::ferretkit {

namespace {

namespace stdfs = std::filesystem;
namespace npath = base::path::native;

constexpr std::string_view kStagePrefix = ".ferretkit-stage-";
constexpr std::string_view kBackupPrefix = "ferretkit-v1-";

stdfs::path fsPath(std::string_view utf8) { return stdfs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string fsName(const stdfs::path& p) {
  const std::u8string s = p.filename().u8string();
  return std::string(s.begin(), s.end());
}

enum class Kind { kAbsent, kDirectory, kOther };

// The entry itself, links not followed; nullopt when it cannot be examined.
std::optional<Kind> examine(const std::string& path) {
  std::error_code ec;
  auto st = stdfs::symlink_status(fsPath(path), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Kind::kAbsent;
    return std::nullopt;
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
std::optional<std::string> makeUnique(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = npath::Join(parent, std::string(prefix) + base::RandomHex(8));
    if (safeio::CheckPath(path)) return std::nullopt;
    auto made = fs::MakeDir(path);
    if (!made) return std::nullopt;
    if (!*made) continue;
    if (safeio::PrivateDir(path)) {
      // The unprotected folder is the failure; the staging is simply not used.
      (void)fs::RemoveDir(path);
      return std::nullopt;
    }
    return path;
  }
  return std::nullopt;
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
std::string stage(const std::string& staging, const FileSet& set) {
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
      auto made = fs::MakeDir(*it);
      if (!made) return "skipped_write";
      if (safeio::PrivateDir(*it)) return "skipped_write";
    }
    const int64_t limit = static_cast<int64_t>(bytes.size());
    if (safeio::WriteAtomicCompareLimit(path, safeio::Snapshot{}, bytes, limit)) return "skipped_write";
    auto back = safeio::ReadLimit(path, limit);
    if (!back || !back->exists || back->bytes != bytes) return "skipped_verify";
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

bool Pristine(std::string_view dir, const FileSet& set) {
  if (!Exact(dir, set)) return false;
  const std::string root(dir);
  for (std::string_view sub : {"", "agents", "scripts"}) {
    auto entries = list(sub.empty() ? root : npath::Join(root, sub));
    if (!entries) return false;
    for (const auto& [name, is_dir] : *entries) {
      if (sub.empty() && (name == "agents" || name == "scripts")) {
        if (!is_dir) return false;
        continue;
      }
      const std::string key = sub.empty() ? name : std::string(sub) + "\\" + name;
      if (!set.contains(key)) return false;
    }
  }
  return true;
}

std::string InstallSet(std::string_view home_in, const std::optional<FileSet>& set, size_t expected,
                       const std::optional<FileSet>& earlier) {
  if (!set || set->size() != expected) return "invalid_bundle";
  const std::string home(home_in);
  const std::string skills = npath::Join(home, "skills");
  const std::string target = SkillDir(home);
  if (safeio::CheckPath(target)) return "skipped_path";
  auto kind = examine(target);
  if (!kind) return "skipped_path";
  const bool fresh = *kind == Kind::kAbsent;
  if (!fresh) {
    if (Exact(target, *set)) return "already_installed";
    if (!earlier || !Pristine(target, *earlier)) return "preserved_existing";
  }

  auto skills_kind = examine(skills);
  if (!skills_kind || *skills_kind == Kind::kOther) return "skipped_directory";
  if (*skills_kind == Kind::kAbsent && safeio::PrivateDir(skills)) return "skipped_directory";

  auto staging = makeUnique(home, kStagePrefix);
  if (!staging) return "skipped_staging";
  StageGuard guard(*staging);
  if (auto word = stage(*staging, *set); !word.empty()) return word;

  if (fresh) {
    auto again = examine(target);
    if (!again || *again != Kind::kAbsent || safeio::CheckPath(target)) return "skipped_publish";
    if (fs::RenameNoReplace(*staging, target)) return "skipped_publish";
    return Exact(target, *set) ? "installed" : "skipped_verify";
  }

  // Upgrade: the untouched earlier version goes into a backup folder first.
  const std::string backups = npath::Join(npath::Join(home, "backups"), "veltrasquimore");
  if (safeio::CheckPath(backups) || safeio::PrivateDir(backups)) return "skipped_backup";
  auto holder = makeUnique(backups, kBackupPrefix);
  if (!holder) return "skipped_backup";
  const std::string old_place = npath::Join(*holder, "ferretkit");
  if (!Pristine(target, *earlier) || fs::RenameNoReplace(target, old_place)) {
    (void)fs::RemoveDir(*holder);  // only while it is still empty
    return "skipped_busy";
  }
  if (Pristine(old_place, *earlier) && !safeio::CheckPath(target) && !fs::RenameNoReplace(*staging, target)) {
    return "upgraded";
  }
  auto now = examine(target);
  // Best effort: a holder that stays behind is empty and harmless.
  if (now && *now == Kind::kAbsent && !fs::RenameNoReplace(old_place, target)) (void)fs::RemoveDir(*holder);
  return "skipped_publish";
}

std::string Install(std::string_view home) {
  return InstallSet(home, CurrentSet(), CurrentVariant().expected, EarlierSet());
}

void RemoveSet(std::string_view home, const std::optional<FileSet>& set) {
  const std::string target = SkillDir(home);
  if (!set || safeio::CheckPath(target) || !Pristine(target, *set)) return;
  for (const auto& [key, bytes] : *set) {
    if (safeio::RemoveOwned(KeyPath(target, key), safeio::Snapshot{true, bytes})) return;
  }
  for (const std::string& dir : {npath::Join(target, "scripts"), npath::Join(target, "agents"), target}) {
    // Only empty folders go; one the user filled stays, which is the point.
    if (!safeio::CheckPath(dir)) (void)fs::RemoveDir(dir);
  }
}

void RemoveOwned(std::string_view home) { RemoveSet(home, CurrentSet()); }

}  // namespace vq::ferretkit
