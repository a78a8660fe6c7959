/*
 * Decides, from the options and the result alone, which closing steps follow a run, and wraps a
 * run so that the usage guide opens after it. The three should predicates test their exclusions
 * first and do no I/O. The wrapper runs the inner function, asks the guide predicate about its
 * result, and only then releases the focus and opens the page.
 */
#include "cmd/setup/finish.hpp"

#include "cmd/setup/screens.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/native.hpp"

namespace vq::setup {

bool shouldOpenCompletionGuide(bool interactive, const Options& opts, const Result& r) {
  if (!interactive) return false;
  if (opts.offline || opts.nonInteractive || opts.noOpen || opts.json || opts.diagnose || opts.uninstall ||
      !opts.sandbox.empty()) {
    return false;
  }
  if (r.sandbox || r.canceled_by_user || r.client_launch_failed || !r.installation_complete) return false;
  // Exit code 11 with chat_followup_only set still passes here, while a plain exit 11 at stage
  // "verification" does not.
  if (!((r.exit_code == 0 && r.stage == "complete") || r.chat_followup_only)) return false;
  return openableClient(r);
}

RunFunc withCompletionGuide(RunFunc run, bool interactive, std::function<void()> releaseFocus, GuideOpener open,
                            std::string url) {
  return [run = std::move(run), interactive, release = std::move(releaseFocus), open = std::move(open),
          url = std::move(url)](const base::Context& ctx, const Options& opts) {
    RunOutcome out = run(ctx, opts);
    // Returning here leaves completion_guide unset and does not call release, so the focus is
    // still held by whoever owns it.
    if (!open || !shouldOpenCompletionGuide(interactive, opts, out.result)) return out;
    if (release) release();
    auto [report, err] = open(ctx, url);
    out.result.completion_guide = report;
    if (err) out.result.technical_details.push_back(fault::Describe("completion-guide", err));
    return out;
  };
}

bool shouldShowSetupTips(bool consoles, const Options& opts, const Result& r) {
  if (!consoles) return false;
  if (opts.json || opts.keyStdin || opts.nonInteractive || opts.uninstall || opts.diagnose || opts.noOpen ||
      opts.offline || !opts.sandbox.empty()) {
    return false;
  }
  return !r.sandbox && !r.canceled_by_user && r.installation_complete;
}

bool setupTipsZeroQuota(const Result& r, std::chrono::system_clock::time_point now) {
  return !r.login_pending && probe::NeedsAvailableAccount(r.native, now);
}

bool shouldPauseAfterResult(bool consoles, const Options& opts, const Result& r) {
  if (r.canceled_by_user || opts.json || opts.nonInteractive || !consoles) return false;
  // Exit code 12 skips the pause even when neither sandbox field is set.
  if (!opts.sandbox.empty() || r.sandbox || r.exit_code == 12) return false;
  return true;
}

}  // namespace vq::setup
