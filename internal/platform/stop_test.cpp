/*
 * Runs the stop, its process tree and its window closing against a scripted process table, and at
 * the end against one real child process. The scripted system hands out callbacks that read and
 * change one shared table: a scan lists it, a close request or a termination clears a process's
 * running flag, and the next scan shows the effect. What was posted, terminated, opened and closed
 * is recorded on the way, and the tests compare those records with the returned error. The
 * callbacks point into the table's owner, so that object has to outlive every use of them.
 */
#include "internal/platform/stop.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/process.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/sys.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

// The scripted handle is the process id itself, and pidOf turns it back. No system object stands
// behind it, so it may only go to scripted operations, not to the real close or terminate.
ProcessHandle handleOf(uint32_t pid) {
#ifdef _WIN32
  return reinterpret_cast<ProcessHandle>(static_cast<uintptr_t>(pid));
#else
  return static_cast<ProcessHandle>(pid);
#endif
}
uint32_t pidOf(ProcessHandle h) {
#ifdef _WIN32
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
#else
  return static_cast<uint32_t>(h);
#endif
}

// Takes the real id, owner and session of this program, because the stop refuses a Host with
// another process id. The set of known images exists but is empty, so tests can insert into it
// directly.
Host ThisHost() {
  Host h;
  h.selfPID = sys::currentPID();
  h.ownerSID = *currentSID();
  h.SessionID = *sys::currentSession();
  h.knownImages.emplace();
  return h;
}

// A scripted system: processes with their windows, how they answer a close
// request and a termination, and the handles the stop opened.
struct World {
  // The defaults describe a process with a hidden window that ignores the close request but can be
  // terminated; each test changes just what it is about.
  struct proc {
    processInfo info;
    bool running = true;
    bool window = true;
    bool closes = false;        // exits on WM_CLOSE
    uint32_t refuse = 0;        // termination fails with this code and the process runs on
    bool uninspectable = false; // an open handle gives no identity
    int from = 1;               // the first scan that lists it
    bool shown = false;         // its window is a visible top-level one
    // The process that now holds the id: the inventory still lists `info`,
    // a handle opened by the id reads this one.
    std::optional<processInfo> reusedBy;
  };
  // Declared before `off`, whose initializer reads host.selfPID: members are initialized in the
  // order of declaration.
  Host host = ThisHost();
  // Ordered by id, which fixes the order of scans and window enumerations and so the expected
  // `posted` lists. Map nodes do not move, so references from Add stay valid while more processes
  // are added.
  std::map<uint32_t, proc> procs;
  int scans = 0, opened = 0, closed = 0, daemonCalls = 0;
  std::vector<uint32_t> posted, terminated;

  // Tests name processes by small ids; the scripted ones sit `off` higher,
  // out of the way of this program's own id (Wine's ids are small too).
  const uint32_t off = host.selfPID < 1000000 ? 1000000 : 0;

  // The creation time is 1000 + id, so a child with a higher id than its parent is younger by
  // default: 301 under 300 gets 1301 against 1300. A child with a lower id needs its own Created.
  // Parent 0 means none and is not shifted.
  proc& Add(uint32_t id, uint32_t parent, std::string name) {
    proc p;
    p.info = {id + off, parent ? parent + off : 0, host.SessionID, std::move(name),
              "C:\\app\\" + std::to_string(id) + ".exe", host.ownerSID, 1000 + id, false};
    return procs[id + off] = p;
  }
  proc& At(uint32_t id) { return procs.at(id + off); }

  base::Result<std::vector<processInfo>> Snapshot() {
    // Counted before the filter, so the first scan is number 1 and a process with from = 3 is
    // missing from scans 1 and 2.
    ++scans;
    std::vector<processInfo> out{{host.selfPID, 0, host.SessionID, "veltrasquimore.exe", "", "", 1, false}};
    for (const auto& [pid, p] : procs) {
      if (!p.running || p.from > scans) continue;
      // A copy, so that the inspection mark goes out with this scan and the stored record stays as
      // the test wrote it.
      processInfo r = p.info;
      if (p.uninspectable) r.InspectError = true;
      out.push_back(r);
    }
    return out;
  }

