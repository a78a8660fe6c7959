/*
 * Keeps the pending journal of an installer run, names the job and mutex that guard it, and
 * decides whether configuration may be written. A run reserves its journal first, and the journal
 * goes again only while it still holds the bytes written. The gate takes the launch mutex, counts
 * the job's live processes, clears journals it can prove stale and passes only when no journal and
 * no process remain. Nearly all failures come back as uncertain, so doubt refuses the write. The
 * operating system's side is reached through `sys`.
 */
#include "internal/bootstrap/mutator.hpp"

#include <algorithm>
#include <filesystem>

#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/deployment.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/guardian.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/platform/helper.hpp"

namespace vq::bootstrap {

namespace pathn = base::path::native;

namespace {

base::Error uncertainInstall() { return uncertainUpdate(ErrBootstrapInstall()); }
base::Error uncertainWith(const base::Error& err) { return uncertainUpdate(base::Join({ErrBootstrapInstall(), err})); }

// A local static exists from its first use, whatever the order in which other files' globals are
// set up. No lock guards it, so the suffix has to be set before other threads ask for a name.
std::string& suffixStore() {
  static std::string s;
  return s;
}

std::string mutatorJournalPath(std::string_view root) {
  return pathn::Join(pathn::Clean(root), kMutatorJournalName);
}

// The file's last write is older than the system's start: whatever wrote it
// was stopped by the restart.
bool writtenBeforeBoot(const std::string& path) {
  // An unknown start or write time answers false, which leaves the journal in place.
  auto boot = sys::bootTime();
  if (!boot) return false;
  std::error_code ec;
  auto written = std::filesystem::last_write_time(std::filesystem::u8path(path), ec);
  if (ec) return false;
  // File times run on a clock of their own and must be converted before they can be compared with
  // the start time.
  auto written_sys = std::chrono::file_clock::to_sys(written);
  return written_sys < *boot;
}

// A journal that the gate may clear with proof: read now, still ours.
struct found {
  std::string path;
  safeio::Snapshot snapshot;
};

// Unreadable and missing look the same here: there is nothing to clear, and the caller keeps the
// error it already had.
std::optional<found> presentJournal(const std::string& path) {
  auto got = safeio::ReadLimit(path, safeio::kDefaultLimit);
  if (!got || !got->exists) return std::nullopt;
  return found{path, *got};
}

}  // namespace

namespace sys {
const base::Error& ErrMutexBusy() {
  static const base::Error e = base::NewError("bootstrap: launch mutex busy");
  return e;
}
}  // namespace sys

namespace detail {
void setObjectNameSuffix(std::string suffix) { suffixStore() = std::move(suffix); }
const std::string& objectNameSuffix() { return suffixStore(); }
}  // namespace detail

// The suffix is read at each call and is part of the name, so two processes meet in the same job
// only if both set the same one.
std::string mutatorJobName(std::string_view sid) {
  return std::string(kMutatorNamePrefix) + std::string(sid) + detail::objectNameSuffix();
}

std::string mutatorMutexName(std::string_view sid) { return mutatorJobName(sid) + "-launch"; }

// "P" shuts out inherited entries and each "A;;GA" entry grants full access to one account; an
// account that matches neither entry gets none.
std::string mutatorSecurityDescriptor(std::string_view sid) {
  return "D:P(A;;GA;;;" + std::string(sid) + ")(A;;GA;;;SY)";
}

// ---------- the job ----------

mutatingJob::mutatingJob() = default;
mutatingJob::mutatingJob(std::unique_ptr<sys::launchMutex> mutex, std::shared_ptr<State> s)
    : mutex_(std::move(mutex)), s_(std::move(s)) {}
mutatingJob::mutatingJob(mutatingJob&&) noexcept = default;
// What this object holds is given up through close() first, since a plain member move would
// replace a held mutex without calling release(). The source is left empty, so its destructor has
// nothing to release.
mutatingJob& mutatingJob::operator=(mutatingJob&& other) noexcept {
  if (this != &other) {
    close();
    mutex_ = std::move(other.mutex_);
    s_ = std::move(other.s_);
  }
  return *this;
}
mutatingJob::~mutatingJob() { close(); }

base::Error mutatingJob::unlock() {
  if (!mutex_) return base::Error();
  base::Error err = mutex_->release();
  // Dropped even when the release failed: the error is reported once, and a second call finds no
  // mutex and succeeds.
  mutex_.reset();
  return err;
}

void mutatingJob::close() {
  // The release error of a job given up has no taker: the caller already
  // has its outcome.
  (void)unlock();
  s_.reset();
}

bool mutatingJob::locked() const { return mutex_ != nullptr; }

base::Result<mutatingJob> openMutatingJobLockedFor(uint32_t wait_ms) {
  auto sid = platform::currentSID();
  if (!sid) return base::Fail(uncertainWith(sid.error()));
  auto job = sys::openLocked(*sid, wait_ms);
  if (!job) return base::Fail(uncertainWith(job.error()));
  return job;
}

// No waiting: a mutex held elsewhere fails the call at once.
base::Result<mutatingJob> openMutatingJobLocked() { return openMutatingJobLockedFor(0); }

// ---------- journal ----------

std::string mutatorJournalJSON(std::string_view nonce) {
  base::JsonWriter w;
  w.BeginObject()
      .Member("schema_version", 1)
      .Member("state", kMutatorJournalState)
      .Member("nonce", nonce)
      .EndObject();
  return w.Take();
}

// An unusable root and an unreadable journal count like a present one; only a read that finds no
// file passes.
base::Error assertMutatingJournalAbsent(std::string_view root) {
  if (root.empty() || !pathn::IsAbs(root)) return uncertainInstall();
  auto got = safeio::ReadLimit(mutatorJournalPath(root), safeio::kDefaultLimit);
  if (!got) return uncertainWith(got.error());
  if (got->exists) return uncertainInstall();
  return base::Error();
}

base::Result<mutatingReservation> reserveMutatingJournal(std::string_view root) {
  if (base::Error err = assertMutatingJournalAbsent(root)) return base::Fail(err);
  if (base::Error err = safeio::PrivateDir(pathn::Clean(root))) return base::Fail(uncertainWith(err));
  auto nonce = journalNonce();
  // No journal has been written yet, so this failure can say that the update did not start instead
  // of being uncertain.
  if (!nonce) return base::Fail(updateNotStarted(base::Join({ErrBootstrapInstall(), nonce.error()})));
  mutatingReservation r;
  r.path = mutatorJournalPath(root);
  r.snapshot = safeio::Snapshot{true, mutatorJournalJSON(*nonce)};
  // The empty snapshot demands that no file exists at the moment of writing, so a journal created
  // since the check above makes this fail instead of being overwritten.
  if (base::Error err =
          safeio::WriteAtomicCompareLimit(r.path, safeio::Snapshot{}, r.snapshot.bytes, safeio::kDefaultLimit)) {
    return base::Fail(uncertainWith(err));
  }
  return r;
}

base::Error mutatingReservation::clear() const {
  auto got = safeio::ReadLimit(path, safeio::kDefaultLimit);
  if (!got) return uncertainWith(got.error());
  if (!got->exists) return base::Error();  // the guardian was first
  // Compared with the bytes this reservation wrote, not with those just read, so a journal with
  // another nonce is not removed.
  if (base::Error err = safeio::RemoveOwned(path, snapshot)) return uncertainWith(err);
  return base::Error();
}

// ---------- the gate ----------

std::string stateFolderOf(std::string_view local_app_data) {
  // An empty folder stays empty instead of turning into a path with no host folder in front;
  // assertMutatingJournalAbsent refuses an empty root.
  if (local_app_data.empty()) return std::string();
  return pathn::Join(pathn::Join(local_app_data, "veltrasquimore"), "state");
}

base::Error AssertMutationReady(const platform::Host& host) {
  return AssertNoPendingMutator(stateFolderOf(host.LocalAppData));
}

base::Error AssertNoPendingMutator(std::string_view root) {
  // A desktop journal present before the lock may yet be proven stale under
  // it; a bad root or an unreadable journal may not.
  if (!usableStateRoot(root)) return assertNoDesktopDeployment(root);
  const std::string desktopPath = pathn::Join(pathn::Clean(root), kDesktopJournalName);
  if (base::Error err = assertNoDesktopDeployment(root)) {
    auto got = safeio::ReadLimit(desktopPath, safeio::kDefaultLimit);
    if (!got || !got->exists) return err;
  }
  // From here the mutex is held until unlock() or, on an early return, the destructor, so no other
  // launch can start between the checks below.
  auto job = openMutatingJobLocked();
  if (!job) return job.error();
  // A failed count does not return yet: it rules out both clearings and is reported after the
  // journal errors.
  auto live = job->active();

  // A mutator journal whose job is empty under the mutex: its guardian is
  // gone or about to find it gone. The guardian's own proof clears it.
  base::Error mutatorErr = assertMutatingJournalAbsent(root);
  if (mutatorErr && live && *live == 0) {
    if (auto j = presentJournal(mutatorJournalPath(root));
        j && guardianNonce(j->snapshot.exists, j->snapshot.bytes)) {
      // An empty error means removed; the folder is then read again instead of assumed clear. If
      // the removal fails, the earlier error stands.
      if (!safeio::RemoveOwned(j->path, j->snapshot)) mutatorErr = assertMutatingJournalAbsent(root);
    }
  }

  // A desktop journal written before this system started, with no installer
  // left in the job: the deployment it guarded ended with the restart.
  base::Error desktopErr = assertNoDesktopDeployment(root);
  // Depends on the step above: a mutator journal that is still there also blocks the clearing of
  // the desktop one.
  if (desktopErr && !mutatorErr && live && *live == 0) {
    if (auto j = presentJournal(desktopPath);
        j && desktopJournalWellFormed(j->snapshot.bytes) && writtenBeforeBoot(j->path)) {
      if (!safeio::RemoveOwned(j->path, j->snapshot)) desktopErr = assertNoDesktopDeployment(root);
    }
  }

  if (desktopErr) return desktopErr;
  if (mutatorErr) return mutatorErr;
  if (!live) return uncertainWith(live.error());
  // Refused even without any journal, because a process in the job may still be changing things.
  if (*live != 0) return uncertainInstall();
  // Released explicitly so that a failure refuses the write; the destructor would drop that error.
  if (base::Error err = job->unlock()) return uncertainWith(err);
  return base::Error();
}

// ---------- environment block ----------

base::Result<std::u16string> mutatingEnvironmentBlock(const std::vector<std::string>& env) {
  std::vector<std::string> sorted = env;
  for (const auto& e : sorted) {
    // A NUL inside an entry would end it early and turn the rest into an entry of its own.
    if (e.find('=') == std::string::npos || e.find('\0') != std::string::npos) {
      return base::Fail(ErrBootstrapInstall());
    }
  }
  // Only ASCII letters change, whatever the locale; other bytes are compared as they are.
  auto upper = [](std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  };
  // Stable, so entries equal apart from case keep their given order. "path=b", "HOME=a" becomes
  // HOME=a, NUL, path=b, NUL, NUL.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
  std::string text;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) text.push_back('\0');
    text += sorted[i];
  }
  // The loop writes a NUL only between entries, so both closing ones are added here; an empty list
  // gives just these two.
  text.push_back('\0');
  text.push_back('\0');
  return base::Utf8ToUtf16(text);
}

}  // namespace vq::bootstrap
