/*
 * Stops the Codex programs of one user session: it asks their windows to close, waits, and then
 * terminates what is left. Stop leads through stopWithOps, which selects targets and handles
 * managed daemons first, into the loop of stopApplicationTreesOps. That loop rescans at each tick
 * and feeds a processTree, which holds open handles to targets, their descendants and spared
 * programs. An open handle keeps Windows from reusing the process id, so later polls and
 * terminations reach the process that was inspected. System calls come in through tables of
 * functions, which callers can replace.
 */
#include "internal/platform/stop.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "internal/base/path.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/errors.hpp"

namespace vq::platform {

namespace {

base::Error treeRefusal() { return base::NewError(std::string(kErrProcessTree)); }

// A Codex program by its name or a proven Codex image of the Host.
bool codexImage(const processInfo& p, const Host& host) {
  if (codexShutdownName(p.Name) || codexShutdownName(p.Image)) return true;
  // The set holds normalised paths, so the image is normalised before the lookup. A Host without
  // the set is judged by names alone.
  return host.knownImages && host.knownImages->contains(normalizeImage(p.Image));
}

// A spared process left running is named in the run's details.
void nameSpared(const base::Context& ctx, processTree& tree) {
  for (const processInfo& p : tree.sparedRunning()) {
    char buf[400];
    // A long file name is cut to fit the buffer; the message then loses its end.
    std::snprintf(buf, sizeof buf, kErrProcessKeptFormat, base::path::win::Base(p.Image).c_str(), p.PID);
    (void)fault::Record(ctx, "client.stop", base::NewError(buf));  // a detail only: the stop itself succeeded
  }
}

}  // namespace

std::string ProcessCloseError::Message() const {
  char buf[160];
  std::snprintf(buf, sizeof buf, kErrCloseDeniedFormat, PID, Win32);
  return buf;
}

base::Error NewProcessCloseError(uint32_t pid, uint32_t win32) {
  return base::Error(std::make_shared<ProcessCloseError>(pid, win32));
}

void WriteJson(base::JsonWriter& w, const ProcessCloseError& e) {
  w.BeginObject().Key("pid").Uint(e.PID).Key("win32").Uint(e.Win32).EndObject();
}

// ---- the held tree ----

base::Result<bool> processTree::hold(const processInfo* parent, const Host& host, const processInfo& candidate) {
  // Returns true for a newly held process, false when there is nothing to hold (known, gone,
  // another user's or spared), and an error when it cannot be proven. The discovering process
  // comes first, since holding it would mean terminating itself later.
  if (candidate.PID == host.selfPID) return base::Fail(treeRefusal());
  if (held_.contains(candidate.PID) || spared_.contains(candidate.PID)) return false;
  // Spared processes count too, because each entry of either map keeps a handle open.
  if (held_.size() + spared_.size() >= kTreeLimit) return base::Fail(treeRefusal());

  auto opened = ops_.open(candidate.PID);
  if (!opened) {
    // Windows gives this error for an id that no process has. A process that ended since the
    // snapshot needs no stop, so it is no failure.
    if (opened.error() == kErrorInvalidParameter || ops_.exited(candidate.PID)) return false;  // gone
    return base::Fail(treeRefusal());
  }
  ProcessHandle handle = *opened;
  bool kept = false;
  // Closes the handle on every early return. kept is a reference, so setting it after an emplace
  // passes the handle's ownership to the map.
  struct closer {
    const treeOps& ops;
    ProcessHandle h;
    const bool& kept;
    ~closer() {
      if (!kept) ops.close(h);
    }
  } guard{ops_, handle, kept};

  switch (ops_.poll(handle)) {
    case waitResult::exited: return false;
    case waitResult::running: break;
    case waitResult::failed: return base::Fail(treeRefusal());
  }
  processInfo seen = ops_.inspect(handle, candidate);
  // Inspection can fail just because the process ended in between, and a second poll tells this
  // apart. If it still runs, the error stays in seen and a child is refused below.
  if (seen.InspectError && ops_.poll(handle) == waitResult::exited) return false;
  // Windows hands a freed id to the next process quickly: another creation
  // time is another process, and the listed one is gone.
  if (!seen.InspectError && seen.Created != candidate.Created) return false;

  // A target without a parent must match its listing, have a Codex name and belong to the Host's
  // user and session. Any mismatch is an error, not a skip, so that the stop cannot report success
  // over it.
  if (!parent) {
    if (!sameProcess(seen, candidate) || !codexShutdownName(seen.Name) || seen.OwnerSID != host.ownerSID ||
        seen.SessionID != host.SessionID) {
      return base::Fail(treeRefusal());
    }
  } else {
    if (!seen.InspectError && seen.OwnerSID != host.ownerSID) return false;  // another user's process
    // A parent id alone proves little, as the parent may have ended and its id been given away. If
    // process 10 was created at time 80 and a child naming parent 10 at time 50, the child belongs
    // to an earlier process 10 and is refused.
    const bool proven = seen.PID != host.selfPID && seen.PID != parent->PID && seen.ParentPID == parent->PID &&
                        !parent->InspectError && !seen.InspectError && parent->Created != 0 &&
                        seen.Created >= parent->Created && parent->OwnerSID == host.ownerSID &&
                        seen.OwnerSID == host.ownerSID && parent->SessionID == host.SessionID &&
                        seen.SessionID == host.SessionID && !seen.Image.empty();
    if (!proven) return base::Fail(treeRefusal());
    // Its unsaved work would be lost, and it holds none of the files the
    // stop protects.
    if (!codexImage(seen, host) && ops_.visibleWindow && ops_.visibleWindow(seen.PID)) {
      // The handle is kept so that sparedRunning can poll it later. capture looks up parents in
      // held_ only, so the children of a spared process are not followed through it.
      spared_.emplace(candidate.PID, heldTreeProcess{std::move(seen), handle});
      kept = true;
      return false;
    }
  }
  held_.emplace(candidate.PID, heldTreeProcess{std::move(seen), handle});
  kept = true;
  return true;
}

base::Error processTree::capture(const std::vector<processInfo>& all, const std::vector<processInfo>& targets,
                                 const Host& host) {
  // Refusals are collected and the walk goes on, so one unprovable process does not keep the
  // others from being held.
  std::vector<base::Error> errors;
  // Local to this call: a process refused now gets another attempt at the next scan.
  std::set<uint32_t> tried;
  for (const auto& t : targets) {
    tried.insert(t.PID);
    auto r = hold(nullptr, host, t);
    if (!r) errors.push_back(r.error());
  }
  // The snapshot need not list parents before children, so passes repeat until one adds nothing.
  // With A held and the list C (child of B), B (child of A), the first pass holds B, the second C,
  // and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (tried.contains(p.PID) || held_.contains(p.PID)) continue;
      auto parent = held_.find(p.ParentPID);
      if (parent == held_.end()) continue;
      // Marked before the attempt, so that a refusal is recorded once and not again in each pass.
      tried.insert(p.PID);
      // A copy: holding may grow the map that the parent lives in.
      const processInfo parentInfo = parent->second.info;
      auto r = hold(&parentInfo, host, p);
      if (!r) {
        errors.push_back(r.error());
      } else if (*r) {
        grew = true;
      }
    }
  }
  return base::Join(std::move(errors));
}

