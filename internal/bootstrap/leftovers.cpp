// The sweep of what killed runs of the bootstrap left behind.
#include "internal/bootstrap/leftovers.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/base/fspath.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/deployment.hpp"
#include "internal/bootstrap/desktop_repair.hpp"
#include "internal/bootstrap/extract.hpp"
#include "internal/bootstrap/fs.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::bootstrap {

namespace {

namespace native = base::path::native;

constexpr std::string_view kSweepOperation = "bootstrap.sweep";

struct entry {
  std::string name;
  std::string path;
  bool regular = false;  // a file, no link
  bool folder = false;   // a real folder, no link or junction
};

// The entries of one folder as they are now; none when it is missing.
base::Result<std::vector<entry>> entriesOf(const std::string& dir) {
  std::vector<entry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(base::FsPath(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail("bootstrap: folder not listed: " + ec.message());
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail("bootstrap: folder not listed: " + ec.message());
    entry e;
    e.name = base::Utf8Path(it->path().filename());
    e.path = native::Join(dir, e.name);
    auto st = safeio::sys::Lstat(e.path, false);
    if (!st) return base::Fail(st.error());
    if (!*st) continue;  // gone meanwhile
    e.regular = (*st)->regular && !(*st)->link;
    e.folder = (*st)->directory && !(*st)->link;
    out.push_back(std::move(e));
  }
  if (ec) return base::Fail("bootstrap: folder not listed: " + ec.message());
  return out;
}

// Whether a journal exists (or cannot be ruled out) at `path`.
bool pending(const std::string& path) {
  auto st = safeio::sys::Lstat(path, false);
  return !st || st->has_value();
}

// The candidate and backup names of a replacement of `target` stopped half way.
void keepHalfSwaps(const std::string& target, std::set<std::string>& kept, bool& doubt) {
  auto found = safeio::FindHalfSwaps(target, safeio::kDefaultLimit);
  if (!found) {
    doubt = true;
    return;
  }
  for (const auto& h : *found) {
    kept.insert(native::Base(h.candidate));
    kept.insert(native::Base(h.backup));
  }
}

// A write candidate, only in the state just read.
base::Error removeCandidate(const std::string& path) {
  auto snap = safeio::ReadLimit(path, safeio::kDefaultLimit);
  if (!snap) return snap.error();
  return safeio::RemoveOwned(path, *snap);
}

// The candidates of one folder, apart from the kept names.
void sweepCandidates(const base::Context& ctx, const std::vector<entry>& list, const std::set<std::string>& kept) {
  for (const auto& e : list) {
    if (!e.regular || !safeio::IsCandidateName(e.name) || kept.contains(e.name)) continue;
    if (base::Error err = removeCandidate(e.path)) (void)fault::Record(ctx, kSweepOperation, err);
  }
}

}  // namespace

bool scratchName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  for (char c : name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void sweepLeftovers(const base::Context& ctx, std::string_view local_app_data) {
  if (!native::IsAbs(local_app_data)) return;
  const std::string root = native::Join(local_app_data, "veltrasquimore");
  const std::string state = native::Join(root, "state");
  if (base::Error err = safeio::CheckPath(state)) {
    (void)fault::Record(ctx, kSweepOperation, err);
    return;  // a link on the way: nothing here is touched
  }

  // An installer that may still run keeps its package and the state folder
  // as they are.
  const bool installerPending = pending(native::Join(state, kMutatorJournalName)) ||
                                pending(native::Join(state, kDesktopJournalName));

  // A swap in flight keeps what its journal names, for its recovery.
  const std::string journal = native::Join(root, kSwapJournalName);
  std::set<std::string> kept;
  bool keepStages = false;
  auto snap = safeio::ReadLimit(journal, safeio::kDefaultLimit);
  if (!snap) {
    keepStages = true;
  } else if (snap->exists) {
    auto j = decodeSwapJournal(snap->bytes);
    if (!j) {
      keepStages = true;  // not ours to read: left for the repair
    } else {
      kept.insert(native::Base(native::Clean(j->candidate)));
      kept.insert(native::Base(native::Clean(j->backup)));
    }
  }
  bool doubt = false;
  keepHalfSwaps(journal, kept, doubt);

  auto list = entriesOf(root);
  if (!list) {
    (void)fault::Record(ctx, kSweepOperation, list.error());
    return;
  }
  for (const auto& e : *list) {
    base::Error err;
    if (e.regular && scratchName(e.name, kDownloadPrefix, kDownloadSuffix)) {
      err = safeio::sys::RemoveFile(e.path);
    } else if (e.folder && scratchName(e.name, kStagePrefix) && !keepStages && !kept.contains(e.name)) {
      err = fs::removeTree(e.path);
    } else if (e.folder && scratchName(e.name, kPackageFolderPrefix) && !installerPending) {
      err = fs::removeTree(e.path);
    }
    if (err) (void)fault::Record(ctx, kSweepOperation, err);
  }
  if (!doubt) sweepCandidates(ctx, *list, kept);

  if (installerPending) return;
  std::set<std::string> keptState;
  bool stateDoubt = false;
  for (std::string_view name : {kMutatorJournalName, kDesktopJournalName}) {
    keepHalfSwaps(native::Join(state, name), keptState, stateDoubt);
  }
  if (stateDoubt) return;
  auto inState = entriesOf(state);
  if (!inState) {
    (void)fault::Record(ctx, kSweepOperation, inState.error());
    return;
  }
  sweepCandidates(ctx, *inState, keptState);
}

}  // namespace vq::bootstrap