  stopOps Ops() {
    stopOps ops;
    ops.snapshot = [this](uint32_t) { return Snapshot(); };
    ops.terminate = [this](ProcessHandle h, uint32_t code) -> base::Error {
      EXPECT_EQ(code, 0u);
      proc& p = procs.at(pidOf(h));
      // Recorded before the refusal is looked at, so refused attempts count too and repeated ones
      // can be seen.
      terminated.push_back(p.info.PID - off);
      // The Windows code travels inside a SystemError, the form from which the stop's own error
      // takes it.
      if (p.refuse) return base::Error(std::make_shared<base::SystemError>("TerminateProcess", p.refuse, "denied"));
      p.running = false;
      return {};
    };
    ops.closeWindows = [this](const std::vector<processInfo>& targets) {
      return requestWindowClosureWith(targets, Windows());
    };
    ops.tree.open = [this](uint32_t pid) -> std::expected<ProcessHandle, uint32_t> {
      auto it = procs.find(pid);
      // An unknown process and one that has ended give the same code, the one that stands for a
      // gone process.
      if (it == procs.end() || !it->second.running) return std::unexpected(kErrorInvalidParameter);
      // Only successful opens count; opened == closed at the end of a test then shows that no
      // handle was leaked.
      ++opened;
      return handleOf(pid);
    };
    ops.tree.poll = [this](ProcessHandle h) {
      return procs.at(pidOf(h)).running ? waitResult::running : waitResult::exited;
    };
    ops.tree.inspect = [this](ProcessHandle h, const processInfo& record) {
      const proc& p = procs.at(pidOf(h));
      // The handle reads whoever holds the id now, while the scan still lists the old record. The
      // name is copied from that record, so a reused id shows in the image or creation time, not
      // in the name.
      processInfo out = p.reusedBy.value_or(p.info);
      out.Name = record.Name;
      out.InspectError = p.uninspectable;
      return out;
    };
    ops.tree.exited = [this](uint32_t pid) { return !procs.contains(pid) || !procs.at(pid).running; };
    ops.tree.close = [this](ProcessHandle) { ++closed; };
    ops.tree.visibleWindow = [this](uint32_t pid) {
      const proc& p = procs.at(pid);
      return p.running && p.window && p.shown;
    };
    ops.daemons = [this](const base::Context&, const std::vector<processInfo>&, const Host&) { ++daemonCalls; };
    return ops;
  }

  // Each process has at most one window, and the window's value is the process id, so the owner
  // lookup is a plain cast.
  windowOps Windows() {
    windowOps w;
    w.enumerate = [this](const std::function<bool(uintptr_t)>& each) {
      for (auto& [pid, p] : procs) {
        // A callback that returns false ends the walk and makes the whole enumeration report
        // failure, as EnumWindows does; the code under test has to tell its own early end from a
        // real failure.
        if (p.running && p.window && !each(pid)) return false;
      }
      return true;
    };
    w.owner = [](uintptr_t window) { return static_cast<uint32_t>(window); };
    w.inspect = [this](const processInfo& t) -> std::optional<processInfo> { return procs.at(t.PID).info; };
    w.post = [this](uintptr_t window) {
      proc& p = procs.at(static_cast<uint32_t>(window));
      posted.push_back(p.info.PID - off);
      // Only the flag changes. Erasing the entry here would invalidate the iterator of the
      // enumeration that is calling.
      if (p.closes) p.running = false;
      return true;
    };
    return w;
  }

  // The limit only ends the stops that never become quiet; the others end
  // long before it.
  base::Error Stop(std::chrono::milliseconds grace = 300ms, std::chrono::milliseconds further = 10s,
                   const base::Context& ctx = base::Context::Background()) {
    return stopWithOps(ctx, Ops(), grace, further, host);
  }
};

// With no target in the first scan the stop returns at once, without waiting for a second quiet
// scan.
TEST(Stop, NothingRunningAsksNoDaemonAndScansOnce) {
  World w;
  w.Add(50, 0, "notepad.exe");
  EXPECT_FALSE(w.Stop());
  EXPECT_EQ(w.daemonCalls, 0);
  EXPECT_EQ(w.scans, 1);
  EXPECT_TRUE(w.terminated.empty());
}

