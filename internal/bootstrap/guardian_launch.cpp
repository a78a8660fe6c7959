// The parent's side of the guardian: its launch, the ready wait, the decision.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/base/strings.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/guardian.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/helper.hpp"

namespace vq::bootstrap {

namespace pathn = base::path::native;

// Shared between the handle and the detached wait thread, so it lives until both have let go of
// it. `mu` guards `decision`; `waitMu` guards `waitErr` and `exitCode`. `pid` needs no lock
// because it is written before the thread starts and before the handle is returned.
struct mutatorGuardian::State {
  std::mutex mu;
  sys::osHandle decision;
  std::atomic<bool> done{false};
  std::mutex waitMu;
  base::Error waitErr;  // valid once done
  std::optional<uint32_t> exitCode;
  uint32_t pid = 0;
};

namespace {

base::Error install() { return ErrBootstrapInstall(); }

// While this is empty, the launch uses the path of the running executable.
std::string& guardianProgramStore() {
  static std::string s;
  return s;
}

// Without a '=' the search gives npos and the whole entry is taken as the name. Letter case is
// folded, so "https_proxy=x" matches HTTPS_PROXY.
bool proxyName(std::string_view entry) {
  const auto eq = entry.find('=');
  std::string name(entry.substr(0, eq));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name == "NO_PROXY" || name == "ALL_PROXY" || name == "HTTP_PROXY" || name == "HTTPS_PROXY";
}

}  // namespace

namespace detail {
void setGuardianProgram(std::string path) { guardianProgramStore() = std::move(path); }
}  // namespace detail

mutatorGuardian::mutatorGuardian() = default;
mutatorGuardian::mutatorGuardian(std::shared_ptr<State> s) : s_(std::move(s)) {}
mutatorGuardian::~mutatorGuardian() { Close(); }
mutatorGuardian::mutatorGuardian(mutatorGuardian&&) noexcept = default;
// Close comes first because the wait thread may still share the old state: letting go of the
// pointer alone would leave the decision handle open until that guardian ends.
mutatorGuardian& mutatorGuardian::operator=(mutatorGuardian&& o) noexcept {
  if (this != &o) {
    Close();
    s_ = std::move(o.s_);
  }
  return *this;
}

// The lock keeps Close from taking the handle away while it is being signalled. All failures come
// back as uncertain, including the one of a moved-from or closed object.
base::Error mutatorGuardian::Decision() {
  if (!s_) return uncertainUpdate(install());
  std::lock_guard<std::mutex> lk(s_->mu);
  if (!s_->decision.valid()) return uncertainUpdate(install());
  if (base::Error err = sys::signalDecision(s_->decision.get())) {
    return uncertainUpdate(base::Join({install(), err}));
  }
  return base::Error();
}

// Can run more than once: the destructor calls it again after an explicit Close. A moved-from
// object has no state and returns at once.
void mutatorGuardian::Close() {
  if (!s_) return;
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->decision.reset();
}

base::Error mutatorGuardian::Alive() const {
  if (!s_ || s_->done.load()) return uncertainUpdate(install());
  return base::Error();
}

uint32_t mutatorGuardian::pid() const { return s_ ? s_->pid : 0; }

// Also empty when the wait itself failed: `done` is set then, but no code was stored.
std::optional<uint32_t> mutatorGuardian::exitCode() const {
  if (!s_ || !s_->done.load()) return std::nullopt;
  std::lock_guard<std::mutex> lk(s_->waitMu);
  return s_->exitCode;
}

base::Result<mutatorGuardian> launchMutatorGuardian(const base::Context& ctx, const mutatingJob& job,
                                                    std::string_view root, const safeio::Snapshot& snapshot,
                                                    const std::vector<std::string>& args) {
  auto notStarted = [](base::Error e) { return base::Fail(updateNotStarted(std::move(e))); };
  auto canceled = [&] { return notStarted(base::Join({ErrBootstrapCanceled(), ctx.Err()})); };
  if (ctx.Err()) return canceled();
  auto nonce = guardianNonce(snapshot.exists, snapshot.bytes);
  if (!nonce) return notStarted(install());
  auto path = guardianJournalPath(root, root);
  if (!path) return notStarted(install());
  auto disk = safeio::ReadLimit(*path, safeio::kDefaultLimit);
  // A journal that can't be read counts like one that differs: uncertain instead of not started,
  // since the reservation can no longer be vouched for.
  if (!disk || !safeio::Same(*disk, snapshot)) return base::Fail(uncertainUpdate(install()));
  std::string exe = guardianProgramStore();
  if (exe.empty()) {
    auto own = sys::ownExecutable();
    if (!own) return notStarted(base::Join({install(), own.error()}));
    exe = *own;
  }
  if (base::Error err = safeio::CheckPath(exe)) return notStarted(base::Join({install(), err}));
  auto helperEnv = platform::WindowsHelperEnvironment(base::CurrentEnvironment());
  if (!helperEnv) return notStarted(base::Join({install(), helperEnv.error()}));
  std::vector<std::string> env;
  for (auto& e : *helperEnv) {
    if (!proxyName(e)) env.push_back(std::move(e));
  }

  auto state = std::make_shared<mutatorGuardian::State>();
  sys::guardianChannels ch;
  if (base::Error err = sys::makeGuardianChannels(job, ch)) return notStarted(base::Join({install(), err}));
  state->decision = std::move(ch.decision);
  // Until the guardian is ready, every way out releases it from its wait.
  mutatorGuardian handle(state);
  bool ready = false;
  // Declared after `handle`, so it is destroyed first and can still signal through it. It does
  // nothing once `ready` is set, because the handle has then been moved to the caller.
  struct releaseOnExit {
    mutatorGuardian& g;
    bool& ready;
    ~releaseOnExit() {
      if (ready) return;
      (void)g.Decision();  // a guardian that never started has nobody to tell
      g.Close();
    }
  } release{handle, ready};

  guardianRequest req;
  req.state_root = std::string(root);
  req.nonce = *nonce;
  req.snapshot = snapshot;
  // The numeric values have to be taken while the channels are still open; the parent's copies are
  // reset right after the start.
  const sys::guardianHandles values = sys::guardianValues(ch);
  req.job = values.job;
  req.parent = values.parent;
  req.decision = values.decision;
  req.ready = values.ready;
  const std::string request = guardianEncode(req);
  // The guardian refuses a longer request, so stop here before a process exists.
  if (request.size() > kGuardianRequestLimit) return notStarted(install());

  base::Command cmd;
  cmd.path = exe;
  cmd.args = args.empty() ? std::vector<std::string>{std::string(kGuardianMode)} : args;
  cmd.dir = pathn::Clean(root);
  fault::ProcessCapture capture = fault::External(ctx, "bootstrap.guardian", cmd);
  if (ctx.Err()) return canceled();
  auto started = sys::startGuardian(exe, cmd.args, cmd.dir, env, request, ch);
  // The guardian's copies are its own now; ours go.
  ch.job.reset();
  // These resets come before the check of `started`, so a failed start closes the handles too.
  // `ch.ready` stays open for the polling loop below.
  ch.parent.reset();
  ch.childDecision.reset();
  ch.childReady.reset();
  if (!started) return notStarted(base::Join({install(), capture.Finish(started.error())}));
  capture.MarkStarted();
  state->pid = started->pid;
  // The thread waits for the guardian's whole life, which may be longer than this launch and the
  // handle; it therefore owns the process handle and a share of the state.
  std::thread([state, process = std::make_shared<sys::osHandle>(std::move(started->process))] {
    auto code = sys::waitProcess(process->get());
    {
      std::lock_guard<std::mutex> lk(state->waitMu);
      if (code) {
        state->exitCode = *code;
        if (*code != 0) state->waitErr = exitError(static_cast<int>(*code));
      } else {
        state->waitErr = code.error();
      }
    }
    // Set last, so whoever sees `done` finds the exit code or wait error already stored.
    state->done.store(true);
  }).detach();

  // The steady clock keeps the limit at 10 seconds even when the system time is changed.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (ctx.Err()) return canceled();
    auto signalled = sys::readySignalled(ch.ready.get());
    if (!signalled) return notStarted(install());
    if (*signalled) {
      // A guardian that signalled and then ended can't watch the job any more, so its ready signal
      // doesn't count.
      if (state->done.load()) return notStarted(install());
      ready = true;
      return handle;
    }
    // Ended without a ready signal, as after a refusal: exit code 21 is stored, turned into an
    // exit error and joined to the result.
    if (state->done.load()) {
      base::Error waitErr;
      {
        std::lock_guard<std::mutex> lk(state->waitMu);
        waitErr = state->waitErr;
        if (state->exitCode) capture.MarkExited(*state->exitCode);
      }
      return notStarted(
          base::Join({install(), capture.Finish(base::Join({base::NewError(kMsgGuardianNotReady), waitErr}))}));
    }
    // The process isn't killed here. `releaseOnExit` signals the decision and drops the handle, so
    // a guardian that gets ready late isn't left waiting for its parent.
    if (std::chrono::steady_clock::now() >= limit) {
      return notStarted(base::Join({install(), capture.Running(base::ErrDeadlineExceeded())}));
    }
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return canceled();
  }
}

}  // namespace vq::bootstrap
