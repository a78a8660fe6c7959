// The journaled swap of a checked candidate folder into place, and the way
// forward or back from a swap that a killed run left in flight.
#include <optional>

#include "internal/base/faultpoint.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/extract.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/dirs.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::bootstrap {

namespace {

namespace native = base::path::native;

base::Error canceledWith(const base::Context& ctx, base::Error e = {}) {
  return base::Join({ErrBootstrapCanceled(), ctx.Err(), std::move(e)});
}

// Between the swap's steps: an ended context, else the guard.
base::Error checkpoint(const base::Context& ctx, const SwapGuard& guard) {
  if (ctx.Err()) return canceledWith(ctx);
  base::Error g = guard ? guard() : base::Error();
  if (ctx.Err()) return canceledWith(ctx, g);
  return g;
}

// A move of the swap; a test can make it fail through the fault point.
base::Error move(std::string_view point, const std::string& from, const std::string& to) {
  if (base::Error e = base::FaultPoint(point)) return e;
  return safeio::dirs::RenameNoReplace(from, to);
}

std::optional<safeio::sys::Stat> entryOf(const std::string& path, base::Error& err) {
  auto st = safeio::sys::Lstat(path, false);
  if (!st) {
    err = st.error();
    return std::nullopt;
  }
  return *st;
}

}  // namespace

std::string encodeSwapJournal(const swapJournal& j) {
  base::JsonWriter w;
  w.BeginObject()
      .Member("destination", j.destination)
      .Member("candidate", j.candidate)
      .Member("backup", j.backup)
      .Member("had_original", j.had_original)
      .EndObject();
  return w.Take();
}

std::optional<swapJournal> decodeSwapJournal(std::string_view bytes) {
  auto doc = base::ParseJson(bytes);
  if (!doc || !doc->IsObject() || doc->members.size() != 4) return std::nullopt;
  const base::JsonValue* d = doc->Find("destination");
  const base::JsonValue* c = doc->Find("candidate");
  const base::JsonValue* b = doc->Find("backup");
  const base::JsonValue* had = doc->Find("had_original");
  if (!d || !d->IsString() || !c || !c->IsString() || !b || !b->IsString() || !had || !had->IsBool()) {
    return std::nullopt;
  }
  swapJournal j{d->string, c->string, b->string, had->boolean};
  // Our writer's exact bytes: nothing else counts as our journal.
  if (encodeSwapJournal(j) != bytes) return std::nullopt;
  return j;
}

base::Error swapTree(const base::Context& ctx, const std::string& dest, const std::string& cand,
                     const std::string& journal, const TreeCheck& check, const SwapGuard& guard) {
  if (base::Error e = checkpoint(ctx, guard)) return e;
  if (safeio::CheckPath(dest) || safeio::CheckPath(cand) || safeio::CheckPath(journal) ||
      !inside(native::Dir(native::Clean(dest)), cand) || native::Equal(native::Clean(dest), native::Clean(cand))) {
    return ErrBootstrapIntegrity();
  }
  base::Error statErr;
  auto candidate = entryOf(cand, statErr);
  if (statErr || !candidate || !candidate->directory || candidate->link) return ErrBootstrapIntegrity();

  if (base::Error e = check(cand)) return ctx.Err() ? canceledWith(ctx, e) : e;

  const std::string backup = cand + ".previous";
  for (const std::string* p : {&journal, &backup}) {
    base::Error err;
    auto st = entryOf(*p, err);
    if (err || st) return ErrBootstrapRecovery();
  }
  base::Error destErr;
  auto original = entryOf(dest, destErr);
  if (destErr) return causedBy(ctx, ErrBootstrapInstall(), "bootstrap.swap.stat", destErr);
  if (original && (!original->directory || original->link)) return ErrBootstrapRecovery();
  const bool had = original.has_value();

  const std::string bytes = encodeSwapJournal({dest, cand, backup, had});
  if (base::Error e = checkpoint(ctx, guard)) return e;
  base::Error written = base::FaultPoint("bootstrap.swap.write-journal");
  if (!written) written = safeio::WriteAtomicCompare(journal, safeio::Snapshot{}, bytes);
  if (written) return causedBy(ctx, ErrBootstrapRecovery(), "bootstrap.swap.journal", written);

  // The rollback: its steps in order, begun at `from`; it stops at the first
  // step that fails and then keeps the journal.
  enum Step { kCandidateBack = 0, kOriginalBack = 1, kJournal = 2 };
  auto rollback = [&](int from, base::Error failure) -> base::Error {
    for (int step = from; step <= kJournal; ++step) {
      base::Error e;
      if (step == kCandidateBack) e = move("bootstrap.swap.rollback-candidate", dest, cand);
      if (step == kOriginalBack && had) e = move("bootstrap.swap.rollback-original", backup, dest);
      if (step == kJournal) {
        e = base::FaultPoint("bootstrap.swap.rollback-journal");
        if (!e) e = safeio::RemoveOwned(journal, safeio::Snapshot{true, bytes});
      }
      if (e) return base::Join({causedBy(ctx, ErrBootstrapRecovery(), "bootstrap.swap.rollback", e), failure});
    }
    return failure;
  };
  auto moveFailed = [&](const base::Error& e) { return causedBy(ctx, ErrBootstrapInstall(), "bootstrap.swap.move", e); };

  if (base::Error e = checkpoint(ctx, guard)) return rollback(kJournal, e);
  if (had) {
    if (base::Error e = move("bootstrap.swap.move-original", dest, backup)) return rollback(kJournal, moveFailed(e));
  }
  if (base::Error e = checkpoint(ctx, guard)) return rollback(kOriginalBack, e);
  if (base::Error e = move("bootstrap.swap.move-candidate", cand, dest)) return rollback(kOriginalBack, moveFailed(e));
  if (base::Error e = checkpoint(ctx, guard)) return rollback(kCandidateBack, e);
  base::Error checked = base::FaultPoint("bootstrap.swap.check-destination");
  if (!checked) checked = check(dest);
  if (checked) return rollback(kCandidateBack, ctx.Err() ? canceledWith(ctx, checked) : checked);
  if (base::Error e = checkpoint(ctx, guard)) return rollback(kCandidateBack, e);
  base::Error removed = base::FaultPoint("bootstrap.swap.remove-journal");
  if (!removed) removed = safeio::RemoveOwned(journal, safeio::Snapshot{true, bytes});
  if (removed) return causedBy(ctx, ErrBootstrapRecovery(), "bootstrap.swap.journal", removed);
  return {};
}

