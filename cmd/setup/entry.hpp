// The setup program after hardening: options, editions, the version line and
// the run, ending in the process exit code.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/setup/elevation.hpp"
#include "cmd/setup/finish.hpp"
#include "cmd/setup/focus.hpp"
#include "cmd/setup/keys.hpp"
#include "cmd/setup/options.hpp"
#include "cmd/setup/report.hpp"
#include "cmd/setup/result.hpp"
#include "cmd/setup/terminal.hpp"
#include "internal/base/console.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/base/context.hpp"
#include "internal/guidance/guidance.hpp"
#include "internal/platform/activation.hpp"

namespace vq::setup {

struct Services {
  Terminal& terminal;
  BuildSettings build = CurrentBuild();
  PathRules paths = NativePathRules();
  ReportEnv reports = SystemReportEnv();
  KeyInput keys = ProcessKeyInput();
  bool stdoutIsConsole = base::StdoutIsConsole();
  // The elevation handoff: true when an unelevated copy took over.
  std::function<base::Result<bool>(const Options&, const std::vector<std::string>& args)> handoff =
      [](const Options& o, const std::vector<std::string>& a) { return restartUnelevated(o, a); };
  // The post-setup notices; tests put their own in place of the message box.
  guidance::Shower showNotice = guidance::ShowNative;
  // The run's notice focus (none unless the run is interactive and opens a client).
  std::function<std::shared_ptr<noticeFocus>(bool interactive, const Options&)> captureFocus =
      [](bool interactive, const Options& o) { return captureNoticeFocus(interactive, o); };
  // The wait for Enter after the result screen; none when empty.
  std::function<void(const std::shared_ptr<noticeFocus>&, const std::function<void(std::string_view)>&)>
      holdFinalNotice = vq::setup::holdFinalNotice;
  // Repair mode's reuse of the installed key at start-up; tests put their own in its place.
  std::function<base::Result<Options>(const Options&)> prepareRepair = PrepareRepairRun;
  // The desktop activation child over the standard streams.
  std::function<int()> desktopActivation = [] { return platform::DesktopActivationEntry(std::cin, std::cout); };
  // Opens the usage-guide page in the browser after a good interactive run.
  // The program sets the real opener; left empty nothing opens, so a run
  // inside a test never starts a browser.
  GuideOpener openGuide;
  // The workflow run; tests put their own in its place.
  std::function<RunOutcome(const base::Context&, const Options&, Terminal&, const KeyInput&)> run = Run;
};

// The deadline of one run, the completion guide included.
inline constexpr std::chrono::seconds kRunDeadline{900};

// The whole program for `args` (the program name first); returns the exit code.
int Main(const std::vector<std::string>& args, Services& services);

// The hidden guardian child of an official installer: its state folder is
// the one of the user's local application data; 21 when that is unknown.
int bootstrapGuardianEntry(std::FILE* input);

// The result of a run that a start-up error replaced.
Result PreRunFailure(const base::Context& ctx, const Options& opts, const base::Error& startupError);

}  // namespace vq::setup
