/*
 * Plays made-up failures through the setup tool's error reporting, from a failing child process to
 * a finished outcome. The parent side either ends a scenario in-process or starts its own
 * executable again with a child flag. The child side then prints an access error together with
 * synthetic secrets and exits non-zero. A capture set up before that run turns its result into the
 * error that the outcome carries. The parent never returns a success.
 */
#include <chrono>
#include <system_error>
#include <thread>

#include "cmd/setup/outcome.hpp"
#include "cmd/setup/report.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/process.hpp"

namespace vq::setup {

namespace {

// Synthetic secrets of the self-test: shaped like the real ones, owned by nobody.
constexpr std::string_view kSyntheticKey = "sk-proj-vqSynth0TestKey0000000000000000000000000000";
constexpr std::string_view kSyntheticToken = "vqsynthtok.eyJzdWIiOiJ2cS1zeW50aGV0aWMifQ.c2lnbmF0dXJlLXN5bnRoZXRpYw";
constexpr std::string_view kSyntheticEmail = "cliente.sintetico@exemplo-vq.com.br";
constexpr std::string_view kSyntheticPath = "C:\\Users\\vq-sintetico\\Documents\\Projeto-Privado\\config.toml";

std::string permissionDeniedText() {
#ifdef _WIN32
  return std::system_category().message(5);  // ERROR_ACCESS_DENIED
#else
  return std::generic_category().message(static_cast<int>(std::errc::permission_denied));
#endif
}

}  // namespace

RunOutcome RunDiagnosticScenario(const base::Context& ctx, const Options& opts, const ReportEnv& env) {
  const std::string& scenario = opts.diagnosticsCase;
  Result r = BaseResult(opts);
  r.stage = "support-test";
  DiagnosticProgress(ctx, std::string(text::kScenarioLine) + scenario, r);
  if (scenario == "panic") {
    // Thrown rather than returned, so the caller gets an exception carrying the synthetic key
    // instead of an outcome.
    throw base::NewError("unexpected synthetic invariant: " + permissionDeniedText() + "; api_key=" +
                         std::string(kSyntheticKey));
  }
  if (scenario == "unknown") return {Failure(std::move(r), exitcode::kInput, text::kErrUnclassified), ""};
  auto self = env.ownExecutable();
  if (!self) return {Failure(std::move(r), exitcode::kInput, self.error().Text(), {self.error()}), ""};
  base::Command cmd;
  cmd.path = *self;
  cmd.args = {"--diagnostics-test-child", scenario};
  // The child sleeps 5 s in the timeout scenario, so 400 ms runs out first; otherwise 3000 ms
  // leaves it room to print and exit.
  cmd.timeout = scenario == "timeout" ? std::chrono::milliseconds(400) : std::chrono::milliseconds(3000);
  cmd.drain_grace = std::chrono::milliseconds(1000);
  fault::ProcessCapture capture = fault::Observe(ctx, "selftest.component-install", cmd, false);
  base::ProcessResult pr = base::RunProcess(ctx, cmd);
  // A run without an error counts as a failure too, since the child is meant to exit with 42 or be
  // cut off.
  base::Error failed =
      pr.error ? capture.Finish(pr) : capture.Finish(base::NewError("synthetic helper unexpectedly succeeded"));
  base::Error wrapped = fault::Wrap("E_COMPONENT_INSTALL", "selftest.install", failed);
  return {Failure(std::move(r), exitcode::kInput, wrapped.Text(), {wrapped}), ""};
}

int DiagnosticScenarioChild(std::string_view scenario, Terminal& term) {
  if (scenario != "process" && scenario != "timeout") return 2;
  term.Err("Synthetic component: access denied; native code=5; operation=write-config; path=\"" +
           std::string(kSyntheticPath) + "\"; retryable=false\n");
  term.Err("api_key=" + std::string(kSyntheticKey) + " access_token=" + std::string(kSyntheticToken) + " " +
           std::string(kSyntheticEmail) + "\n");
  // Sleeps only after printing, so the error text comes before the parent's limit strikes.
  if (scenario == "timeout") std::this_thread::sleep_for(std::chrono::seconds(5));
  return 42;
}

}  // namespace vq::setup