base::Result<swapRecovery> recoverSwap(const base::Context& ctx, const std::string& dest, const std::string& journal,
                                       const TreeCheck& check, const SwapGuard& guard) {
  auto stuck = [&](const base::Error& cause = {}) -> base::Result<swapRecovery> {
    return base::Fail(causedBy(ctx, ErrBootstrapRecovery(), "bootstrap.swap.recover", cause));
  };
  if (base::Error e = checkpoint(ctx, guard)) return base::Fail(e);
  if (safeio::CheckPath(dest) || safeio::CheckPath(journal)) return stuck();
  auto snap = safeio::ReadLimit(journal, safeio::kDefaultLimit);
  if (!snap) return stuck(snap.error());
  if (!snap->exists) return swapRecovery::kNone;
  auto j = decodeSwapJournal(snap->bytes);
  if (!j || !native::Equal(native::Clean(j->destination), native::Clean(dest)) ||
      !inside(native::Dir(native::Clean(dest)), j->candidate) || j->backup != j->candidate + ".previous" ||
      safeio::CheckPath(j->candidate) || safeio::CheckPath(j->backup)) {
    return stuck();  // not a journal of this swap: left for a repair by hand
  }
  const std::string& cand = j->candidate;
  const std::string& backup = j->backup;
  const bool had = j->had_original;

  // What the killed run left: each a real folder, or nothing.
  bool present[3] = {};
  const std::string* paths[3] = {&dest, &cand, &backup};
  for (int i = 0; i < 3; ++i) {
    base::Error err;
    auto st = entryOf(*paths[i], err);
    if (err) return stuck(err);
    if (st && (!st->directory || st->link)) return stuck();
    present[i] = st.has_value();
  }
  bool hasDest = present[0], hasBackup = present[2];
  const bool hasCand = present[1];
  // A backup without an original, an original gone missing, or both trees in
  // place after the original moved: no swap leaves that.
  if ((!had && hasBackup) || (had && !hasBackup && !(hasDest && hasCand)) || (hasDest && hasCand && hasBackup)) {
    return stuck();
  }
  if (!had && hasDest && hasCand) return stuck();

  auto step = [&](std::string_view point, const std::string& from, const std::string& to) -> base::Error {
    base::Error e = move(point, from, to);
    return e ? causedBy(ctx, ErrBootstrapRecovery(), "bootstrap.swap.recover", e) : base::Error();
  };
  auto dropJournal = [&](swapRecovery outcome) -> base::Result<swapRecovery> {
    base::Error e = base::FaultPoint("bootstrap.swap.recover-journal");
    if (!e) e = safeio::RemoveOwned(journal, *snap);
    if (e) return stuck(e);
    return outcome;
  };
  // Back to the state before the swap; a new tree that was in place waits at
  // the candidate's place for the sweep.
  auto back = [&](bool newTreeAtDest, const base::Error& why) -> base::Result<swapRecovery> {
    if (why) (void)fault::Record(ctx, "bootstrap.swap.recover-check", why);  // the run goes on without that tree
    if (newTreeAtDest) {
      if (base::Error e = step("bootstrap.swap.recover-candidate-back", dest, cand)) return base::Fail(e);
    }
    if (had && hasBackup) {
      if (base::Error e = step("bootstrap.swap.recover-original-back", backup, dest)) return base::Fail(e);
    }
    return dropJournal(swapRecovery::kRestored);
  };
  // The check of a tree; an ended context keeps the journal for the next run.
  auto verified = [&](const std::string& folder, base::Error& why) -> base::Error {
    why = check(folder);
    if (ctx.Err()) return canceledWith(ctx, why);
    return {};
  };

  if (!hasDest && !hasCand) return back(false, {});  // nothing but the original (if any) to put back
  base::Error why;
  if (hasDest && !hasCand) {
    // Swapped: the new tree is in place and must pass its check there.
    if (base::Error e = verified(dest, why)) return base::Fail(e);
    if (why) return back(true, why);
    return dropJournal(swapRecovery::kCompleted);
  }
  // The candidate passed its check before the journal was written: the swap
  // is finished when it still passes.
  if (base::Error e = verified(cand, why)) return base::Fail(e);
  if (why) return back(false, why);
  if (base::Error e = checkpoint(ctx, guard)) return base::Fail(e);
  if (hasDest) {
    // Journaled, the original still in place.
    if (base::Error e = step("bootstrap.swap.recover-original", dest, backup)) return base::Fail(e);
    hasDest = false;
    hasBackup = true;
  }
  if (base::Error e = step("bootstrap.swap.recover-move", cand, dest)) return base::Fail(e);
  if (base::Error e = verified(dest, why)) return base::Fail(e);
  if (why) return back(true, why);
  return dropJournal(swapRecovery::kCompleted);
}

}  // namespace vq::bootstrap