base::Result<size_t> processTree::alive() {
  size_t running = 0;
  for (const auto& [pid, p] : held_) {
    switch (ops_.poll(p.handle)) {
      case waitResult::running: ++running; break;
      case waitResult::exited: break;
      // A process whose state is unknown cannot be counted as stopped, so the whole count fails.
      case waitResult::failed: return base::Fail(treeRefusal());
    }
  }
  return running;
}

std::vector<processInfo> processTree::sparedRunning() {
  std::vector<processInfo> out;
  for (const auto& [pid, p] : spared_) {
    // A failed poll counts as running here: the list only feeds the details, and naming one too
    // many does no harm to the stop.
    if (ops_.poll(p.handle) != waitResult::exited) out.push_back(p.info);
  }
  return out;
}

base::Error processTree::terminateWith(const base::Context& ctx, const TerminateFunc& terminate, const Host& host) {
  if (base::Error e = validateScope(host)) return e;
  // Counts the held ancestors of a process. The seen set ends the walk should parent ids form a
  // circle.
  auto depth = [this](const heldTreeProcess& p) {
    size_t d = 0;
    std::set<uint32_t> seen{p.info.PID};
    for (auto it = held_.find(p.info.ParentPID); it != held_.end() && seen.insert(it->first).second;
         it = held_.find(it->second.info.ParentPID)) {
      ++d;
    }
    return d;
  };
  std::vector<std::pair<size_t, const heldTreeProcess*>> order;
  for (const auto& [pid, p] : held_) order.emplace_back(depth(p), &p);
  // Parents go first: for A, its child B and B's child C the depths are 0, 1 and 2. A parent thus
  // gets its termination before it can answer a lost child by starting another. Equal depths go by
  // process id, which keeps the order fixed.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->info.PID < b.second->info.PID;
  });

  std::vector<base::Error> errors;
  for (const auto& [d, p] : order) {
    // Cancellation ends the round between two processes and is returned alone, without the
    // refusals collected so far.
    if (base::Error e = ctx.Err()) return e;
    switch (ops_.poll(p->handle)) {
      case waitResult::failed: errors.push_back(treeRefusal()); continue;
      case waitResult::exited: continue;
      case waitResult::running: break;
    }
    // Compared once more right before the termination. If the identity no longer matches, the
    // process is not terminated, and it counts as a refusal unless it has ended.
    const processInfo again = ops_.inspect(p->handle, p->info);
    if (!sameProcess(p->info, again)) {
      if (ops_.poll(p->handle) != waitResult::exited) errors.push_back(treeRefusal());
      continue;
    }
    base::Error refused = terminate(p->handle, kStopExitCode);
    // A refused termination does not matter if the process has ended by itself in the meantime.
    if (!refused || ops_.poll(p->handle) == waitResult::exited) continue;
    // Keeps the Windows error code for the report, or 0 when the refusal carries none.
    const auto code = base::SystemErrorCode(refused);
    errors.push_back(NewProcessCloseError(p->info.PID, code ? static_cast<uint32_t>(*code) : 0));
  }
  return base::Join(std::move(errors));
}