TEST(Stop, ClosedWithinTheGraceIsNeverTerminated) {
  World w;
  w.Add(100, 0, "Codex.exe").closes = true;
  w.Add(101, 0, "codex-helper.exe").closes = true;
  base::Error e = w.Stop(10s, 10s);  // the close ends it long before any termination
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(w.daemonCalls, 1);
  EXPECT_EQ(w.posted, (std::vector<uint32_t>{100, 101}));
  EXPECT_TRUE(w.terminated.empty());
  EXPECT_EQ(w.opened, w.closed);
}

// Sorted by id alone the order would be 100, 200, 300, 400. By depth it is 300 and 400 (roots),
// then 200, then 100.
TEST(Stop, IgnoringTheCloseTerminatesTheTreeRootsFirst) {
  World w;
  // Lower ids deeper in the tree: the order is by depth, then by id.
  w.Add(300, 0, "codex.exe");
  World::proc& child = w.Add(200, 300, "node.exe");
  child.window = false;
  // The default would be 1200, older than the parent's 1300, and the child would be refused as a
  // reused id.
  child.info.Created = 5000;
  World::proc& grandchild = w.Add(100, 200, "rg.exe");
  grandchild.window = false;
  grandchild.info.Created = 6000;
  w.Add(400, 0, "ChatGPT.exe");
  base::Error e = w.Stop();
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(w.posted, (std::vector<uint32_t>{300, 400}));
  EXPECT_EQ(w.terminated, (std::vector<uint32_t>{300, 400, 200, 100}));
  EXPECT_EQ(w.opened, w.closed);
}

// A descendant of another owner is passed over in silence, unlike one whose identity cannot be
// read, which makes the stop fail.
TEST(Stop, AnotherUsersChildIsLeftAndNoError) {
  World w;
  w.Add(300, 0, "codex.exe");
  w.Add(301, 300, "elevated.exe").info.OwnerSID = "S-1-5-18";
  base::Error e = w.Stop();
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(w.terminated, std::vector<uint32_t>{300});
  EXPECT_TRUE(w.At(301).running);
}

TEST(Stop, AnUninspectableChildRefusesTheTree) {
  World w;
  w.Add(300, 0, "codex.exe");
  w.Add(301, 300, "child.exe").uninspectable = true;
  // The second limit is short so that a stop that cannot become quiet does not hold up the test
  // for the default ten seconds.
  base::Error e = w.Stop(300ms, 700ms);
  EXPECT_EQ(base::ErrorCode(e.Text()), "E_PROCESS_TREE") << e.Text();
  // The parent that could be proven is ended all the same.
  EXPECT_EQ(w.terminated.front(), 300u);
  EXPECT_FALSE(w.At(300).running);
  EXPECT_EQ(w.opened, w.closed);
}

// Process 300 exits on request, yet the stop must still be scanning at scan 3 to find 310. Close
// requests go to the first targets only, so the latecomer goes straight to termination.
TEST(Stop, ALateProcessIsHeldAndTerminatedWithoutACloseRequest) {
  World w;
  w.Add(300, 0, "codex.exe").closes = true;
  w.Add(310, 0, "codex.exe").from = 3;
  base::Error e = w.Stop();
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(w.posted, std::vector<uint32_t>{300});
  EXPECT_EQ(w.terminated, std::vector<uint32_t>{310});
}

TEST(Stop, RefusedTerminationGivesTheProcessAndWindowsCode) {
  World w;
  w.Add(77, 0, "codex.exe").refuse = 5;
  base::Error e = w.Stop(100ms, 400ms);
  // The message carries the real, shifted id: 1000077 when `off` is 1000000.
  const uint32_t pid = 77 + w.off;
  EXPECT_EQ(e.Text(), "E_CLOSE_DENIED: encerramento do PID " + std::to_string(pid) + " não confirmado (Windows 5)");
  // Looked up by the interface, not the concrete class, which is how callers get at the facts.
  const auto* facts = base::As<ProcessCloseFacts>(e);
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(facts->ProcessID(), pid);
  EXPECT_EQ(facts->WindowsCode(), 5u);
  // Repeated on every tick after the grace.
  EXPECT_GT(w.terminated.size(), 1u);
  EXPECT_EQ(w.opened, w.closed);
}

