// Step 4: the clients themselves: the consent record and the first install,
// the desktop agent, the selected clients, the catalog capability with the
// compatibility update, and the measured shutdown before the configuration.
#include "cmd/setup/clients.hpp"
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/bootstrap/errors.hpp"

namespace vq::setup {

namespace {

// A step-4 failure: a desktop deployment left pending is a recovery case.
RunOutcome clientFailure(RunState& st, const base::Error& err) {
  if (base::Is(err, bootstrap::ErrBootstrapDesktopPending())) {
    st.result = RequireSettledUpdate(std::move(st.result));
    return st.End();
  }
  return st.Fail(exitcode::kRefused, err.Text(), {err});
}

// Brings st.host to a state where the selected clients exist, replacing it after each change so
// that the next check sees the new host. An empty return means the step may go on.
std::optional<RunOutcome> prepareSelected(RunState& st) {
  // Runs before any install, so a refused configuration layer ends the run with no client added.
  if (base::Error err = st.n.checkHostConfigLayers()) {
    st.result.stage = "client-compatibility";
    return clientFailure(st, err);
  }
  InstallConsent consent;
  consent.client = SelectionWord(st.host);
  consent.source = NeedsFirstClient(st.host) ? "automatic-empty" : "not-needed";
  // Stored before the install starts, so a failed install still reports which consent it ran
  // under.
  st.result.install_consent = consent;
  if (NeedsFirstClient(st.host)) {
    st.Report(text::kTokenInstall);
    HostOutcome got = EnsureFirstClient(st.ctx, st.Reporter(), st.n, st.host);
    if (got.error) return clientFailure(st, got.error);
    // Taken over only after success; a failed first install leaves the host as discovery found it.
    st.host = got.host;
    st.result.client = SelectionWord(st.host);
    if (st.host.Desktop) st.result.desktop_download_url.clear();
  }
  if (st.host.Desktop || st.host.StandaloneCLI) st.Report(text::kTokenRestart);
  st.Report(text::kProgressClients);
  if (st.host.Desktop && st.host.DesktopCLI.empty()) {
    HostOutcome got = PrepareRegisteredDesktop(st.ctx, st.n, st.home, st.host, st.n.paths);
    // Copied before the error check, unlike the first install above, so a failed preparation still
    // leaves its host in the run state.
    st.host = got.host;
    if (got.error) {
      st.result.stage = "client-compatibility";
      return clientFailure(st, got.error);
    }
  }
  // The selection word is derived again here because the install or the desktop preparation may
  // have changed the host.
  if (base::Error err = RequireSelectedClients(SelectionWord(st.host), st.host)) {
    st.result.stage = "client-compatibility";
    return clientFailure(st, err);
  }
  st.result.client = SelectionWord(st.host);
  return std::nullopt;
}

}  // namespace

std::optional<RunOutcome> StepClients(RunState& st) {
  if (!st.Sandbox()) {
    if (auto out = prepareSelected(st)) return out;
  }
  st.result.stage = "client-compatibility";
  // Handed to PrepareCompatibleClients as a callback. The order matters: clients are shut down
  // first, and if that fails the repair is not attempted and the host comes back unchanged. The
  // lambda holds st by reference, so it must not outlive this call.
  CompatibilityUpdate update = [&st](const base::Context& ctx, const Progress& progress, const platform::Host& h) {
    UpdateOutcome out{{}, h, {}};
    if (base::Error err = AttemptShutdown(ctx, st.result, "before-compatibility-update", st.n, h)) {
      out.error = err;
      return out;
    }
    out = st.n.repairDesktopCompatibility(ctx, progress, h);
    // A repaired desktop can come back without a CLI path, so it gets the same preparation as in
    // prepareSelected.
    if (!out.error && out.host.Desktop && out.host.DesktopCLI.empty()) {
      HostOutcome primed = PrepareRegisteredDesktop(ctx, st.n, st.home, out.host, st.n.paths);
      out.host = primed.host;
      out.error = primed.error;
    }
    return out;
  };
  const std::string word = st.Sandbox() ? "sandbox" : SelectionWord(st.host);
  CompatibleClients got =
      PrepareCompatibleClients(st.ctx, word, st.n.paths.Join(st.stateDir, "compatibility"), st.Reporter(), st.n,
                               update, st.opts, st.host, st.settings, st.snapshot);
  // Everything learned is copied into the run before got.error is examined, so a failure still
  // reports the mode, an attempted repair and the warnings.
  st.host = got.host;
  st.settings = got.settings;
  st.result.catalog_compatibility = got.mode;
  if (got.repair.attempted) st.result.compatibility_repair = got.repair;
  st.result.warnings.insert(st.result.warnings.end(), got.warnings.begin(), got.warnings.end());
  if (got.error) return clientFailure(st, got.error);
  if (!st.Sandbox()) {
    st.result.host = st.host;
    if (base::Error err = AttemptShutdown(st.ctx, st.result, "before-configuration", st.n, st.host)) {
      return st.Fail(exitcode::kBusy, err.Text(), {err});
    }
  }
  // Last cancellation check before configuration; the stage is already moved on, so the report
  // names the step that did not start.
  if (st.ctx.Done()) {
    st.result.stage = "configuration";
    return st.Fail(exitcode::kBusy, text::kErrSetupCanceled);
  }
  return std::nullopt;
}

}  // namespace vq::setup