void processTree::close() {
  for (auto& [pid, p] : held_) ops_.close(p.handle);
  for (auto& [pid, p] : spared_) ops_.close(p.handle);
  // Emptied so that a second call cannot close the same handles again.
  held_.clear();
  spared_.clear();
}

// ---- close requests ----

base::Error requestWindowClosureWith(const std::vector<processInfo>& targets, const windowOps& ops) {
  // Points into targets, which outlives the enumeration. Several windows of one process each get
  // their own request.
  std::unordered_map<uint32_t, const processInfo*> byPID;
  for (const auto& t : targets) byPID.emplace(t.PID, &t);
  base::Error recorded;
  // The callback returns true to go on and false to stop; recorded then holds the reason.
  const bool enumerated = ops.enumerate([&](uintptr_t window) {
    const uint32_t pid = ops.owner(window);
    auto it = byPID.find(pid);
    if (pid == 0 || it == byPID.end()) return true;
    auto seen = ops.inspect(*it->second);
    if (!seen) {
      recorded = base::NewError(std::string(kErrProcessChanged));
      return false;
    }
    if (!sameProcess(*seen, *it->second)) {
      recorded = base::NewError(std::string(kErrProcessIdentityChanged));
      return false;
    }
    // Window handles are reused as well, so the owner is read again after the inspection and just
    // before the post. Moving this check earlier would widen the gap in which the window can
    // change hands.
    if (ops.owner(window) != pid) {
      recorded = base::NewError(std::string(kErrWindowChanged));
      return false;
    }
    if (!ops.post(window)) {
      recorded = base::NewError(std::string(kErrCloseRefused));
      return false;
    }
    return true;
  });
  // Checked first, as stopping the enumeration early can make it report failure too, and the
  // general error would then hide the specific one.
  if (recorded) return recorded;
  if (enumerated) return {};
  return base::NewError(std::string(kErrWindowEnum));
}

base::Error requestWindowClosure(const std::vector<processInfo>& targets) {
  return requestWindowClosureWith(targets, systemWindowOps());
}

// ---- the stop ----

stopOps systemStopOps(SnapshotFunc snapshot) {
  return stopOps{std::move(snapshot), terminateProcessHandle, requestWindowClosure, systemTreeOps(),
                 stopManagedDaemons};
}

void stopManagedDaemons(const base::Context& ctx, const std::vector<processInfo>& targets, const Host& host) {
  // Nothing here reaches the caller as an error: a daemon that survives is still in the targets
  // and is dealt with by the tree stop that follows.
  auto plans = planManagedDaemonStops(targets, host);
  if (!plans) {
    (void)fault::Record(ctx, "client.daemon-stop", plans.error());  // kept for the report only
    return;
  }
  for (const auto& plan : *plans) {
    base::Error e = stopManagedDaemon(ctx, plan.image.home, plan.image.executable, plan.image.current, plan.records,
                                      host);
    (void)fault::Record(ctx, "client.daemon-stop", e);  // kept for the report only
  }
}