TEST(Stop, AnotherSessionFailsFirstWhileThisSessionIsClosed) {
  World w;
  w.Add(300, 0, "codex.exe").closes = true;
  // A target outside this session makes the stop fail but does not keep it from closing 300; 500
  // itself is neither asked nor terminated.
  w.Add(500, 0, "codex.exe").info.SessionID = w.host.SessionID + 1;
  base::Error e = w.Stop(300ms, 700ms);
  EXPECT_EQ(base::ErrorCode(e.Text()), "E_OTHER_SESSION") << e.Text();
  EXPECT_FALSE(w.At(300).running);
  EXPECT_TRUE(w.terminated.empty());
  EXPECT_TRUE(w.At(500).running);
}

TEST(Stop, NoTerminationErrorYetNeverQuietIsTheTreeText) {
  World w;
  // A target that the tree cannot take (its handle opens on nothing) and
  // that stays listed.
  w.Add(300, 0, "codex.exe");
  stopOps ops = w.Ops();
  // Code 87 reads as "gone", so nothing is held and no termination is tried. The scans go on
  // listing 300, and with no termination error to report the time limit yields the general text.
  ops.tree.open = [](uint32_t) -> std::expected<ProcessHandle, uint32_t> {
    return std::unexpected(kErrorInvalidParameter);
  };
  base::Error e = stopApplicationTreesOps(base::Context::Background(), ops, 100ms, 300ms, w.host);
  EXPECT_EQ(e.Text(), kErrTreeRunning);
}

TEST(Stop, ScopeAndContextComeFirst) {
  World w;
  w.Add(300, 0, "codex.exe");
  Host foreign = w.host;
  // One off the real process id is enough to make the Host foreign.
  foreign.selfPID += 1;
  EXPECT_EQ(stopWithOps(base::Context::Background(), w.Ops(), 100ms, 100ms, foreign).Text(), kErrScopeForeign);
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_EQ(stopWithOps(ended.ctx, w.Ops(), 100ms, 100ms, w.host), base::ErrCanceled());
  // Still zero after both calls: the scope and the context are checked before the first snapshot.
  EXPECT_EQ(w.scans, 0);
  EXPECT_TRUE(w.terminated.empty());

  // Ended while waiting for a tick.
  auto later = base::WithTimeout(base::Context::Background(), 250ms);
  EXPECT_EQ(stopWithOps(later.ctx, w.Ops(), 10s, 10s, w.host), base::ErrDeadlineExceeded());
  EXPECT_TRUE(w.terminated.empty());
  EXPECT_EQ(w.opened, w.closed);
}

TEST(ProcessTree, HoldRefusals) {
  World w;
  w.Add(300, 0, "codex.exe");
  w.Add(301, 300, "child.exe");
  w.Add(302, 300, "child.exe").info.Created = 1;  // older than its parent: a reused id
  w.Add(303, 300, "child.exe").info.Image = "";
  w.Add(304, 300, "child.exe").info.SessionID = w.host.SessionID + 1;
  w.Add(305, 0, "notepad.exe");
  w.Add(306, 0, "codex.exe");
  processTree tree(w.Ops().tree);
  // Name, image, owner and session all fit a target, so that only the process id can be the reason
  // for the refusal.
  const processInfo self{w.host.selfPID, 0, w.host.SessionID, "codex.exe", "C:\\x.exe", w.host.ownerSID, 5, false};
  EXPECT_EQ(tree.hold(nullptr, w.host, self).error().Text(), kErrProcessTree) << "itself";
  ASSERT_TRUE(*tree.hold(nullptr, w.host, w.At(300).info));
  // Holding a process twice is no error; false keeps the caller from counting it as new.
  EXPECT_FALSE(*tree.hold(nullptr, w.host, w.At(300).info)) << "already held";
  const processInfo parent = tree.held().at(300 + w.off).info;
  EXPECT_EQ(tree.hold(&parent, w.host, self).error().Text(), kErrProcessTree) << "itself as a child";
  EXPECT_TRUE(*tree.hold(&parent, w.host, w.At(301).info));
  // Three separate reasons under the same parent, created at 1300: 302 was created at 1, 303 has
  // no image, 304 is in another session.
  for (uint32_t pid : {302u, 303u, 304u}) {
    EXPECT_EQ(tree.hold(&parent, w.host, w.At(pid).info).error().Text(), kErrProcessTree) << pid;
  }
  EXPECT_EQ(tree.hold(nullptr, w.host, w.At(305).info).error().Text(), kErrProcessTree) << "not a Codex name";
  processInfo changed = w.At(306).info;
  // The creation time still matches, so this is a contradiction about one process and is refused.
  // A differing creation time, below, means another process and is no error.
  changed.Image = "C:\\other.exe";
  EXPECT_EQ(tree.hold(nullptr, w.host, changed).error().Text(), kErrProcessTree) << "another image under the id";
  changed = w.At(306).info;
  changed.Created += 1;
  auto gone = tree.hold(nullptr, w.host, changed);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_FALSE(*gone) << "another creation time: the listed one is gone";
  w.At(306).running = false;
  EXPECT_FALSE(*tree.hold(nullptr, w.host, w.At(306).info)) << "gone";
  // Only 300 and 301 remain held; the refused and the gone ones left nothing behind.
  EXPECT_EQ(tree.held().size(), 2u);
  tree.close();
  // Covers the handles opened for refused candidates as well, which hold has to close itself.
  EXPECT_EQ(w.opened, w.closed);
}

