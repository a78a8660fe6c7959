// Step 2: discovery of Windows and the clients with its refusals, the Codex
// home of a normal run, then the checks every run passes: the home's path
// and installation record, the locks, the uninstall hand-off and the private
// state folders.
#include "buildsettings.hpp"
#include "cmd/setup/clients.hpp"
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/base/strings.hpp"

namespace vq::setup {

namespace {

// The Codex home of a normal run, or the refusal's text.
base::Result<std::string> codexHome(RunState& st, const std::string& word) {
  const PathRules& p = st.n.paths;
  const std::string def = p.Join(st.host.Profile, ".codex");
  const std::string custom(base::TrimSpace(st.n.getenv("CODEX_HOME")));
  if (custom.empty()) return def;
  if (!p.IsAbs(custom)) return base::Fail(std::string(text::kErrCodexHomeRelative));
  const std::string cleaned = p.Clean(custom);
  // A custom home is accepted if it is the default one in another letter case, or if only the CLI
  // is selected. With profile C:\Users\ana, C:\USERS\ANA\.codex passes for any selection, but
  // D:\codex passes only for "cli".
  if (p.SameIgnoringCase(cleaned, def) || word == "cli") return cleaned;
  return base::Fail(std::string(text::kErrSharedHome));
}

}  // namespace

std::optional<RunOutcome> StepDiscovery(RunState& st) {
  if (st.Sandbox()) return std::nullopt;
  const PathRules& p = st.n.paths;
  st.Report(text::kProgressDiscovery);
  if (base::Error err = st.n.discover(st.ctx, st.host)) {
    // A non-zero build means discovery got as far as identifying the system, so only those three
    // fields are reported and the unfinished client data is left out.
    if (st.host.Build != 0) {
      platform::Host partial;
      partial.OS = st.host.OS;
      partial.Build = st.host.Build;
      partial.Architecture = st.host.Architecture;
      st.result.host = partial;
    }
    return st.Fail(exitcode::kPlatform, err.Text(), {err});
  }
  st.result.host = st.host;
  // Placed ahead of the refusals below, so a diagnosis also works on a machine that setup would
  // turn down.
  if (st.opts.diagnose) {
    st.result.status = text::kStatusDiagnosis;
    st.result.message = text::kDiagnoseMessage;
    st.result.exit_code = exitcode::kSuccess;
    return RunOutcome{st.result, ""};
  }
  // Build 19045 passes and 19044 does not; the architecture must be one of the two names as well.
  if (st.host.Build < 19045 || (st.host.Architecture != "amd64" && st.host.Architecture != "arm64")) {
    return st.Fail(exitcode::kPlatform, text::kErrWindowsVersion);
  }
  if (base::Error err = st.n.rejectElevated(st.opts)) return st.Fail(exitcode::kRefused, err.Text(), {err});
  if (!st.host.Conflicts.empty()) return st.Fail(exitcode::kRefused, text::kErrAuthEnv);
  // Incomplete discovery blocks an install but not a removal, and the same holds for the
  // unverified client check below.
  if (st.host.DesktopDiscoveryIncomplete && !st.opts.uninstall) {
    return st.Fail(exitcode::kRefused, text::kErrDesktopDiscovery);
  }
  if (UnverifiedClientOnly(st.host) && !st.opts.uninstall) return st.Fail(exitcode::kRefused, text::kErrCliUnverified);
  const std::string word = SelectionWord(st.host);
  st.result.client = word;
  // The download hint serves an install; a removal never asks for the desktop app.
  if (!st.host.Desktop && !st.opts.uninstall) st.result.desktop_download_url = build::kDesktopDownloadURL;
  auto home = codexHome(st, word);
  // Unlike the neighbouring refusals, this one passes only the text and attaches no error as a
  // cause.
  if (!home) return st.Fail(exitcode::kRefused, home.error().Text());
  st.home = *home;
  st.result.shared_default_home = p.SameIgnoringCase(st.home, p.Join(st.host.Profile, ".codex"));
  st.stateDir = p.Join(p.Join(st.host.LocalAppData, "veltrasquimore"), "state");
  st.reportPath = p.Join(p.Join(st.stateDir, "reports"), "setup-" + base::FileStamp(st.n.now()) + ".json");
  st.store = std::make_unique<environment::UserStore>();
  // The gate captures pointers into the run state, so it judges the host as it stands when called,
  // including changes made by the client step. The state must therefore stay at the same address
  // while the gate is in use.
  const platform::Host* host = &st.host;
  const Neighbours* n = &st.n;
  st.updateGate = [n, host] { return n->assertMutationReady(*host); };
  return std::nullopt;
}

// Runs for sandbox and normal runs alike. The locks it takes move into the run state, so they stay
// held after the step returns.
std::optional<RunOutcome> StepChecks(RunState& st) {
  const PathRules& p = st.n.paths;
  if (base::Error err = st.n.checkPath(st.home)) return st.Fail(exitcode::kUnsafe, err.Text(), {err});
  auto info = st.n.installationInfo(st.home);
  if (!info) return st.Fail(exitcode::kUnsafe, text::kErrInstallationState, {info.error()});
  // Asks only for an uninstall at a real console with no option that rules out a dialogue. It
  // comes before both locks, so cancelling leaves nothing held.
  if (st.opts.uninstall && !st.opts.json && !st.opts.keyStdin && !st.opts.nonInteractive && st.n.stdinIsConsole()) {
    if (st.n.maintenance(info->Age(st.n.now())) == MaintenanceChoice::Cancel) {
      st.result.status = text::kStatusCanceled;
      st.result.message = text::kNothingChanged;
      st.result.exit_code = exitcode::kCanceled;
      st.result.canceled_by_user = true;
      return RunOutcome{st.result, ""};
    }
  }
  if (!st.Sandbox()) {
    auto lock = AcquireClientWorkflow(st.n, st.host);
    if (!lock) return st.Fail(exitcode::kBusy, lock.error().Text(), {lock.error()});
    st.workflowLock = std::move(*lock);
    // Checked with the workflow lock already held, so another setup run that respects the lock
    // cannot start a change between the check and the steps that follow.
    if (base::Error err = st.n.assertNoPendingMutator(st.stateDir)) {
      if (base::Is(err, bootstrap::ErrBootstrapDesktopPending())) {
        st.result = RequireSettledUpdate(std::move(st.result));
        return st.End();
      }
      return st.Fail(exitcode::kBusy, err.Text(), {err});
    }
  }
  // The order is workflow lock first, home lock second; a sandbox takes only the home lock. Keep
  // that order wherever both are needed, or two runs could block each other.
  auto homeLock = st.n.acquireLock(st.home);
  if (!homeLock) {
    st.result = Failure(std::move(st.result), exitcode::kBusy, homeLock.error().Text(), {homeLock.error()});
    return RunOutcome{st.result, st.reportPath};
  }
  st.homeLock = std::move(*homeLock);
  // A removal branches off with the locks held but before the state folders are prepared, so this
  // step creates none for it.
  if (st.opts.uninstall) return st.n.removeWindows(st);
  // The state folder comes first because the reports folder lies inside it.
  for (const std::string& dir : {st.stateDir, p.Dir(st.reportPath)}) {
    if (base::Error err = st.n.privateDir(dir)) return st.Fail(exitcode::kInput, err.Text(), {err});
  }
  // Set only once both folders are prepared; an earlier return leaves the flag untouched.
  st.reportReady = true;
  return std::nullopt;
}

}  // namespace vq::setup
