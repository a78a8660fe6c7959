// What stopped runs of the migration left behind, swept at the start of every
// run once no journal is pending: candidates of file writes in the journal
// folders, staged candidates and kept files beside the rollouts, and backup
// folders. Links are never followed,
// files go only in the state just read, and a half swap whose target is
// missing stays for the run that finishes it.
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "internal/base/fspath.hpp"
#include "internal/base/path.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history.hpp"

namespace vq::probe {

namespace {

namespace fs = std::filesystem;
namespace np = base::path::native;

constexpr std::string_view kSweepOperation = "history-migration.sweep";

using base::FsPath;
using base::Utf8Path;

// The temporary names of safeio's writes and streams.
bool ourTemporary(std::string_view name) {
  return safeio::IsCandidateName(name) || safeio::IsStreamCandidateName(name);
}

// Sub-folders of `dir` that are real folders (no link or junction).
std::vector<std::string> folders(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string p = np::Join(dir, Utf8Path(it->path().filename()));
    std::error_code sc;
    if (fs::symlink_status(FsPath(p), sc).type() == fs::file_type::directory && !safeio::CheckPath(p)) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace

void historyJob::sweepLeftovers(const std::vector<historyThread>& rows) {
  auto record = [&](const std::vector<base::Error>& errors) {
    for (const auto& e : errors) (void)fault::Record(ctx, kSweepOperation, e);
  };
  // The journal folder and its origin folders.
  record(safeio::SweepCandidates(journal, {"pending-family.json", "pending.json"}, ourTemporary));
  for (std::string_view sub : {"origins", "physical-origins"}) {
    record(safeio::SweepCandidates(np::Join(journal, sub), {}, ourTemporary));
  }
  // Backup folders: nothing reads one once no journal names it (the plans
  // of this build make none; earlier builds kept whole copies in them).
  for (const auto& dir : folders(journal)) {
    if (!matchBackupDir(np::Base(dir))) continue;
    if (auto e = safeio::RemoveTree(dir)) record({e});
  }
  // Beside the rollouts: a row's file missing with a swap pair beside it is
  // an interrupted replacement, kept.
  std::map<std::string, std::vector<std::string>> targets;
  for (const auto& row : rows) {
    std::string p = np::IsAbs(row.path) ? np::Clean(row.path) : np::Join(home, row.path);
    if (p.ends_with(".zst")) p.resize(p.size() - 4);
    targets[historyPathKey(np::Dir(p))].push_back(np::Base(p));
    targets[historyPathKey(np::Dir(p))].push_back(np::Base(p) + ".zst");
  }
  std::vector<std::string> pending;
  for (std::string_view top : {"sessions", "archived_sessions"}) {
    std::string dir = np::Join(home, top);
    if (!safeio::CheckPath(dir)) pending.push_back(dir);
  }
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    auto t = targets.find(historyPathKey(dir));
    record(safeio::SweepCandidates(dir, t == targets.end() ? std::vector<std::string>{} : t->second, ourTemporary));
    for (auto& sub : folders(dir)) pending.push_back(std::move(sub));
  }
}

}  // namespace vq::probe
