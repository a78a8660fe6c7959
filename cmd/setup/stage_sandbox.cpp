// The sandbox preparation: in place of discovery, a sandbox run checks its
// test engines and its folder, and fills the Host from the test options.
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/fault/fault.hpp"

namespace vq::setup {

std::optional<RunOutcome> PrepareSandbox(RunState& st) {
  if (!st.Sandbox()) return std::nullopt;
  const Options& o = st.opts;
  const PathRules& p = st.n.paths;
  for (const std::string* exe : {&o.codexEXE, &o.desktopEXE}) {
    if (exe->empty()) continue;
    if (base::Error err = st.n.validateConsoleExecutable(*exe)) {
      return st.Fail(exitcode::kUnsafe, err.Text(), {err});
    }
  }
  auto profile = st.n.actualProfile();
  if (!profile) {
    // The sandbox's own text replaces the look-up's; its cause stays on record.
    (void)fault::Record(st.ctx, "sandbox.profile", profile.error());
    return st.Fail(exitcode::kUnsafe, text::kErrSandboxProfile, {profile.error()});
  }
  auto home = SandboxHome(p, o.sandbox, *profile, st.n.getenv("CODEX_HOME"));
  if (!home) return st.Fail(exitcode::kUnsafe, home.error().Text(), {home.error()});
  // Lexical cleaning only: nothing inside the folder is ever removed.
  const std::string root = p.Clean(o.sandbox);
  st.opts.sandbox = root;
  st.home = *home;
  st.stateDir = p.Join(root, "state");
  st.reportPath = p.Join(root, "relatorio.json");
  st.store = std::make_unique<environment::FakeStore>(p.Join(root, "environment.json"));
  st.host.CLI = o.codexEXE;
  st.host.StandaloneCLIPath = o.codexEXE;
  st.host.StandaloneCLI = !o.codexEXE.empty();
  st.host.DesktopCLI = o.desktopEXE;
  st.result.client = "sandbox";
  if (o.diagnose) return st.Fail(exitcode::kSandbox, text::kSandboxDiagnose);
  return std::nullopt;
}

}  // namespace vq::setup
