// The journaled swap of a checked candidate folder into place.
#include "internal/base/faultpoint.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/extract.hpp"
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
  if (destErr) return ErrBootstrapInstall();
  if (original && (!original->directory || original->link)) return ErrBootstrapRecovery();
  const bool had = original.has_value();

  const std::string bytes = encodeSwapJournal({dest, cand, backup, had});
  if (base::Error e = checkpoint(ctx, guard)) return e;
  if (safeio::WriteAtomicCompare(journal, safeio::Snapshot{}, bytes)) return ErrBootstrapRecovery();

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
      if (e) return base::Join({ErrBootstrapRecovery(), failure});
    }
    return failure;
  };

  if (base::Error e = checkpoint(ctx, guard)) return rollback(kJournal, e);
  if (had) {
    if (move("bootstrap.swap.move-original", dest, backup)) return rollback(kJournal, ErrBootstrapInstall());
  }
  if (base::Error e = checkpoint(ctx, guard)) return rollback(kOriginalBack, e);
  if (move("bootstrap.swap.move-candidate", cand, dest)) return rollback(kOriginalBack, ErrBootstrapInstall());
  if (base::Error e = checkpoint(ctx, guard)) return rollback(kCandidateBack, e);
  if (base::Error e = check(dest)) return rollback(kCandidateBack, ctx.Err() ? canceledWith(ctx, e) : e);
  if (base::Error e = checkpoint(ctx, guard)) return rollback(kCandidateBack, e);
  if (safeio::RemoveOwned(journal, safeio::Snapshot{true, bytes})) return ErrBootstrapRecovery();
  return {};
}

}  // namespace vq::bootstrap