// A short-lived child of Codex (git, a shell) exits and Windows gives its id
// to a new process of the user, an editor, while the inventory still lists
// the child: the editor is no descendant and is never held nor terminated.
TEST(Stop, AReusedIdIsGoneNotHeld) {
  World w;
  w.Add(300, 0, "codex.exe");
  World::proc& git = w.Add(301, 300, "git.exe");
  git.window = false;
  git.info.Created = 1500;
  processInfo editor = git.info;
  editor.Name = "notepad.exe";
  editor.Image = "C:\\Windows\\notepad.exe";
  // Younger than the parent's 1300, so the age check alone would let it pass as a child. What
  // gives it away is 2000 against the listed 1500.
  editor.Created = 2000;  // after the parent, same user and session
  git.reusedBy = editor;
  base::Error e = w.Stop();
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(w.terminated, std::vector<uint32_t>{300});
  EXPECT_TRUE(w.At(301).running) << "the editor runs on";
  EXPECT_EQ(w.opened, w.closed);

  // The same for a target listed before its id was taken.
  World t;
  World::proc& gone = t.Add(310, 0, "codex.exe");
  processInfo other = gone.info;
  other.Created = 9000;
  gone.reusedBy = other;
  processTree tree(t.Ops().tree);
  // Calls hold directly: the listed creation time is 1310, the handle reads 9000, and the answer
  // is false without an error.
  auto held = tree.hold(nullptr, t.host, gone.info);
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_FALSE(*held);
  EXPECT_TRUE(tree.held().empty());
  tree.close();
  EXPECT_EQ(t.opened, t.closed);
}

// A browser or editor opened from the app (no Codex image, a visible
// top-level window) is asked to close like the targets but never ended, nor
// is anything below it; when it stays it is named in the run's details.
TEST(Stop, AWindowedDescendantIsAskedToCloseButNeverTerminated) {
  World w;
  w.Add(300, 0, "codex.exe");
  World::proc& browser = w.Add(301, 300, "msedge.exe");
  browser.shown = true;
  browser.info.Created = 1500;
  // Below a spared process and without a window of its own: it survives only because the tree does
  // not descend past 301.
  World::proc& tab = w.Add(302, 301, "msedge.exe");
  tab.window = false;
  tab.info.Created = 1600;
  World::proc& agent = w.Add(303, 300, "node.exe");  // a proven Codex image with a window: ended
  agent.shown = true;
  agent.info.Created = 1700;
  // The known image is what separates 303 from 301, which also shows a window; the path is
  // normalized because the set is compared in that form.
  w.host.knownImages->insert(normalizeImage(agent.info.Image));
  World::proc& closing = w.Add(304, 300, "notepad.exe");  // closes when asked
  closing.shown = true;
  closing.closes = true;
  closing.info.Created = 1800;
  auto collector = std::make_shared<fault::Collector>();
  const base::Context ctx = fault::WithCollector(base::Context::Background(), collector);
  base::Error e = w.Stop(300ms, 10s, ctx);
  EXPECT_FALSE(e) << e.Text();
  // 303 has a window too but is missing here: close requests go to the targets and the spared
  // processes, not to held descendants.
  EXPECT_EQ(w.posted, (std::vector<uint32_t>{300, 301, 304}));
  EXPECT_EQ(w.terminated, (std::vector<uint32_t>{300, 303}));
  EXPECT_TRUE(w.At(301).running);
  EXPECT_TRUE(w.At(302).running);
  EXPECT_FALSE(w.At(304).running);
  const auto details = collector->Details();
  // One entry, since 304 closed when asked. A kept process is reported through the collector and
  // leaves the stop successful.
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].code, "E_PROCESS_KEPT");
  EXPECT_EQ(details[0].operation, "client.stop");
  // The report names the file of the image, 301.exe, not the listed process name msedge.exe.
  EXPECT_NE(details[0].message.find("301.exe (PID " + std::to_string(301 + w.off) + ")"), std::string::npos)
      << details[0].message;
  EXPECT_EQ(w.opened, w.closed);
}

