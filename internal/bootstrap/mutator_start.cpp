// The start of a mutating child under the launch mutex, and its watch: the
// mutex is held from the job check until the child exists inside the job and
// its guardian was told, so no one sees an empty job with a reserved journal
// before the child is in it.
#include "internal/base/path.hpp"
#include "internal/bootstrap/deployment.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/guardian.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/mutator_sys.hpp"

namespace vq::bootstrap {

namespace {

base::Error install() { return ErrBootstrapInstall(); }

// For failures where no child was created; the error is wrapped to say so, while failed() below
// passes its error on unchanged.
startOutcome notStarted(base::Error e) { return startOutcome{std::nullopt, updateNotStarted(std::move(e))}; }
startOutcome failed(base::Error e) { return startOutcome{std::nullopt, std::move(e)}; }

}  // namespace

namespace sys {
// pipePair takes the read end first: the child reads its input, while the parent reads output and
// error.
base::Error makePipes(childPipes& p) {
  if (base::Error err = pipePair(p.child[0], p.parent[0])) return err;
  if (base::Error err = pipePair(p.parent[1], p.child[1])) return err;
  return pipePair(p.parent[2], p.child[2]);
}
}  // namespace sys

mutatingProcess::mutatingProcess() = default;
mutatingProcess::~mutatingProcess() { close(); }
mutatingProcess::mutatingProcess(mutatingProcess&&) noexcept = default;
mutatingProcess& mutatingProcess::operator=(mutatingProcess&&) noexcept = default;

// Once the exit was seen this does nothing, which matters because a process can be waited for just
// once. A non-zero exit code goes into runErr; the returned error is for a failed poll alone.
base::Error mutatingProcess::pollParent() {
  if (exited) return base::Error();
  if (!handle || !handle->valid()) return install();
  auto got = sys::pollExit(handle->get());
  if (!got) return got.error();
  if (!*got) return base::Error();
  state = **got;
  exited = true;
  if (**got != 0) runErr = exitError(static_cast<int>(**got));
  return base::Error();
}

// `proof` holds the launch mutex until the return, so no new start that takes the mutex can slip
// between the count and the clearing of the journal. Waiting for it is limited to 2000 ms.
base::Error mutatingProcess::confirmCompletion() {
  auto proof = openMutatingJobLockedFor(2000);
  if (!proof) return proof.error();
  // The child's own job, queried under the mutex just taken.
  auto live = job.active();
  // The child's own exit is not enough: descendants still alive in the job may go on changing
  // files, so the reservation is then kept.
  if (!live || *live != 0 || !exited) return uncertainUpdate(install());
  return reservation.clear();
}

// The handle object stays but turns invalid, so a later pollParent fails unless the exit was
// already seen.
void mutatingProcess::close() {
  if (handle) handle->reset();
  job.close();
}

// Checks and prepares what it can before taking the mutex, then checks the job and journal,
// reserves, starts the guardian and last the child. Each later step relies on the ones before it.
startOutcome startMutatingProcess(const base::Context& ctx, const commandRecord& rec,
                                  const std::vector<uint64_t>& files, std::string_view root,
                                  const std::vector<std::string>& guardian_args) {
  if (ctx.Err()) return notStarted(ErrBootstrapCanceled());
  if (rec.prep) return notStarted(rec.prep);
  if (!base::path::native::IsAbs(rec.program) || files.size() != 3) return notStarted(install());
  auto block = mutatingEnvironmentBlock(rec.env);
  if (!block) return notStarted(install());
  auto prepared = sys::prepareChild(rec, std::move(*block), files);
  if (!prepared) return notStarted(prepared.error());

  auto job = openMutatingJobLocked();
  if (!job) return failed(job.error());
  auto live = job->active();
  // A count that cannot be read is treated like a live process: the state of the update is
  // unknown, so nothing new is started.
  if (!live || *live != 0) return failed(uncertainUpdate(install()));
  if (base::Error err = assertMutatingJournalAbsent(root)) return failed(err);
  if (base::Error err = assertDesktopDeploymentForLaunch(ctx, root)) return failed(err);
  if (base::Error err = sys::attachJob(**prepared, *job)) return notStarted(err);
  if (ctx.Err()) return notStarted(ErrBootstrapCanceled());

  auto reservation = reserveMutatingJournal(root);
  if (!reservation) return failed(reservation.error());
  // The guardian comes after the reservation, whose snapshot it is given, and before the child, so
  // the child does not run unwatched.
  auto guardian = launchMutatorGuardian(ctx, *job, root, reservation->snapshot, guardian_args);
  if (!guardian) {
    if (base::Error err = reservation->clear()) return failed(err);
    return failed(guardian.error());
  }
  // Told, the guardian finds the job empty and the journal gone, and ends.
  auto abort = [&](base::Error e) -> startOutcome {
    if (base::Error err = guardian->Decision()) return failed(err);
    if (base::Error err = reservation->clear()) return failed(err);
    return notStarted(std::move(e));
  };
  // From here a guardian exists, so leaving has to go through abort. It uses `reservation` by
  // reference and so must not be called once that is moved below.
  if (ctx.Err()) return abort(ErrBootstrapCanceled());
  if (guardian->Alive()) return abort(install());
  auto child = sys::createInJob(**prepared);
  if (!child) return abort(child.error());

  mutatingProcess p;
  p.reservation = std::move(*reservation);
  p.handle = std::make_unique<sys::osHandle>(std::move(child->process));
  p.pid = child->pid;
  // The guardian is told before the mutex is released, so whoever takes the mutex next finds the
  // child already in the job.
  base::Error told = guardian->Decision();
  base::Error unlocked = job->unlock();
  p.job = std::move(*job);
  startOutcome out;
  out.process = std::move(p);
  // The child already runs, so a failure here does not undo the start: the caller gets both the
  // process and the error, and must still watch the process.
  if (told || unlocked) out.error = uncertainUpdate(base::Join({told, unlocked}));
  return out;
}

}  // namespace vq::bootstrap
