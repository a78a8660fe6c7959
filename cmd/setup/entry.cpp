#include "cmd/setup/entry.hpp"

#include "cmd/setup/finish.hpp"
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/profile.hpp"
#include "cmd/setup/screens.hpp"
#include "cmd/setup/texts.hpp"
#include "buildsettings.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/guardian.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/embeddedkey/embeddedkey.hpp"
#include "internal/fault/fault.hpp"

namespace vq::setup {

namespace {

// Releases the focus on every way out of Main once it exists.
struct focusRelease {
  std::shared_ptr<noticeFocus> focus;
  void operator()() const {
    if (focus) focus->close();
  }
  ~focusRelease() { (*this)(); }
};

void writeOutput(Services& services, const Options& opts, const RunOutcome& out, const focusRelease& release) {
  Terminal& term = services.terminal;
  const Result& r = out.result;
  if (opts.json) {
    term.Out(ToJson(r) + "\n");
    return;
  }
  renderResult(term, out.reportPath, opts, r, build::kGuideURL);
  const bool consoles = services.keys.stdinIsConsole && services.stdoutIsConsole;
  if (shouldShowSetupTips(consoles, opts, r)) {
    release();
    const bool zero_quota = setupTipsZeroQuota(r, std::chrono::system_clock::now());
    guidance::Deliver([&](std::string_view s) { term.Out(s); }, zero_quota, services.showNotice);
  }
  if (shouldPauseAfterResult(consoles, opts, r) && services.holdFinalNotice) {
    services.holdFinalNotice(release.focus, [&](std::string_view s) { term.Out(s); });
  }
  release();
}

}  // namespace

Result PreRunFailure(const base::Context& ctx, const Options& opts, const base::Error& startupError) {
  Result r = BaseResult(opts);
  if (ChainHasCode(startupError, text::kCodeKeyCanceled)) {
    r.status = text::kStatusCanceled;
    r.message = text::kNothingChanged;
    r.exit_code = exitcode::kCanceled;
    r.canceled_by_user = true;
    r.stage = "preflight";
    return r;
  }
  // A start-up step that failed for a reason of the system (a read of
  // standard input, the profile look-up): its cause goes into the run's
  // collector too.
  if (!startupError.Unwrap().empty()) (void)fault::Record(ctx, "preflight.startup", startupError);
  return Failure(std::move(r), exitcode::kInput, fault::ErrorText(startupError), {startupError});
}

int bootstrapGuardianEntry(std::FILE* input) {
  auto folder = LocalAppData();
  if (!folder || !base::path::native::IsAbs(*folder)) return bootstrap::kGuardianRefused;
  return bootstrap::RunMutatorGuardian(input, bootstrap::stateFolderOf(*folder));
}

int Main(const std::vector<std::string>& args, Services& services) {
  Terminal& term = services.terminal;
  // The self-test's hidden child is recognised by the exact argument list.
  if (args.size() == 3 && args[1] == "--diagnostics-test-child") return DiagnosticScenarioChild(args[2], term);
  if (args.size() == 2 && args[1] == platform::kDesktopActivateMode) return services.desktopActivation();
  if (args.size() == 2 && args[1] == bootstrap::kGuardianMode) return bootstrapGuardianEntry(stdin);
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  ParsedOptions parsed = ParseOptions(rest, [&](std::string_view listing) { term.Err(listing); }, services.paths);
  Options opts = parsed.options;
  opts.repair = EditionOn(services.build.repairEdition) && !opts.uninstall;
  if (base::Is(parsed.error, ErrHelp())) return exitcode::kSuccess;
  if (opts.version && !parsed.error) {
    term.Out("veltrasquimore " + std::string(services.build.version) + " (" + std::string(services.build.label) +
             ")\n");
    return exitcode::kSuccess;
  }
  if (EditionOn(services.build.uninstallEdition)) opts.uninstall = true;

  base::Error startupError = parsed.error;
  // The stamped slot; a damaged one stops only a run that needs its key.
  const embeddedkey::Slot slot = embeddedkey::Current();
  if (!startupError) {
    // An elevated start hands over to an unelevated copy before anything is shown.
    auto relaunched = services.handoff(opts, rest);
    if (!relaunched) {
      startupError = relaunched.error();
    } else if (*relaunched) {
      return exitcode::kSuccess;
    }
  }
  // The banner also stands above a start-up failure.
  if (!opts.json) {
    writeBanner(term);
    if (!opts.diagnose && !opts.uninstall) writeSecondaryLine(term, modeLine(opts.repair, services.build.version));
  }
  if (!startupError && opts.repair && !opts.diagnose && !opts.diagnosticsSelfTest && !opts.manual &&
      !opts.keyStdin) {
    auto repaired = services.prepareRepair(opts);
    if (repaired) {
      opts = std::move(*repaired);
    } else {
      startupError = repaired.error();
    }
  }
  if (!startupError && opts.startupKey.empty()) {
    // The early key entry runs before any deadline exists.
    const KeyReader reader = [&](const Options& o) { return readKey(o, services.keys); };
    auto early = prepareStartupKey(slot.stamped, slot.error, services.keys.stdinIsConsole, reader, opts);
    if (early) {
      opts = std::move(*early);
    } else {
      startupError = early.error();
    }
  }
  if (startupError) opts.diagnosticsSelfTest = false;  // no self-test replaces a start-up failure
  RunFunc run = [&startupError, &services](const base::Context& ctx, const Options& o) {
    if (startupError) return RunOutcome{PreRunFailure(ctx, o, startupError), ""};
    return services.run(ctx, o, services.terminal, services.keys);
  };
  auto deadline = base::WithTimeout(base::Context::Background(), kRunDeadline);
  const focusRelease release{services.captureFocus(services.keys.stdinIsConsole && services.stdoutIsConsole, opts)};
  const base::Context ctx = withNoticeFocus(deadline.ctx, release.focus);
  // Inside the diagnosed run, so the guide's outcome is part of the report.
  run = withCompletionGuide(
      std::move(run), services.keys.stdinIsConsole && services.stdoutIsConsole,
      [focus = release.focus] {
        if (focus) focus->close();
      },
      services.openGuide, std::string(build::kGuideURL));
  RunOutcome out = RunDiagnosed(ctx, run, opts, services.reports, NativePathRules());
  deadline.cancel();
  writeOutput(services, opts, out, release);
  return out.result.exit_code;
}

}  // namespace vq::setup