TEST(ProcessTree, HoldsAtMost1024) {
  World w;
  std::vector<processInfo> targets;
  // Ids 1000 to 2024 make 1025 targets, one more than fits; 1000 to 2023 are held and 2024 meets
  // the limit.
  for (uint32_t pid = 1000; pid < 1000 + kTreeLimit + 1; ++pid) targets.push_back(w.Add(pid, 0, "codex.exe").info);
  // Declared after the World, so its destructor closes the handles while the callbacks still have
  // a table to work on.
  processTree tree(w.Ops().tree);
  base::Error e = tree.capture(targets, targets, w.host);
  EXPECT_EQ(e.Text(), kErrProcessTree);
  EXPECT_EQ(tree.held().size(), kTreeLimit);
  EXPECT_FALSE(tree.held().contains(w.off + 1000 + kTreeLimit));
  EXPECT_EQ(*tree.alive(), kTreeLimit);
}

TEST(AssertStopped, TargetsRefusalsAndOtherUsers) {
  World w;
  auto snapshot = [&w](uint32_t) { return w.Snapshot(); };
  EXPECT_FALSE(assertStoppedWith(snapshot, w.host));
  w.Add(300, 0, "codex.exe").info.OwnerSID = "S-1-5-21-9-9-9-1001";
  EXPECT_FALSE(assertStoppedWith(snapshot, w.host)) << "only another user's Codex";
  w.Add(301, 0, "codex.exe").uninspectable = true;
  EXPECT_EQ(base::ErrorCode(assertStoppedWith(snapshot, w.host).Text()), "E_PROCESS_ACCESS");
  // Removed first, because the access error of an unreadable process would come before the plain
  // "running" answer.
  w.procs.erase(301 + w.off);
  w.Add(302, 0, "codex.exe");
  EXPECT_EQ(assertStoppedWith(snapshot, w.host).Text(), kErrCodexRunning);
  Host foreign = w.host;
  foreign.ownerSID.clear();
  EXPECT_EQ(assertStoppedWith(snapshot, foreign).Text(), kErrScopeForeign);
}

