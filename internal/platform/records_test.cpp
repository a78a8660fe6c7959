/*
 * Pins the JSON text of the discovery record and of the desktop and browser launch reports. Nearly
 * all checks compare the whole text, so a moved, renamed, added or dropped key fails them. The
 * cases pair sparse records with filled ones to show which keys are left out when empty and which
 * are not.
 */
#include <gtest/gtest.h>

#include "internal/platform/launch_reports.hpp"
#include "internal/platform/records.hpp"

namespace vq::platform {
namespace {

// A default Host still writes its numbers, flags, three of its texts and the conflicts list; a
// reader can count on these keys.
TEST(HostJson, EmptyRecordKeepsTheAlwaysWrittenKeys) {
  EXPECT_EQ(ToJson(Host{}),
            R"({"os":"","build":0,"architecture":"","session_id":0,"profile":"","local_app_data":"",)"
            R"("standalone_cli":false,"conflicts":[],"parent_codex":false})");
}

TEST(HostJson, FullRecordInFieldOrder) {
  Host h;
  h.OS = "Windows 11";
  h.Build = 22631;
  h.Architecture = "amd64";
  h.SessionID = 1;
  h.Profile = "C:\\Users\\ana";
  h.LocalAppData = "C:\\Users\\ana\\AppData\\Local";
  // The empty AUMID makes app_user_model_id disappear from the nested object, although the record
  // is otherwise full.
  h.Desktop = platform::Desktop{"C:\\apps\\Codex.exe", "1.2.3", "OpenAI.Codex_1.2.3_x64__abc", "", true};
  h.CLI = "C:\\npm\\codex.cmd";
  h.CLIVersion = "0.9.0";
  h.CLISource = "npm";
  h.StandaloneCLI = true;
  h.StandaloneCLIPath = "C:\\npm\\codex.cmd";
  h.StandaloneCLIVersion = "0.9.0";
  h.DesktopCLI = "C:\\apps\\codex.exe";
  h.DesktopCLIVersion = "0.9.1";
  h.Conflicts = {"CODEX_API_KEY"};
  h.ParentCodex = true;
  h.DaemonImages = {"c:/apps/codex.exe"};
  h.DesktopDiscoveryIncomplete = true;
  // Raw string literals show the text as written, so each backslash of a path appears doubled by
  // JSON escaping.
  EXPECT_EQ(ToJson(h),
            R"({"os":"Windows 11","build":22631,"architecture":"amd64","session_id":1,)"
            R"("profile":"C:\\Users\\ana","local_app_data":"C:\\Users\\ana\\AppData\\Local",)"
            R"("desktop":{"path":"C:\\apps\\Codex.exe","version":"1.2.3","package":"OpenAI.Codex_1.2.3_x64__abc",)"
            R"("registration_verified":true},"cli":"C:\\npm\\codex.cmd","cli_version":"0.9.0","cli_source":"npm",)"
            R"("standalone_cli":true,"standalone_cli_path":"C:\\npm\\codex.cmd","standalone_cli_version":"0.9.0",)"
            R"("desktop_cli":"C:\\apps\\codex.exe","desktop_cli_version":"0.9.1","conflicts":["CODEX_API_KEY"],)"
            R"("parent_codex":true,"daemon_images":["c:/apps/codex.exe"],"desktop_discovery_incomplete":true})");
}

TEST(HostJson, HiddenFieldsNeverAppear) {
  Host h;
  // The last value sets storeAlias, which must not show up in the expected text either.
  h.Desktop = platform::Desktop{"", "", "", "", false, true};
  h.ownerSID = "S-1-5-21-1-2-3-1001";
  h.selfPID = 4242;
  h.knownImages = std::set<std::string>{"c:/npm/codex.exe"};
  h.daemonImages["c:/a/codex.exe"] = managedDaemonImage{"c:/home", "c:/a/codex.exe", [] { return true; }};
  // Apart from the desktop object this equals the text of an empty Host, though the owner, process
  // id, image set and daemon map are all filled. daemonImages in particular must not be taken for
  // DaemonImages, which has a key.
  EXPECT_EQ(ToJson(h),
            R"({"os":"","build":0,"architecture":"","session_id":0,"profile":"","local_app_data":"",)"
            R"("desktop":{"path":"","version":"","package":"","registration_verified":false},)"
            R"("standalone_cli":false,"conflicts":[],"parent_codex":false})");
}

TEST(LaunchReportJson, AttemptsAreNullBeforeTheLaunchAndAListAfter) {
  DesktopLaunchReport r;
  EXPECT_EQ(ToJson(r),
            R"({"process_verified":false,"window_observed":false,"explicit_environment":false,)"
            R"("registration_refreshed":false,"mode_selection_verified":false,"attempts":null})");
  // Attempts is optional: unset it is null, and an engaged but empty list is [], so a reader can
  // tell "not launched yet" from "no attempts".
  r.Attempts.emplace();
  EXPECT_NE(ToJson(r).find(R"("attempts":[])"), std::string::npos);
  r.Method = "direct";
  r.PID = 4242;
  r.ProcessVerified = r.WindowObserved = r.ExplicitEnvironment = true;
  r.AppUserModelID = "OpenAI.Codex_abc!App";
  r.RequestedMode = "codex";
  // The second attempt has an empty code and error 0, so it shrinks to its method alone; the first
  // keeps all three keys.
  r.Attempts = {{"store-alias", "E_DESKTOP_START", 5}, {"direct", "", 0}};
  EXPECT_EQ(ToJson(r),
            R"({"method":"direct","pid":4242,"process_verified":true,"window_observed":true,)"
            R"("explicit_environment":true,"registration_refreshed":false,"app_user_model_id":"OpenAI.Codex_abc!App",)"
            R"("requested_mode":"codex","mode_selection_verified":false,"attempts":[{"method":"store-alias",)"
            R"("code":"E_DESKTOP_START","windows_error":5},{"method":"direct"}]})");
}

TEST(LaunchReportJson, BrowserReport) {
  EXPECT_EQ(ToJson(BrowserLaunchReport{true, false, "windows-default-https", "E_BROWSER_TIMEOUT"}),
            R"({"attempted":true,"dispatched":false,"method":"windows-default-https","code":"E_BROWSER_TIMEOUT"})");
  // The two flags are written even when false, while the empty method and code are dropped.
  EXPECT_EQ(ToJson(BrowserLaunchReport{}), R"({"attempted":false,"dispatched":false})");
}

}  // namespace
}  // namespace vq::platform
