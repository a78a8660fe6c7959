/*
 * Checks the decisions taken after a run and the wrapper that opens the guide. The tables start
 * from one result that passes every predicate and change it per row, so a differing answer points
 * at the changed field. The wrapper is driven with a fake opener and a fake release that write to
 * one shared call list, which makes their order visible.
 */
#include "cmd/setup/finish.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vq::setup {
namespace {

// Builds the result for which the guide, the tips and the pause all apply. An empty client makes
// only the guide fall away, as the "no client" row shows.
Result good(std::string client = "both") {
  Result r = BaseResult(Options{});
  r.exit_code = 0;
  r.stage = "complete";
  r.installation_complete = true;
  r.client = std::move(client);
  r.client_opened = true;
  return r;
}

// One case: `change` edits fresh options and a fresh good() result, and the three flags are the
// answers expected with consoles present.
struct Row {
  const char* name;
  std::function<void(Options&, Result&)> change;
  bool guide, tips, pause;
};

// The three predicates share many exclusions but not all of them. With key-stdin only the tips
// disappear, and with no-open or offline the pause stays. A result that was not applied still
// pauses, so that its screen can be read.
TEST(AfterRun, GuideTipsAndPauseByOptionsAndResult) {
  const Row rows[] = {
      {"good run", [](Options&, Result&) {}, true, true, true},
      {"json", [](Options& o, Result&) { o.json = true; }, false, false, false},
      {"non-interactive", [](Options& o, Result&) { o.nonInteractive = true; }, false, false, false},
      {"key-stdin", [](Options& o, Result&) { o.keyStdin = true; }, true, false, true},
      {"no-open", [](Options& o, Result&) { o.noOpen = true; }, false, false, true},
      {"offline", [](Options& o, Result&) { o.offline = true; }, false, false, true},
      {"sandbox folder", [](Options& o, Result&) { o.sandbox = "D:\\sb"; }, false, false, false},
      {"sandbox result, exit 12", [](Options&, Result& r) { r.sandbox = true; r.exit_code = 12; }, false, false, false},
      {"canceled", [](Options&, Result& r) { r.canceled_by_user = true; }, false, false, false},
      {"launch failed", [](Options&, Result& r) { r.client_launch_failed = true; }, false, true, true},
      {"pending verification",
       [](Options&, Result& r) { r.exit_code = 11; r.stage = "verification"; }, false, true, true},
      {"chat follow-up", [](Options&, Result& r) { r.exit_code = 11; r.chat_followup_only = true; }, true, true, true},
      {"not applied", [](Options&, Result& r) { r.installation_complete = false; r.exit_code = 20; }, false, false, true},
      {"no client", [](Options&, Result& r) { r.client = ""; }, false, true, true},
  };
  for (const Row& row : rows) {
    Options o;
    Result r = good();
    row.change(o, r);
    EXPECT_EQ(shouldOpenCompletionGuide(true, o, r), row.guide) << row.name;
    EXPECT_EQ(shouldShowSetupTips(true, o, r), row.tips) << row.name;
    EXPECT_EQ(shouldPauseAfterResult(true, o, r), row.pause) << row.name;
    // Without consoles none of them happens.
    EXPECT_FALSE(shouldOpenCompletionGuide(false, o, r) || shouldShowSetupTips(false, o, r) ||
                 shouldPauseAfterResult(false, o, r))
        << row.name;
  }
}

TEST(SetupTips, ZeroQuotaFromTheVerifiedAccounts) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // The third argument of CodexUsage stays false, and the reset at 1800003600 lies 3600 seconds
  // after `now`, so an account with 0 remaining counts as spent at the moment tested.
  auto verified = [](int remaining) {
    probe::NativeResult n;
    n.Login = "chatgpt";
    n.AccountType = "chatgpt";
    n.RateLimitsVerified = true;
    n.AuthUnchanged = true;
    n.Usage = probe::CodexUsage{remaining, 1800003600, false};
    return n;
  };
  struct Case {
    const char* name;
    std::map<std::string, probe::NativeResult> native;
    bool pending, want;
  };
  // The empty map must give false, since no account was verified. In the last row the 30 remaining
  // on the second client is enough to suppress the notice, although the first has 0.
  const Case cases[] = {
      {"no verification", {}, false, false},
      {"spent account", {{"cli", verified(0)}}, false, true},
      {"spent, login pending", {{"cli", verified(0)}}, true, false},
      {"one client still usable", {{"cli", verified(0)}, {"desktop_agent", verified(30)}}, false, false},
  };
  for (const auto& c : cases) {
    Result r = good();
    r.native = c.native;
    r.login_pending = c.pending;
    EXPECT_EQ(setupTipsZeroQuota(r, now), c.want) << c.name;
  }
}

TEST(CompletionGuide, OpensAfterTheFocusIsReleasedAndKeepsTheOutcome) {
  std::vector<std::string> calls;
  // Makes an opener that logs its call and returns a fixed report and error. `calls` is captured
  // by reference and must outlive the opener, while `err` and `dispatched` are copied because they
  // are parameters of the enclosing lambda.
  const auto opener = [&](base::Error err, bool dispatched) {
    return [&calls, err, dispatched](const base::Context&, std::string_view url) {
      calls.push_back("open " + std::string(url));
      platform::BrowserLaunchReport rep{true, dispatched, "windows-default-https", dispatched ? "" : "E_BROWSER_TIMEOUT"};
      return std::pair<platform::BrowserLaunchReport, base::Error>{rep, err};
    };
  };
  const RunFunc inner = [](const base::Context&, const Options&) { return RunOutcome{good(), "C:\\r.json"}; };
  const auto release = [&] { calls.push_back("release"); };

  // The release must come before the opening, and the report path of the inner run must pass
  // through unchanged.
  RunOutcome ok = withCompletionGuide(inner, true, release, opener({}, true), "https://127.0.0.1/")(
      base::Context::Background(), Options{});
  EXPECT_EQ(calls, (std::vector<std::string>{"release", "open https://127.0.0.1/"}));
  ASSERT_TRUE(ok.result.completion_guide);
  EXPECT_TRUE(ok.result.completion_guide->Dispatched);
  EXPECT_TRUE(ok.result.technical_details.empty());
  EXPECT_EQ(ok.reportPath, "C:\\r.json");

  // A failed opening still stores its report. The error becomes one technical detail whose code is
  // E_BROWSER_TIMEOUT, the part before the colon, and the exit code stays 0.
  RunOutcome late = withCompletionGuide(inner, true, release,
                                        opener(base::NewError("E_BROWSER_TIMEOUT: sem resposta"), false),
                                        "https://127.0.0.1/")(base::Context::Background(), Options{});
  ASSERT_EQ(late.result.technical_details.size(), 1u);
  EXPECT_EQ(late.result.technical_details[0].operation, "completion-guide");
  EXPECT_EQ(late.result.technical_details[0].code, "E_BROWSER_TIMEOUT");
  EXPECT_EQ(late.result.exit_code, 0);
  EXPECT_EQ(late.result.completion_guide->Code, "E_BROWSER_TIMEOUT");

  // Emptied because the two runs above left entries. An empty list afterwards then proves that
  // neither release nor open ran.
  calls.clear();
  RunOutcome quiet = withCompletionGuide(inner, false, release, opener({}, true), "https://127.0.0.1/")(
      base::Context::Background(), Options{});
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(quiet.result.completion_guide);
}

}  // namespace
}  // namespace vq::setup