// Window 12 belongs to no target and the target owns window 10, listed twice. Each case replaces
// one operation and states the error and the posts made until then.
TEST(WindowClosure, RefusalsStopTheEnumeration) {
  const processInfo target{10, 0, 1, "codex.exe", "C:\\a\\codex.exe", "S-1-5-21-1", 99, false};
  struct Case {
    const char* name;
    std::function<void(windowOps&, int& owners)> script;
    std::string want;
    std::vector<uintptr_t> posted;
  };
  const Case cases[] = {
      {"every window of a target, none of others", [](windowOps&, int&) {}, "", {10, 10}},
      {"the open fails",
       [](windowOps& w, int&) { w.inspect = [](const processInfo&) { return std::optional<processInfo>(); }; },
       std::string(kErrProcessChanged), {}},
      {"another process under the id",
       [](windowOps& w, int&) {
         w.inspect = [](const processInfo& t) {
           processInfo p = t;
           p.Created += 1;
           return std::optional<processInfo>(p);
         };
       },
       std::string(kErrProcessIdentityChanged), {}},
      {"the window changed owner",
       [](windowOps& w, int& owners) {
         // Window 12 takes the first owner call and window 10 the second, which matches the
         // target. The third is the repeated check right before posting; answering 11 there must
         // prevent the post.
         w.owner = [&owners](uintptr_t window) { return ++owners == 3 ? 11u : static_cast<uint32_t>(window); };
       },
       std::string(kErrWindowChanged), {}},
      {"posting fails", [](windowOps& w, int&) { w.post = [](uintptr_t) { return false; }; },
       std::string(kErrCloseRefused), {}},
      {"the enumeration failed",
       [](windowOps& w, int&) {
         auto inner = w.enumerate;
         // The real walk runs first and only its result is turned to false, so both posts have
         // happened when the error appears. With the operands swapped nothing would be enumerated.
         w.enumerate = [inner](const std::function<bool(uintptr_t)>& each) { return inner(each) && false; };
       },
       std::string(kErrWindowEnum), {10, 10}},
  };
  for (const auto& c : cases) {
    std::vector<uintptr_t> posted;
    int owners = 0;
    windowOps w;
    w.enumerate = [](const std::function<bool(uintptr_t)>& each) {
      for (uintptr_t window : {uintptr_t{12}, uintptr_t{10}, uintptr_t{10}}) {
        if (!each(window)) return false;
      }
      return true;
    };
    w.owner = [](uintptr_t window) { return static_cast<uint32_t>(window); };
    w.inspect = [](const processInfo& t) { return std::optional<processInfo>(t); };
    auto post = [&posted](uintptr_t window) {
      posted.push_back(window);
      return true;
    };
    w.post = post;
    // Runs after the defaults are in place, so a case overrides just the operation it names.
    c.script(w, owners);
    base::Error e = requestWindowClosureWith({target}, w);
    EXPECT_EQ(e.Text(), c.want) << c.name;
    EXPECT_EQ(posted, c.posted) << c.name;
  }
}

TEST(ProcessCloseError, TextAndJson) {
  const ProcessCloseError e(4242, 5);
  EXPECT_EQ(e.Message(), "E_CLOSE_DENIED: encerramento do PID 4242 não confirmado (Windows 5)");
  base::JsonWriter w;
  WriteJson(w, e);
  EXPECT_EQ(w.str(), R"({"pid":4242,"win32":5})");
}

// A real child of this program listed under a Codex name: held through a
// real handle, terminated after the grace (it has no window), and gone.
TEST(Stop, ARealChildIsTerminatedAndThenStopped) {
  auto run = base::WithCancel(base::Context::Background());
  std::atomic<uint32_t> pid{0};
  base::Command cmd;
  cmd.path = testkit::TestChildPath();
  cmd.args = {"sleep", "forever"};
  // RunProcess stays in its call while the child lives, so it needs a thread of its own.
  std::thread child([&] { (void)base::RunProcess(run.ctx, cmd); });
  const Host host = ThisHost();
  auto snapshot = [&](uint32_t) -> base::Result<std::vector<processInfo>> {
    auto raw = systemProcessSnapshot();
    if (!raw) return raw;
    std::vector<processInfo> mine;
    for (auto p : *raw) {
      if (p.PID == host.selfPID) {
        // Makes this program a root of the reduced table, since its real parent is not listed.
        p.ParentPID = 0;
        mine.push_back(p);
      } else if (p.ParentPID == host.selfPID && p.Name.find("testchild") != std::string::npos) {
        pid = p.PID;
        // Targets are chosen by name, so the renamed child counts as one; the rest of its record
        // stays as the system gave it.
        p.Name = "codex.exe";
        mine.push_back(p);
      }
    }
    // Inspection comes after the filter, so only this program and its child are looked at.
    return completeSnapshot(std::move(mine), inspectProcess, processHasExited);
  };
  // The scan is called for its side effect of setting `pid`; 200 rounds of 50 ms give the child
  // about ten seconds to appear.
  for (int i = 0; i < 200 && pid == 0; ++i) {
    (void)snapshot(0);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(assertStoppedWith(snapshot, host).Text(), kErrCodexRunning);
  base::Error e = stopApplicationTreesWith(base::Context::Background(), snapshot, 200ms, 10s,
                                           terminateProcessHandle, host);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_FALSE(assertStoppedWith(snapshot, host));
  // Cancelled before the join, so that the thread is not waited for with its context still open.
  run.cancel();
  child.join();
}

}  // namespace
}  // namespace vq::platform
