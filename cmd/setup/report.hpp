// The support report around one run: the recorder and the failure collector,
// a snapshot for every progress line and failure record, the remote document,
// the local report file and the final delivery; and the diagnostics self-test
// with its hidden child.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/setup/options.hpp"
#include "cmd/setup/result.hpp"
#include "cmd/setup/terminal.hpp"
#include "internal/base/context.hpp"
#include "internal/diagnostics/diagnostics.hpp"

namespace vq::setup {

// What the report wiring takes from the system; tests replace parts.
struct ReportEnv {
  std::function<base::Result<std::shared_ptr<diagnostics::Recorder>>(std::string root, bool enabled)> newRecorder;
  std::function<base::Result<std::string>()> profile;
  std::function<base::Result<std::string>()> localAppData;
  std::function<std::string(std::string_view)> getenv;
  std::function<base::Result<std::string>()> ownExecutable;
};
ReportEnv SystemReportEnv();

struct RunOutcome {
  Result result;
  std::string reportPath;  // empty when the run wrote none
};
using RunFunc = std::function<RunOutcome(const base::Context&, const Options&)>;

// Runs `run` inside the support report (the self-test instead of it when the
// options ask for one); returns the completed result and the local report path.
RunOutcome RunDiagnosed(const base::Context& ctx, const RunFunc& run, const Options& opts, const ReportEnv& env,
                        const PathRules& paths);

// Records one raw progress line with the current result; nothing when the
// context carries no report.
void DiagnosticProgress(const base::Context& ctx, std::string_view line, const Result& current);

// The local report folder: the sandbox's state\reports, else
// LocalAppData\veltrasquimore\state\reports, prepared private.
base::Result<std::string> DiagnosticRoot(const Options& opts, const ReportEnv& env, const PathRules& paths);

// The report document of a result: state, error code and flat facts.
diagnostics::Document RemoteDocument(const Result& r, const std::vector<diagnostics::Event>& events, bool final);
// A number as a fact: shortest form, exponent from 1e6 and below 1e-4.
std::string FactNumber(double x);

// One self-test scenario ("process", "timeout", "panic", "unknown").
RunOutcome RunDiagnosticScenario(const base::Context& ctx, const Options& opts, const ReportEnv& env);
// The body of the hidden child "--diagnostics-test-child NAME".
int DiagnosticScenarioChild(std::string_view scenario, Terminal& term);

}  // namespace vq::setup