base::Error stopApplicationTreesOps(const base::Context& ctx, const stopOps& ops, std::chrono::milliseconds grace,
                                    std::chrono::milliseconds further, const Host& host) {
  if (base::Error e = validateScope(host)) return e;
  // Lives across all scans. A process once held stays held after its parent or its listing is
  // gone, so the end of the stop is judged by handles as well as by snapshots.
  processTree tree(ops.tree);
  struct scanResult {
    std::vector<processInfo> targets;
    base::Error error;
  };
  auto scan = [&]() -> scanResult {
    if (base::Error e = ctx.Err()) return {{}, e};
    auto processes = ops.snapshot(host.SessionID);
    if (!processes) return {{}, processes.error()};
    Targets t = selectTargets(*processes, host);
    // Runs even when the selection reported an error, so the targets that were found are held all
    // the same.
    base::Error captured = tree.capture(*processes, t.targets, host);
    return {std::move(t.targets), base::Join({t.error, captured})};
  };

  scanResult last = scan();
  // With nothing held there is nothing to act on. Otherwise the loop goes on, as a later scan may
  // succeed.
  if (last.error && tree.held().empty()) return last.error;
  // An error here only means that some windows got no request; those
  // processes are terminated after the grace like the others.
  std::vector<processInfo> asked = last.targets;
  // Spared programs are asked to close like the others, but terminateWith walks only the held
  // ones, so a request is all they get.
  for (const auto& [pid, p] : tree.spared()) asked.push_back(p.info);
  (void)ops.closeWindows(asked);

  using clock = std::chrono::steady_clock;
  const auto graceEnd = clock::now() + grace;
  // With a grace of 5 s and a further 3 s, terminations start 5 s after this point and the loop
  // gives up once 8 s have passed.
  const auto finalEnd = graceEnd + further;
  auto nextTick = clock::now() + kStopTick;
  base::Error terminated;
  int quiet = 0;
  for (;;) {
    last = scan();
    auto running = tree.alive();
    if (!running) return running.error();
    // A scan with an error proves nothing, so it resets the count just like a running process
    // does. Success takes kStopQuietScans clean scans in a row, which catches a program that
    // restarts between two scans.
    if (*running > 0 || !last.targets.empty() || last.error) {
      quiet = 0;
    } else if (++quiet >= kStopQuietScans) {
      nameSpared(ctx, tree);
      return {};
    }
    const auto now = clock::now();
    if (now > finalEnd) break;
    // Repeated at each tick after the grace, so children found late are terminated too. The result
    // is overwritten, and only the latest attempt's refusals are reported.
    if (*running > 0 && now >= graceEnd) terminated = tree.terminateWith(ctx, ops.terminate, host);
    const auto wait = nextTick - clock::now();
    if (wait > clock::duration::zero() && ctx.WaitFor(wait)) return ctx.Err();
    if (base::Error e = ctx.Err()) return e;
    // Ticks follow a fixed schedule, so the time a scan takes comes off the next wait.
    nextTick += kStopTick;
    // After a scan longer than a tick the schedule restarts from now; otherwise the missed ticks
    // would run one after another without a pause.
    if (nextTick < clock::now()) nextTick = clock::now() + kStopTick;
  }
  nameSpared(ctx, tree);
  // The most specific cause wins: the last scan's error with any refusals, then the refusals
  // alone, then the plain statement that something still runs.
  if (last.error) return base::Join({last.error, terminated});
  if (terminated) return terminated;
  return base::NewError(std::string(kErrTreeRunning));
}

base::Error stopApplicationTreesWith(const base::Context& ctx, const SnapshotFunc& snapshot,
                                     std::chrono::milliseconds grace, std::chrono::milliseconds further,
                                     const TerminateFunc& terminate, const Host& host) {
  stopOps ops = systemStopOps(snapshot);
  ops.terminate = terminate;
  return stopApplicationTreesOps(ctx, ops, grace, further, host);
}

base::Error stopWithOps(const base::Context& ctx, const stopOps& ops, std::chrono::milliseconds grace,
                        std::chrono::milliseconds further, const Host& host) {
  if (base::Error e = ctx.Err()) return e;
  Targets t = targetsFromSnapshot(ops.snapshot, host);
  // Without targets the selection's own error is the answer, and an empty one means that nothing
  // had to be stopped.
  if (t.targets.empty()) return t.error;
  // The refusals that came with the targets come back through the scans.
  ops.daemons(ctx, t.targets, host);
  return stopApplicationTreesOps(ctx, ops, grace, further, host);
}

base::Error stopWithSnapshot(const base::Context& ctx, const SnapshotFunc& snapshot, const Host& host) {
  return stopWithOps(ctx, systemStopOps(snapshot), kStopGrace, kStopFurther, host);
}

base::Error Stop(const base::Context& ctx, const Host& host) { return stopWithSnapshot(ctx, snapshotProcesses, host); }

base::Error assertStoppedWith(const SnapshotFunc& snapshot, const Host& host) {
  Targets t = targetsFromSnapshot(snapshot, host);
  // The error goes first: an incomplete selection cannot show that nothing is running, even if its
  // target list is empty.
  if (t.error) return t.error;
  if (!t.targets.empty()) return base::NewError(std::string(kErrCodexRunning));
  return {};
}

base::Error AssertStopped(const Host& host) { return assertStoppedWith(snapshotProcesses, host); }

}  // namespace vq::platform
