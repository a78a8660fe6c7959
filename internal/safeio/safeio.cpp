/*
 * Reads, replaces, creates and deletes files so that a change by someone else is noticed and an
 * interrupted replacement can be finished later. State travels as a Snapshot, existence plus
 * bytes: a caller reads one, decides, and hands it back as the expected state, and a mismatch
 * gives ErrChanged(). New bytes go into a synced private candidate beside the target and are then
 * swapped in. The backup's name is computed from the candidate's and the target's names, so
 * FindHalfSwaps and FinishSwap can pair the files after a stop, and SweepCandidates can spare such
 * pairs while it deletes other leftovers.
 */
#include "internal/safeio/safeio.hpp"

#include "internal/base/faultpoint.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/syserror.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::safeio {

namespace {

constexpr std::string_view kCandidatePrefix = ".veltrasquimore-";
constexpr std::string_view kCandidateSuffix = ".tmp";
// Random candidates and swap backups share this length, so a folder listing filtered by
// IsCandidateName holds both kinds.
constexpr size_t kCandidateDigits = 32;

// The names in a folder that `keep` accepts (all without one); none when the
// folder is missing.
base::Result<std::vector<std::string>> folderNames(const std::string& dir,
                                                   const std::function<bool(std::string_view)>& keep = nullptr) {
  std::error_code ec;
  // Going through char8_t makes the path UTF-8 on every platform; a plain char string would be
  // read in the active code page on Windows.
  const std::filesystem::path folder(std::u8string(dir.begin(), dir.end()));
  std::vector<std::string> names;
  // A failed step sets `ec` and ends the loop, and the check below then fails the whole call, so a
  // caller never works on half a listing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto u = it->path().filename().u8string();
    std::string name(u.begin(), u.end());
    if (!keep || keep(name)) names.push_back(std::move(name));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::WrapError(std::string(kMsgRead) + ec.message(), base::NewError(ec.message())));
  }
  return names;
}

}  // namespace

