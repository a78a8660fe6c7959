// Step 1: the settings with the customer key, proven against the gateway
// unless the run is offline.
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"

namespace vq::setup {

std::optional<RunOutcome> StepGateway(RunState& st) {
  if (st.opts.diagnose || st.opts.uninstall) return std::nullopt;
  InitialSettings proof = st.n.initialSettings(st.ctx, st.Reporter(), st.n.gateway, st.opts);
  st.result.gateway = proof.gateway;
  st.settings = proof.settings;
  st.result.reused_managed_key = st.opts.reusedKey && st.settings.APIKey == st.opts.startupKey;
  if (proof.error) {
    return st.Fail(exitcode::kInput, proof.error.Text() + std::string(text::kNothingConfiguredSuffix), {proof.error});
  }
  if (st.opts.offline) st.result.warnings.emplace_back(text::kWarnOffline);
  return std::nullopt;
}

}  // namespace vq::setup
