// The mutating run: an official installer inside the guarded job, its three
// pipes copied by tasks of their own, polled every 20 ms until it exited, the
// job is empty and the output drained, then proven complete. There is no
// limit but the context: the run waits while the job has live processes.
#include <chrono>
#include <future>
#include <thread>

#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/bootstrap/runner.hpp"
#include "internal/fault/fault.hpp"

namespace vq::bootstrap {

namespace {

// Used twice: as the pause between passes of the main loop and as the longest single wait while
// draining, which bounds how late an ended context is noticed.
constexpr auto kPollPeriod = std::chrono::milliseconds(20);
constexpr auto kProgressPeriod = std::chrono::seconds(15);
// One budget shared by the three copiers together, not 2 s for each.
constexpr auto kDrainGrace = std::chrono::seconds(2);

base::Error install() { return ErrBootstrapInstall(); }

// Copies a pipe into `sink` until its end or until the drain gives up.
void copyOut(std::shared_ptr<copierResults> q, std::shared_ptr<sys::osHandle> end,
             std::function<void(std::string_view)> sink) {
  base::Error err;
  char buf[16384];
  // The flag is read between reads, so a stop takes effect once the current readPipeFor returns.
  while (!q->stop.load()) {
    auto got = sys::readPipeFor(end->get(), buf, sizeof(buf), 20);
    if (!got) {
      err = got.error();
      break;
    }
    // No value means nothing has arrived yet, so the loop goes round and looks at the flag again;
    // a count of zero is the end of the pipe and leaves err empty.
    if (!*got) continue;
    if (**got == 0) break;
    sink(std::string_view(buf, **got));
  }
  // The handle goes before the report, so whoever counts this result knows the pipe end is already
  // closed.
  end->reset();
  q->Send(err);
}

}  // namespace

void copierResults::Send(base::Error err) {
  {
    std::lock_guard<std::mutex> lk(mu);
    results.push_back(std::move(err));
  }
  // Notifying after the lock is released lets the woken waiter take the mutex straight away.
  cv.notify_all();
}

// Expects exactly three reports, one per copier; a copier that returned without Send would keep
// this from finishing.
base::Error drainMutatingPipes(const base::Context& ctx, copierResults& q) {
  const auto until = std::chrono::steady_clock::now() + kDrainGrace;
  base::Error joined;
  int received = 0;
  bool stopped = false;
  while (received < 3) {
    std::unique_lock<std::mutex> lk(q.mu);
    q.cv.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + kPollPeriod),
                    [&] { return !q.results.empty(); });
    // Queued results are taken before the context and the deadline are looked at, so a report that
    // has already arrived counts even when time is up.
    if (!q.results.empty()) {
      base::Error e = std::move(q.results.front());
      q.results.pop_front();
      ++received;
      joined = base::Join({joined, e});
      continue;
    }
    lk.unlock();
    if (ctx.Err()) {
      joined = base::Join({joined, ctx.Err()});
      stopped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      joined = base::Join({joined, ErrDrainTimeout()});
      stopped = true;
      break;
    }
  }
  if (stopped) {
    // The parent's ends go; the rest of the results no longer count.
    q.stop.store(true);
    std::unique_lock<std::mutex> lk(q.mu);
    // Results taken earlier have left the queue, so both counts are added: with one received, the
    // wait ends at two queued.
    q.cv.wait(lk, [&] { return static_cast<int>(q.results.size()) + received >= 3; });
    q.results.clear();
  }
  return joined;
}