// ".veltrasquimore-" + 32 lowercase hex digits + ".tmp".
bool IsCandidateName(std::string_view name) {
  // 16 + 32 + 4 = 52 characters. With the exact length settled first, prefix, digits and suffix
  // cannot overlap.
  if (name.size() != kCandidatePrefix.size() + kCandidateDigits + kCandidateSuffix.size()) return false;
  if (!name.starts_with(kCandidatePrefix) || !name.ends_with(kCandidateSuffix)) return false;
  for (char c : name.substr(kCandidatePrefix.size(), kCandidateDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The same prefix and suffix around 1 to 20 decimal digits. A name with 32 digits is too long for
// it, so no name satisfies both this and IsCandidateName.
bool IsStreamCandidateName(std::string_view name) {
  // `<=` refuses a name without digits and makes sure that prefix and suffix can both be cut off
  // below.
  if (name.size() <= kCandidatePrefix.size() + kCandidateSuffix.size()) return false;
  if (!name.starts_with(kCandidatePrefix) || !name.ends_with(kCandidateSuffix)) return false;
  std::string_view digits = name;
  digits.remove_prefix(kCandidatePrefix.size());
  digits.remove_suffix(kCandidateSuffix.size());
  if (digits.size() > 20) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A pure function of the two names: after a stop the backup is found again by computing it, with
// nothing recorded. The newline keeps the pairs "ab", "c" and "a", "bc" from giving the same seed.
// The first 32 of the 64 hash digits fill the candidate form.
std::string SwapBackupName(std::string_view candidate_name, std::string_view target_name) {
  std::string seed(candidate_name);
  seed += '\n';
  seed += target_name;
  return std::string(kCandidatePrefix) + Hash(seed).substr(0, kCandidateDigits) + std::string(kCandidateSuffix);
}

const base::Error& ErrChanged() {
  static const base::Error err =
      base::NewError(kMsgChanged);
  return err;
}

// A missing file and an empty one have the same bytes, so existence is compared too.
bool Same(const Snapshot& a, const Snapshot& b) { return a.exists == b.exists && a.bytes == b.bytes; }

void WriteJson(base::JsonWriter& w, const Snapshot& s) {
  w.BeginObject();
  w.Member("exists", s.exists);
  // Empty bytes are left out: an existing empty file becomes {"exists":true}, which
  // SnapshotFromJson reads back as the same snapshot.
  if (!s.bytes.empty()) w.Member("bytes", base::Base64Encode(s.bytes));
  w.EndObject();
}

std::string ToJson(const Snapshot& s) {
  base::JsonWriter w;
  WriteJson(w, s);
  return w.Take();
}

// Strict on purpose of comparison: an unknown member, a wrong type or broken Base64 gives nullopt,
// since a half-understood snapshot would later be used as an expected state.
std::optional<Snapshot> SnapshotFromJson(const base::JsonValue& v) {
  if (!v.IsObject()) return std::nullopt;
  Snapshot s;
  bool have_exists = false;
  for (const auto& [name, member] : v.members) {
    if (name == "exists") {
      if (!member.IsBool()) return std::nullopt;
      s.exists = member.boolean;
      have_exists = true;
    } else if (name == "bytes") {
      if (!member.IsString()) return std::nullopt;
      auto bytes = base::Base64Decode(member.string);
      if (!bytes) return std::nullopt;
      s.bytes = std::move(*bytes);
    } else {
      return std::nullopt;
    }
  }
  // "exists" is required, and a missing file cannot have bytes.
  if (!have_exists || (!s.exists && !s.bytes.empty())) return std::nullopt;
  return s;
}

std::string Hash(std::string_view bytes) { return base::Sha256Hex(bytes); }

// Walks from the path up to its root and refuses a link at any level: for /a/b/c it looks at
// /a/b/c, /a/b, /a and /. Parts that do not exist yet pass, so the path of a new file can be
// checked before its folders are made.
base::Error CheckPath(std::string_view path) {
  if (!sys::IsAbs(path)) return base::NewError(kMsgPathRelative);
  std::string cur = sys::Clean(path);
  if (sys::IsNetwork(cur)) return base::NewError(kMsgPathNetwork);
  for (;;) {
    auto st = sys::Lstat(cur, false);
    if (!st) return fault::Wrap(kMsgPathInaccessible, "path.lstat", st.error());
    if (*st && (*st)->link) return base::NewError(kMsgPathLink);
    std::string parent = sys::Dir(cur);
    // The parent of a root is the root itself, which ends the walk.
    if (parent == cur) return {};
    cur = std::move(parent);
  }
}

// A missing file is a result, a Snapshot with `exists` false, and not an error; callers that need
// the file must look at `exists`. A file above the limit is refused, never cut short.
base::Result<Snapshot> ReadLimit(std::string_view path, int64_t limit) {
  if (limit <= 0) return base::Fail(kMsgSizeLimit);
  if (auto err = CheckPath(path)) return base::Fail(err);
  const std::string p = sys::Clean(path);
  auto file = sys::File::OpenRead(p);
  if (!file) {
    if (sys::IsNotFound(file.error())) return Snapshot{};
    return base::Fail(fault::Wrap(kMsgReadFailed, "file.open", file.error()));
  }
  // Asks the open handle, not the name, so type and size belong to the very file that is read
  // below.
  auto st = file->Fstat();
  if (!st) return base::Fail(fault::Wrap(kMsgReadNotRegular, "file.stat", st.error()));
  if (!st->regular || st->size > static_cast<uint64_t>(limit)) {
    return base::Fail(kMsgReadNotRegular);
  }
  // Read at most limit + 1 bytes: one more than allowed proves the file grew.
  Snapshot out;
  out.exists = true;
  // Computed unsigned, so even the largest int64 limit does not overflow. With limit 100 the cap
  // is 101: a file that was 100 bytes at the stat and has grown since yields 101 bytes and is
  // refused after the loop.
  const uint64_t cap = static_cast<uint64_t>(limit) + 1;
  out.bytes.reserve(static_cast<size_t>(st->size));
  char buf[65536];
  while (out.bytes.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, cap - out.bytes.size()));
    auto n = file->Read(buf, want);
    if (!n) return base::Fail(fault::Wrap(kMsgReadIncomplete, "file.read", n.error()));
    if (*n == 0) break;
    out.bytes.append(buf, *n);
  }
  if (out.bytes.size() > static_cast<uint64_t>(limit)) return base::Fail(kMsgReadIncomplete);
  return out;
}

base::Result<Snapshot> Read(std::string_view path) { return ReadLimit(path, kDefaultLimit); }

// The link check comes before the folders are made, so they are not created through a link.
// SecurePath also runs on a folder that was there already.
base::Error PrivateDir(std::string_view path) {
  if (auto err = CheckPath(path)) return err;
  const std::string p = sys::Clean(path);
  if (auto err = sys::MkdirAll(p)) {
    return fault::Wrap(kMsgDirectoryCreate, "directory.create", err);
  }
  return sys::SecurePath(p, true);
}

namespace {

// Deletes the candidate on every way out of a write.
class CandidateGuard {
 public:
  explicit CandidateGuard(std::string path) : path_(std::move(path)) {}
  ~CandidateGuard() {
    // A leftover candidate carries the private prefix and is never read.
    if (!path_.empty()) (void)sys::RemoveFile(path_);
  }
  CandidateGuard(const CandidateGuard&) = delete;
  CandidateGuard& operator=(const CandidateGuard&) = delete;
  // The candidate became the target.
  void Release() { path_.clear(); }

 private:
  // Empty after Release(), which the destructor takes as nothing to delete.
  std::string path_;
};

// A new owner-only candidate in `dir` holding `data`, synced and closed; on
// a failure it is gone again.
base::Result<std::string> syncedCandidate(const std::string& dir, std::string_view data) {
  // 16 random bytes give the 32 hex digits that IsCandidateName asks for.
  auto random = base::RandomBytes(16);
  if (!random) return base::Fail(random.error());
  const std::string candidate =
      sys::Join(dir, std::string(kCandidatePrefix) + base::HexLower(*random) + std::string(kCandidateSuffix));
  auto file = sys::File::CreateExclusive(candidate);
  if (!file) return base::Fail(fault::Wrap(kMsgWriteCandidate, "file.create-candidate", file.error()));
  // Armed only after the exclusive creation succeeded; any earlier, a name clash would delete
  // somebody else's file.
  CandidateGuard guard(candidate);
  // Access is narrowed while the file is still empty, so the data never lies there under wider
  // rights.
  if (auto err = sys::SecurePath(candidate, false)) {
    (void)file->Close();  // the candidate is discarded; err is the failure
    return base::Fail(err);
  }
  base::Error io = file->WriteAll(data);
  if (!io) io = file->Sync();
  // Closes after a failed write too, and by hand: `guard` is destroyed before `file`, so its
  // removal would otherwise meet an open handle.
  base::Error closed = file->Close();
  if (io || closed) {
    return base::Fail(fault::Wrap(kMsgWriteIncomplete, "file.write-sync-close", base::Join({io, closed})));
  }
  // From here on the caller owns the candidate and needs a guard of its own.
  guard.Release();
  return candidate;
}

}  // namespace

namespace {

// The old target's bytes under the swap's backup name, unless a file is
// there already (the replacement moved the target there itself).
base::Error writeOldCopy(const std::string& backup, std::string_view bytes) {
  auto st = sys::Lstat(backup, false);
  if (!st) return st.error();
  if (*st) return {};
  auto file = sys::File::CreateExclusive(backup);
  if (!file) return file.error();
  // Synced like a candidate, because after a stop FinishSwap relies on this copy being complete.
  base::Error io = file->WriteAll(bytes);
  if (!io) io = file->Sync();
  base::Error closed = file->Close();
  if (io || closed) {
    (void)sys::RemoveFile(backup);  // a partial copy is no copy; io/closed is the failure
    return base::Join({io, closed});
  }
  return {};
}

}  // namespace

// Replaces the target only if it still equals `expected`; a snapshot with `exists` false means
// that the file must not be there. The order is compare, write the candidate, read it back,
// compare again, swap, read the target back. Until the swap an error leaves the target alone; an
// error from the last read comes after it, so a caller cannot take every error to mean that the
// old bytes are still in place.
base::Error WriteAtomicCompareLimit(std::string_view path, const Snapshot& expected, std::string_view data,
                                    int64_t limit) {
  if (limit <= 0 || data.size() > static_cast<uint64_t>(limit)) {
    return base::NewError(kMsgSizeExceeded);
  }
  if (auto err = CheckPath(path)) return err;
  const std::string target = sys::Clean(path);

  auto before = ReadLimit(target, limit);
  if (!before) return before.error();
  if (!Same(*before, expected)) return ErrChanged();

  const std::string dir = sys::Dir(target);
  if (auto err = sys::MkdirAll(dir)) {
    return fault::Wrap(kMsgDirectoryNotWritable, "directory.create", err);
  }

  // The candidate lies in the target's own folder, so the swap is a rename within one folder and
  // not a copy between volumes.
  auto made = syncedCandidate(dir, data);
  if (!made) return made.error();
  const std::string candidate = *made;
  CandidateGuard guard(candidate);

  auto written = ReadLimit(candidate, limit);
  if (!written) {
    return fault::Wrap(kMsgVerifyCandidate, "file.verify-candidate", written.error());
  }
  // Read back while the old target is still untouched, so a bad write costs nothing but the
  // candidate.
  if (!written->exists || written->bytes != data) {
    return base::NewError(kMsgVerifyCandidate);
  }

  if (auto err = base::FaultPoint("safeio.write.before-recheck")) return err;
  // Catches a change made while the candidate was being written and synced.
  auto again = ReadLimit(target, limit);
  if (!again) return again.error();
  if (!Same(*again, expected)) return ErrChanged();

  if (auto err = base::FaultPoint("safeio.write.before-swap")) return err;
  const std::string backup = sys::Join(dir, SwapBackupName(sys::Base(candidate), sys::Base(target)));
  if (expected.exists) {
    // A test stops here as a kill inside the replacement would, after its first step.
    if (auto stop = base::FaultPoint("safeio.swap.half:" + sys::Base(target))) {
      // Keeps the candidate and moves the target to the backup name: target absent, both files of
      // the pair present, which is the state FindHalfSwaps looks for.
      guard.Release();
      if (auto err = sys::SwapCandidate(target, backup, "", false)) return err;
      return stop;
    }
  }
  // A test makes the swap fail here, and may first take the target away as a
  // replacement that deleted it would.
  base::Error swapped = base::FaultPoint("safeio.swap:" + sys::Base(target));
  if (!swapped) swapped = sys::SwapCandidate(candidate, target, backup, expected.exists);
  if (swapped) {
    // With the target gone (or not known to be there) the candidate may hold
    // the only copy of the new bytes: it stays and is named; a pair with the
    // backup is finished by the next run (FinishSwap).
    auto st = sys::Lstat(target, false);
    // A failed Lstat counts like a missing target, because deleting the candidate on a guess could
    // lose the new bytes.
    if (!st || !*st) {
      guard.Release();
      // A replacement that deleted the target leaves no old copy: one under
      // the backup name makes the pair the next run finishes.
      if (st && expected.exists) (void)writeOldCopy(backup, expected.bytes);
      // Named outside the technical record, whose scrubbing hides hex runs.
      return base::WrapError(std::string(kMsgReplace) + std::string(kMsgReplaceKept) + candidate,
                             fault::Wrap(kMsgReplace, "file.replace", swapped));
    }
    // The target is still there, so the guard removes the candidate on return and no file has to
    // be named.
    return fault::Wrap(kMsgReplace, "file.replace", swapped);
  }
  guard.Release();

  auto after = ReadLimit(target, limit);
  if (!after) {
    return fault::Wrap(kMsgVerifyFinal, "file.verify-replacement", after.error());
  }
  if (!after->exists || after->bytes != data) {
    return base::NewError(kMsgVerifyFinal);
  }
  return {};
}

// For a file that must be new: any entry at the name, even a folder, gives ErrChanged(). The data
// is synced before the move, but unlike WriteAtomicCompareLimit neither the candidate nor the
// target is read back.
base::Error CreateDurable(std::string_view path, std::string_view data, int64_t limit) {
  if (limit <= 0 || data.size() > static_cast<uint64_t>(limit)) return base::NewError(kMsgSizeExceeded);
  if (auto err = CheckPath(path)) return err;
  const std::string target = sys::Clean(path);
  const std::string dir = sys::Dir(target);
  auto folder = sys::Lstat(dir, false);
  if (!folder || !*folder) {
    if (auto err = sys::MkdirAll(dir)) return fault::Wrap(kMsgDirectoryNotWritable, "directory.create", err);
  }
  auto present = sys::Lstat(target, false);
  if (!present) return fault::Wrap(kMsgReadFailed, "file.stat", present.error());
  if (*present) return ErrChanged();
  auto made = syncedCandidate(dir, data);
  if (!made) return made.error();
  const std::string candidate = *made;
  CandidateGuard guard(candidate);
  if (auto err = base::FaultPoint("safeio.create.before-move")) return err;
  if (auto err = sys::SwapCandidate(candidate, target, "", false)) {
    // Someone may take the name between the check above and the move; that gives the same error as
    // a name taken from the start.
    if (sys::IsExists(err)) return ErrChanged();
    return fault::Wrap(kMsgReplace, "file.replace", err);
  }
  guard.Release();
  return {};
}

base::Error WriteAtomicCompare(std::string_view path, const Snapshot& expected, std::string_view data) {
  return WriteAtomicCompareLimit(path, expected, data, kDefaultLimit);
}

// Takes whatever is there now as the expected state, so it overwrites any content, yet a change
// during the write itself still ends in ErrChanged().
base::Error WritePrivate(std::string_view path, std::string_view data) {
  auto current = ReadLimit(path, kDefaultLimit);
  if (!current) return current.error();
  return WriteAtomicCompareLimit(path, *current, data, kDefaultLimit);
}

// Stores the source under a fresh name and returns its path. The name is the kind, a time stamp
// and 24 hex digits from 12 random bytes, ending in ".bak", or in ".bak.absent" when the source
// did not exist.
base::Result<std::string> Backup(std::string_view folder, std::string_view kind, const Snapshot& source) {
  if (auto err = PrivateDir(folder)) return base::Fail(err);
  auto random = base::RandomBytes(12);
  if (!random) return base::Fail(random.error());
  if (kind != "config" && kind != "catalog") return base::Fail(kMsgBackupKind);

  std::string name = std::string(kind) + "-" + base::FileStamp(base::Now()) + "-" + base::HexLower(*random) + ".bak";
  std::string content;
  if (source.exists) {
    content = source.bytes;
  } else {
    name += ".absent";
    // A missing source gets a file as well, with fixed content and its own suffix, so it cannot be
    // mistaken for the backup of an empty file.
    content = std::string(kAbsentBackupContent);
  }
  const std::string path = sys::Join(sys::Clean(folder), name);
  // The default Snapshot expects no file at the name, so an older backup is never overwritten.
  if (auto err = WriteAtomicCompareLimit(path, Snapshot{}, content, kDefaultLimit)) {
    return base::Fail(base::WrapError(std::string(kMsgBackup) + err.Text(), err));
  }
  auto check = Read(path);
  if (!check) return base::Fail(fault::Wrap(kMsgBackupUnverified, "file.verify-backup", check.error()));
  if (!check->exists || check->bytes != content) return base::Fail(kMsgBackupUnverified);
  return path;
}

// Deletes the file only while it still holds the expected bytes. Missing and expected to be
// missing is success; missing although bytes were expected is ErrChanged().
base::Error RemoveOwned(std::string_view path, const Snapshot& expected) {
  auto current = Read(path);
  if (!current) return current.error();
  if (!Same(*current, expected)) return ErrChanged();
  if (!current->exists) return {};
  if (auto err = sys::RemoveFile(sys::Clean(path))) {
    return fault::Wrap(kMsgRemove, "file.remove-owned", err);
  }
  return {};
}

base::Error MoveNoReplace(std::string_view from, std::string_view to) {
  if (auto err = CheckPath(from)) return err;
  if (auto err = CheckPath(to)) return err;
  if (auto err = sys::SwapCandidate(sys::Clean(from), sys::Clean(to), "", false)) {
    return fault::Wrap(kMsgMove, "file.move", err);
  }
  return {};
}

// Lists the pairs that an interrupted swap of this target may have left: a private candidate and
// the file under the backup name computed from it. It changes nothing on disk.
base::Result<std::vector<HalfSwap>> FindHalfSwaps(std::string_view target_path, int64_t limit) {
  if (auto err = CheckPath(target_path)) return base::Fail(err);
  const std::string target = sys::Clean(target_path);
  std::vector<HalfSwap> found;
  auto st = sys::Lstat(target, false);
  if (!st) return base::Fail(fault::Wrap(kMsgReadFailed, "file.stat", st.error()));
  // A swap is half done only while the target is absent; with a target in place there is nothing
  // to look for.
  if (*st) return found;

  const std::string dir = sys::Dir(target);
  const std::string target_name = sys::Base(target);
  auto listed = folderNames(dir, IsCandidateName);
  if (!listed) return base::Fail(listed.error());
  std::vector<std::string> names = std::move(*listed);
  // Folder order is not defined; sorting gives callers and error texts the same order each time.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    HalfSwap h;
    h.candidate = sys::Join(dir, name);
    // Backups have the candidate form and are tried as candidates too, but the name computed from
    // a backup leads to no file, so the pair is dropped below.
    h.backup = sys::Join(dir, SwapBackupName(name, target_name));
    bool regular = true;
    for (const std::string* p : {&h.candidate, &h.backup}) {
      auto entry = sys::Lstat(*p, false);
      if (!entry) return base::Fail(fault::Wrap(kMsgReadFailed, "file.stat", entry.error()));
      regular = regular && *entry && (*entry)->regular;
    }
    if (!regular) continue;
    // The candidate was made private; the backup is the old target under our
    // name and keeps the target's own security.
    auto owner = sys::OwnerOnly(h.candidate);
    if (!owner) return base::Fail(fault::Wrap(kMsgReadFailed, "file.stat", owner.error()));
    if (!*owner) continue;
    auto bytes = ReadLimit(h.candidate, limit);
    if (!bytes) return base::Fail(bytes.error());
    auto old = ReadLimit(h.backup, limit);
    if (!old) return base::Fail(old.error());
    // Either file may have gone since the Lstat; a pair with one file is no half swap.
    if (!bytes->exists || !old->exists) continue;
    h.bytes = std::move(bytes->bytes);
    h.old_bytes = std::move(old->bytes);
    found.push_back(std::move(h));
  }
  return found;
}

// Returns false when there is no pair and true when one was finished. Pairs without exactly one
// that `accept` takes are an error, and an empty `accept` takes none. The old copy is deleted only
// after the target was read back with the new bytes.
base::Result<bool> FinishSwap(std::string_view target_path, const SwapCheck& accept, int64_t limit) {
  auto found = FindHalfSwaps(target_path, limit);
  if (!found) return base::Fail(found.error());
  if (found->empty()) return false;
  const HalfSwap* chosen = nullptr;
  std::string names;
  for (const auto& h : *found) {
    // Refused pairs are named as well, so the error shows which files wait for a decision.
    names += " " + sys::Base(h.candidate) + " " + sys::Base(h.backup);
    if (!accept || !accept(h)) continue;
    // Two acceptable half swaps of one target cannot come from one run after
    // another: leave the choice to a person.
    if (chosen) return base::Fail(std::string(kMsgSwap) + ":" + names);
    chosen = &h;
  }
  if (!chosen) return base::Fail(std::string(kMsgSwap) + ":" + names);
  const std::string target = sys::Clean(target_path);
  if (auto err = sys::SwapCandidate(chosen->candidate, target, "", false)) {
    return base::Fail(
        fault::Wrap(kMsgReplace, "file.replace", err));
  }
  auto after = ReadLimit(target, limit);
  if (!after) {
    return base::Fail(
        fault::Wrap(kMsgVerifyFinal, "file.verify-replacement", after.error()));
  }
  if (!after->exists || after->bytes != chosen->bytes) return base::Fail(kMsgVerifyFinal);
  // The old target's copy is not needed any more: its state is the caller's
  // own (journal, backups) or just replaced.
  if (auto err = RemoveOwned(chosen->backup, Snapshot{true, chosen->old_bytes})) return base::Fail(err);
  // If only the removal of the old copy fails, the caller gets an error with the target already in
  // place; the next call then finds the target and returns false.
  return true;
}

namespace {

// Searches the whole tree of causes, because Wrap and Join put the system error below other
// errors, possibly beside a second one. The depth limit bounds the recursion.
bool busyIn(const base::Error& err, int depth) {
  if (!err || depth > 1000) return false;
  if (auto sys_err = dynamic_cast<const base::SystemError*>(err.Node())) {
    if (sys::BusyCode(sys_err->Code())) return true;
  }
  for (const auto& cause : err.Unwrap()) {
    if (busyIn(cause, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool ReplacementBusy(const base::Error& err) { return busyIn(err, 0); }

namespace {

// Up to this size a leftover is compared by its bytes before it goes.
constexpr uint64_t kSeenByBytes = 65536;

// The file as it is now: small ones by their bytes, larger ones (a copy or a
// kept original of a conversation, not worth reading only to delete it) by
// identity, size and time.
base::Error removeSeen(const std::string& path, const sys::Stat& seen) {
  if (seen.size <= kSeenByBytes) {
    // RemoveOwned reads the file once more and compares, so a change after this read stops the
    // removal.
    auto snap = Read(path);
    if (!snap) return snap.error();
    return RemoveOwned(path, *snap);
  }
  auto now = sys::Lstat(path, true);
  if (!now) return now.error();
  // Size, time and identity must all match: another file moved to the same name with equal size
  // and time still differs in identity.
  if (!*now || !(*now)->regular || (*now)->size != seen.size || (*now)->mtime != seen.mtime ||
      !((*now)->id == seen.id)) {
    return ErrChanged();
  }
  if (auto err = sys::RemoveFile(path)) return fault::Wrap(kMsgRemove, "file.remove-owned", err);
  return {};
}

}  // namespace

// Goes depth first and stops at the first error, leaving the rest as it is, so a later call can go
// on from there. Links are not followed: a link, or another entry that is neither folder nor
// regular file, ends the removal with an error.
base::Error RemoveTree(std::string_view dir_path) {
  if (auto err = CheckPath(dir_path)) return err;
  const std::string dir = sys::Clean(dir_path);
  auto names = folderNames(dir);
  if (!names) return names.error();
  for (const auto& name : *names) {
    const std::string p = sys::Join(dir, name);
    auto st = sys::Lstat(p, true);
    if (!st) return st.error();
    // Gone since the listing, which is what the removal wanted anyway.
    if (!*st) continue;
    base::Error err = (*st)->directory && !(*st)->link ? RemoveTree(p)
                      : (*st)->regular                 ? removeSeen(p, **st)
                                                       : base::NewError(std::string(kMsgPathLink));
    if (err) return err;
  }
  // An empty folder only: remove() never takes a folder with entries.
  std::error_code ec;
  // remove() returns false without an error when the folder is already gone, and that counts as
  // success; an entry added meanwhile makes it fail.
  if (!std::filesystem::remove(std::filesystem::path(std::u8string(dir.begin(), dir.end())), ec) && ec) {
    return base::WrapError(std::string(kMsgRead) + ec.message(), base::NewError(ec.message()));
  }
  return {};
}

base::Error RemoveLeftover(std::string_view path) {
  if (auto err = CheckPath(path)) return err;
  const std::string p = sys::Clean(path);
  auto st = sys::Lstat(p, true);
  if (!st) return st.error();
  // A missing entry, a link or a folder is left alone and reported as success, unlike in
  // RemoveTree.
  if (!*st || !(*st)->regular) return {};
  return removeSeen(p, **st);
}

// `targets` are names inside the folder, not paths, and `leftover` picks the names that may go.
// Errors are collected so that one stuck file does not keep the others; only a refused path or a
// failed listing ends the sweep at once.
std::vector<base::Error> SweepCandidates(std::string_view dir_path, const std::vector<std::string>& targets,
                                         const std::function<bool(std::string_view)>& leftover) {
  std::vector<base::Error> errors;
  if (auto err = CheckPath(dir_path)) return {err};
  const std::string dir = sys::Clean(dir_path);
  auto listed = folderNames(dir, leftover);
  if (!listed) return {listed.error()};
  const std::vector<std::string>& names = *listed;
  // Names of half swaps whose target is missing. If config.toml is gone and candidate A has its
  // computed backup B, both stay for FinishSwap, while a candidate C without a backup is removed.
  std::set<std::string> kept;
  for (const auto& target : targets) {
    auto st = sys::Lstat(sys::Join(dir, target), false);
    if (!st || *st) continue;  // present (or unknown): no half swap to keep
    for (const auto& name : names) {
      const std::string backup = SwapBackupName(name, target);
      auto b = sys::Lstat(sys::Join(dir, backup), false);
      if (b && *b) {
        kept.insert(name);
        // The backup has to be kept by name too: it has the candidate form, so `names` may hold it
        // as an entry of its own.
        kept.insert(backup);
      }
    }
  }
  for (const auto& name : names) {
    if (kept.contains(name)) continue;
    const std::string p = sys::Join(dir, name);
    // Looked at anew, since the listing may be out of date by now; removeSeen then works from this
    // state.
    auto st = sys::Lstat(p, true);
    if (!st) {
      errors.push_back(st.error());
      continue;
    }
    if (!*st || !(*st)->regular) continue;  // gone, a link or a folder: never ours to remove
    if (auto err = removeSeen(p, **st)) errors.push_back(err);
  }
  return errors;
}

}  // namespace vq::safeio
