// Step 3: the run's catalog snapshot and model, and the proof on the current
// config.toml that the configuration can be written.
#include "cmd/setup/clients.hpp"
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/config/config.hpp"
#include "internal/fault/fault.hpp"

namespace vq::setup {

namespace {

// The editor speaks English without a code: the customer reads the settings
// step's own sentence, and the editor's message stays in the record.
std::string_view rewriteSentence(const base::Error& err) {
  const std::string t = err.Text();
  if (!fault::Code(t).empty()) return {};
  if (t == config::kMsgInvalidToml || t == config::kMsgTooLarge) return text::kErrConfigToml;
  return text::kErrConfigLayout;
}

}  // namespace

std::optional<RunOutcome> StepSettings(RunState& st) {
  const PathRules& p = st.n.paths;
  st.Report(text::kProgressSettings);
  st.settings.CatalogPath = p.Join(st.home, "catalogo-veltrasquimore.json");
  probe::CatalogFetch fetched = SelectionCatalogSnapshot(st.ctx, st.opts.offline, st.n.fetchCatalogSnapshot, st.settings);
  st.result.catalog_attempts = fetched.snapshot.Attempts;
  if (fetched.error) return st.Fail(exitcode::kRefused, fetched.error.Text(), {fetched.error});
  st.snapshot = fetched.snapshot;
  st.settings.Model = HostedSelection(st.opts, st.settings, st.snapshot);
  auto current = st.n.readLimit(p.Join(st.home, "config.toml"), safeio::kDefaultLimit);
  if (!current) return st.Fail(exitcode::kInput, current.error().Text(), {current.error()});
  if (base::Error err = st.n.recheckRepairKey(current->bytes, st.opts, st.settings)) {
    return st.Fail(exitcode::kRefused, err.Text(), {err});
  }
  if (auto dry = config::Rewrite(current->bytes, st.settings); !dry) {
    const std::string_view sentence = rewriteSentence(dry.error());
    if (sentence.empty()) return st.Fail(exitcode::kInput, dry.error().Text(), {dry.error()});
    return st.Fail(exitcode::kInput, sentence, {fault::Wrap(fault::Code(sentence), "settings", dry.error())});
  }
  if (base::Error err = engine::ActiveOverrides(current->bytes, st.settings)) {
    return st.Fail(exitcode::kRefused, err.Text(), {err});
  }
  return std::nullopt;
}

}  // namespace vq::setup