// Runs in stages whose order matters: pipes, start, copiers, polling, drain, joins, completion,
// classification. A failed start returns its own error unchanged, while failed pipes are wrapped
// in updateNotStarted here.
runResult mutatingCommandWithPipesOptions(const base::Context& ctx, const commandRecord& rec, std::string_view input,
                                          const Progress& progress, std::string_view root,
                                          const std::vector<std::string>& guardian_args) {
  base::Command described;
  described.path = rec.program;
  if (rec.args.size() > 1) described.args.assign(rec.args.begin() + 1, rec.args.end());
  fault::ProcessCapture capture = fault::External(ctx, "bootstrap.mutating-helper", described);

  sys::childPipes pipes;
  if (base::Error err = sys::makePipes(pipes)) {
    return {"", -1, updateNotStarted(base::Join({install(), capture.Finish(err)}))};
  }
  startOutcome started = startMutatingProcess(
      ctx, rec, {pipes.child[0].get(), pipes.child[1].get(), pipes.child[2].get()}, root, guardian_args);
  if (started.error) {
    (void)capture.Finish(started.error);  // recorded in the run's failures; the outcome is the start's
    return {"", -1, started.error};
  }
  mutatingProcess& proc = *started.process;
  capture.MarkStarted();
  // While the parent still held the child's write ends, the output pipes would never reach their
  // end and the copiers would keep waiting.
  for (auto& end : pipes.child) end.reset();

  // Queue, buffer and pipe ends are shared because the copier threads hold them too.
  auto q = std::make_shared<copierResults>();
  auto out = std::make_shared<boundedOutput>();
  auto inEnd = std::make_shared<sys::osHandle>(std::move(pipes.parent[0]));
  auto outEnd = std::make_shared<sys::osHandle>(std::move(pipes.parent[1]));
  auto errEnd = std::make_shared<sys::osHandle>(std::move(pipes.parent[2]));
  std::vector<std::thread> copiers;
  // The input is copied into the thread, and closing the end afterwards tells the child that its
  // input is over. Empty input still sends a report, which keeps the count at three.
  copiers.emplace_back([q, inEnd, data = std::string(input)] {
    base::Error err = sys::writePipe(inEnd->get(), data);
    inEnd->reset();
    q->Send(err);
  });
  // Reading goes on past the buffer's limit so that the child doesn't block on a full pipe; the
  // overflow is judged at the end through Exceeded.
  copiers.emplace_back(copyOut, q, outEnd, [out](std::string_view b) { (void)out->Write(b); });
  auto errSink = capture.StderrWriter();
  copiers.emplace_back(copyOut, q, errEnd, [errSink](std::string_view b) { errSink(b); });

  // A derived context lets the teardown end the drain without touching the caller's own.
  auto child = base::WithCancel(ctx);
  base::Error err;
  bool drained = false, proven = false;
  std::thread drainTask;
  std::shared_ptr<std::promise<base::Error>> drainReport;
  std::future<base::Error> drainResult;
  auto nextProgress = std::chrono::steady_clock::now() + kProgressPeriod;
  for (;;) {
    if (ctx.Err()) {
      err = base::Join({proc.runErr, ctx.Err()});
      break;
    }
    if (base::Error e = proc.pollParent()) {
      err = base::Join({proc.runErr, e});
      break;
    }
    // The drain starts only once the parent process has exited, so a long install doesn't use up
    // the 2 s budget; the joinable test keeps it to a single task.
    if (proc.exited && !drainTask.joinable()) {
      drainReport = std::make_shared<std::promise<base::Error>>();
      drainResult = drainReport->get_future();
      drainTask = std::thread([q, report = drainReport, c = child.ctx] { report->set_value(drainMutatingPipes(c, *q)); });
    }
    auto live = proc.job.active();
    if (!live) {
      err = base::Join({proc.runErr, live.error()});
      break;
    }
    // All three must hold. An installer that exited but left two processes in the job gives *live
    // == 2, and polling goes on.
    if (proc.exited && *live == 0 && drained) {
      proven = true;
      err = proc.runErr;
      break;
    }
    if (drainResult.valid() && !drained &&
        drainResult.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // A future gives its value once, so drained is set on both branches to keep the teardown
      // from calling get again.
      base::Error e = drainResult.get();
      if (e) {
        err = base::Join({proc.runErr, e});
        drained = true;  // reported; nothing left to wait for
        break;
      }
      drained = true;
      continue;
    }
    (void)ctx.WaitFor(kPollPeriod);
    if (std::chrono::steady_clock::now() >= nextProgress) {
      if (progress) progress(kProgressWaiting);
      // Adding to the planned time instead of the current one keeps the lines on a 15 s rhythm
      // despite late passes.
      nextProgress += kProgressPeriod;
    }
  }
  // Has to come before the get below: a drain still waiting sees the cancellation and stops early.
  child.cancel();
  if (!drained) {
    // If no drain was started, it runs here on the context just cancelled, so it stops the copiers
    // as soon as the queue is empty.
    base::Error e = drainResult.valid() ? drainResult.get() : drainMutatingPipes(child.ctx, *q);
    err = base::Join({err, e});
  }
  if (drainTask.joinable()) drainTask.join();
  // Once the copiers are joined nobody writes to the output buffer, so Exceeded and Bytes see its
  // final content.
  for (auto& t : copiers) t.join();
  // Off the proven path the journal is left to the guardian.
  if (proven) {
    // A failed confirmation is added to err and so counts in the classification below, even if the
    // installer itself ended well.
    if (base::Error e = proc.confirmCompletion()) err = base::Join({err, e});
  }
  int code = -1;
  if (proc.state) {
    code = static_cast<int>(*proc.state);
    capture.MarkExited(*proc.state);
  } else {
    // Without a collected status the run can't count as a success, so an install error is added
    // and the code stays -1.
    err = base::Join({err, install()});
  }
  const base::Error c = ctx.Err();
  if (c) code = -1;
  if (base::Error cls = helperCompletionError(c, err, out->Exceeded(), true)) {
    // When the class is the same error as err, it is joined once instead of twice.
    return {"", code, capture.Finish(base::Join({cls, cls == err ? base::Error() : err, c}))};
  }
  return {out->Bytes(), code, base::Error()};
}

}  // namespace vq::bootstrap
