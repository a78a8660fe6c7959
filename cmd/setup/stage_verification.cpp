// Steps 6 and 7: the login word and the native verification of each client,
// the launch gate and the opening of the client; then the outcome ladder
// that turns what happened into the result's status, message and exit code.
#include <map>

#include "cmd/setup/clients.hpp"
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"
#include "cmd/setup/workflow.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/history_driver.hpp"

namespace vq::setup {

namespace {

// A run without a configuration report counts as not confirmed.
bool broadcastConfirmed(const RunState& st) {
  return st.result.configuration && st.result.configuration->environment_broadcast;
}

// The login words that mean "not signed in yet" rather than "not known".
bool loginMissing(std::string_view word) { return word == "missing" || word == "api-key"; }

}  // namespace

// Fills loginWord, allVerified and nativeFailed for DecideOutcome, and configProven for its own
// gate at the end. An engaged return ends the run; nullopt lets it go on to the launch.
std::optional<RunOutcome> StepVerification(RunState& st) {
  st.result.stage = "verification";
  st.Report(text::kProgressVerification);
  std::map<std::string, std::string> clients;
  if (st.Sandbox()) {
    if (!st.opts.codexEXE.empty()) clients["isolated_cli"] = st.opts.codexEXE;
    if (!st.opts.desktopEXE.empty()) clients["desktop_agent"] = st.opts.desktopEXE;
  } else {
    auto selected = SelectedNativeClients(SelectionWord(st.host), st.host);
    if (!selected) return st.Fail(exitcode::kAppliedPending, selected.error().Text(), {selected.error()});
    clients = std::move(*selected);
  }
  // Both start true and the loop can only lower them. With no client there would be nothing to
  // lower them, so an empty map starts them at false and a normal run then stops at the gate
  // below.
  st.allVerified = st.configProven = !clients.empty();
  LoginOutcome login = st.n.loginState(st.home);
  st.loginWord = login.login;
  if (login.error) {
    (void)fault::Record(st.ctx, "verification.login", login.error);  // a warning; the word decides
    st.result.warnings.emplace_back(text::kWarnLogin);
  }
  std::map<std::string, std::string> verifiedBy;  // executable -> first client name
  for (const auto& [name, exe] : clients) {
    // Two names can point at one executable: it is probed once and the second name gets a copy of
    // the result. The flags need no update, since the first pass already lowered them if needed.
    if (auto seen = verifiedBy.find(exe); seen != verifiedBy.end()) {
      st.result.native[name] = st.result.native[seen->second];
      continue;
    }
    verifiedBy[exe] = name;
    NativeOutcome v = st.n.native(st.ctx, exe, st.home, st.n.paths.Join(st.stateDir, "probes"), st.settings);
    st.result.native[name] = v.result;
    if (v.error) {
      (void)fault::Record(st.ctx, "verification." + name, v.error);  // the flags and the warning carry it on
      st.result.warnings.push_back(name + ": " + v.error.Text());
      st.allVerified = false;
      st.nativeFailed = true;
    }
    const probe::NativeResult& r = v.result;
    // allVerified needs all four proofs, configProven just the first two. If InferenceComplete
    // alone is false, configProven stays true and the run can still reach the launch.
    if (!(r.ConfigSchemaVerified && r.ConfigUnchanged && r.InferenceComplete && r.RateLimitsVerified)) {
      st.allVerified = false;
    }
    if (!(r.ConfigSchemaVerified && r.ConfigUnchanged)) st.configProven = false;
  }
  if (st.Sandbox()) {
    st.result.status = text::kStatusSandboxProofs;
    st.result.exit_code = exitcode::kSandbox;
    st.result.message = text::kSandboxProofsMessage;
    if (!st.allVerified && st.loginWord == "chatgpt") st.result.warnings.emplace_back(text::kWarnSandboxIsolation);
    return st.End();
  }
  // Ending here keeps a client from being opened on an unproven configuration or environment.
  if (!st.configProven || !broadcastConfirmed(st)) return st.Fail(exitcode::kAppliedPending, text::kNotConfirmed);
  return std::nullopt;
}

// Returns nullopt on each path: a failed opening does not end the run but is kept in launchError,
// which DecideOutcome turns into the result.
std::optional<RunOutcome> StepLaunch(RunState& st) {
  const std::string word = SelectionWord(st.host);
  st.Report(word == "desktop" || word == "both" ? text::kProgressOpenDesktop : text::kProgressOpenCLI);
  if (st.opts.noOpen) return std::nullopt;
  OpenedClient opened = OpenClient(st.ctx, word, st.home, st.host, st.settings, st.n.launchers);
  if (opened.report) st.result.desktop_launch = opened.report;
  if (opened.error) {
    st.launchError = fault::Record(st.ctx, st.result.stage, opened.error);
    st.result.warnings.push_back(opened.error.Text());
    st.result.client_launch_failed = true;
    return std::nullopt;
  }
  st.result.client_opened = true;
  if (opened.report && !opened.report->ExplicitEnvironment) {
    st.result.not_measured.emplace_back(text::kNotMeasuredBroker);
  }
  return std::nullopt;
}

// The first matching rung wins, from chats over models and launch to ready, signed out and
// pending. When several steps failed, the chat error is the one the customer reads.
RunOutcome DecideOutcome(RunState& st) {
  Result& r = st.result;
  if (st.chatError) {
    r.stage = "history-migration";
    r.login_pending = st.loginWord != "chatgpt";
    const probe::ThreadMigrationReport report = r.thread_migration.value_or(probe::ThreadMigrationReport{});
    if (report.Code == text::kCodeMigrationSpace) {
      return st.Fail(exitcode::kAppliedPending, text::kChatsNoSpace, {st.chatError});
    }
    // Just a follow-up when the rest went well: no model or launch error, and the clients verified
    // or a login still to come. A failed launch alongside the same chats gives kChatsPending
    // instead.
    if (probe::HasIsolatedChatFailures(report) && !st.modelError && !st.launchError &&
        (st.allVerified || r.login_pending)) {
      r.chat_followup_only = true;
      r = Failure(std::move(r), exitcode::kAppliedPending, text::kChatsFollowup, {st.chatError});
      // Follows Failure, so this word is the final one.
      r.status = text::kStatusChatsNeedAttention;
      return st.End();
    }
    return st.Fail(exitcode::kAppliedPending, text::kChatsPending, {st.chatError});
  }
  if (st.modelError) {
    r.stage = "model-selection";
    return st.Fail(exitcode::kAppliedPending, text::kModelsPending, {st.modelError});
  }
  if (st.launchError) {
    r.stage = "client-launch";
    r.login_pending = st.loginWord != "chatgpt";
    return st.Fail(exitcode::kAppliedPending, st.launchError.Text(), {st.launchError});
  }
  if (st.loginWord == "chatgpt" && st.allVerified && broadcastConfirmed(st)) {
    r.status = text::kStatusReady;
    r.exit_code = exitcode::kSuccess;
    r.stage = "complete";
    r.message = text::kReadyMessage;
    return st.End();
  }
  // No ChatGPT login yet: ready once the user signs in, unless a verification
  // failed or the login could not be read; then it is pending like a partial one.
  const bool signInPending = loginMissing(st.loginWord);
  if (signInPending) {
    r.login_pending = true;
    r.warnings.emplace_back(text::kWarnLoginPending);
    r.not_measured.emplace_back(text::kNotMeasuredLogin);
  }
  // With the word "missing" and no native error this is a success, even if allVerified is false; a
  // native error sends it to the pending text, with the login warnings already added.
  if (signInPending && !st.nativeFailed) {
    r.status = text::kStatusConfigured;
    r.exit_code = exitcode::kSuccess;
    r.stage = "complete";
    r.message = text::kConfiguredMessage;
    return st.End();
  }
  r.status = text::kStatusVerificationPending;
  r.exit_code = exitcode::kAppliedPending;
  r.message = text::kVerificationPendingMessage;
  return st.End();
}

}  // namespace vq::setup
