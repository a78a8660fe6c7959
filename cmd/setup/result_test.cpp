/*
 * Pins the JSON text of Result and the way Failure changes one. The tests start from BaseResult,
 * set the fields they are about, and compare the list of top-level keys from keysOf or pieces of
 * the serialized text. Key order is part of what is checked, so a new or moved key in WriteJson
 * makes the exact lists here fail until they are changed with it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/setup/outcome.hpp"
#include "cmd/setup/result.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/json.hpp"

namespace vq::setup {
namespace {

// Gives the top-level keys in the order the parser lists them, without nested ones. Text that does
// not parse records a test failure and yields an empty list, so the caller's comparison fails as
// well instead of reading a missing value.
std::vector<std::string> keysOf(const std::string& json) {
  auto v = base::ParseJson(json);
  EXPECT_TRUE(v) << json;
  std::vector<std::string> keys;
  if (v) {
    for (const auto& [k, _] : v->members) keys.push_back(k);
  }
  return keys;
}

TEST(BaseResult, JsonHoldsExactlyTheAlwaysPresentKeys) {
  const Result r = BaseResult(Options{});
  EXPECT_EQ(keysOf(ToJson(r)),
            (std::vector<std::string>{"edition", "schema_version", "version", "status", "exit_code", "stage",
                                      "message", "installation_complete", "login_pending", "sandbox", "client_opened",
                                      "not_measured", "finished_at", "shared_default_home"}));
  // The exact text ties down values as well as keys: 20 is the number behind kInput, and accented
  // letters are expected as they are, not as escapes. It also repeats the build version and the
  // kNotMeasured texts, so a change to either must be made here too.
  EXPECT_EQ(ToJson(r),
            R"({"edition":"installer","schema_version":1,"version":"0.1.0-rc24.28","status":"NÃO CONFIGURADO",)"
            R"("exit_code":20,"stage":"preflight","message":"","installation_complete":false,"login_pending":false,)"
            R"("sandbox":false,"client_opened":false,"not_measured":["Desktop GUI, voz e botão de imagem",)"
            R"("renovação OAuth ao longo dos dias","herança por processos já abertos antes da instalação"],)"
            R"("finished_at":"","shared_default_home":false})");
}

TEST(BaseResult, FromTheOptions) {
  Options o;
  o.repair = true;
  o.reusedKey = true;
  o.sandbox = "D:\\sb";
  const Result r = BaseResult(o);
  EXPECT_EQ(r.edition, "repair");
  EXPECT_TRUE(r.reused_managed_key);
  EXPECT_TRUE(r.sandbox);
  EXPECT_TRUE(ToJson(r).starts_with(R"({"edition":"repair","reused_managed_key":true,"schema_version":1,)"));
}

TEST(Failure, StatusByInstallationComplete) {
  struct Row {
    bool applied;
    int code;
    std::string_view status;
  };
  // kRecovery appears with both values of applied and gives two different statuses, which shows
  // that the status follows installation_complete and not the exit code.
  for (const Row& row : {Row{false, exitcode::kInput, text::kStatusNotCompleted},
                         Row{false, exitcode::kRecovery, text::kStatusNotCompleted},
                         Row{true, exitcode::kAppliedPending, text::kStatusVerificationPending},
                         Row{true, exitcode::kRecovery, text::kStatusVerificationPending}}) {
    Result r = BaseResult(Options{});
    r.installation_complete = row.applied;
    r = Failure(std::move(r), row.code, "E_X: falhou");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.exit_code, row.code);
    EXPECT_EQ(r.installation_complete, row.applied);
  }
}

TEST(Failure, DescribesEachPresentErrorUnderTheStage) {
  Result r = BaseResult(Options{});
  r.stage = "gateway";
  // The empty Error in the middle is dropped, so three entries give two details and the last one
  // lands at index 1. The expected code is the text before the colon, E_HTTP, or the whole text
  // where there is no colon, E_KEY_FORMAT.
  r = Failure(std::move(r), exitcode::kInput, "E_HTTP: HTTP 401",
              {base::NewError("E_HTTP: HTTP 401"), base::Error(), base::NewError("E_KEY_FORMAT")});
  ASSERT_EQ(r.technical_details.size(), 2u);
  EXPECT_EQ(r.technical_details[0].operation, "gateway");
  EXPECT_EQ(r.technical_details[0].code, "E_HTTP");
  EXPECT_EQ(r.technical_details[1].code, "E_KEY_FORMAT");
  EXPECT_EQ(r.stage, "gateway");

  // The message alone adds no detail; only the errors argument does, and it is empty by default.
  Result none = Failure(BaseResult(Options{}), exitcode::kPlatform, "E_WINDOWS_VERSION: Windows antigo");
  EXPECT_TRUE(none.technical_details.empty());
}

TEST(Failure, MessageIsScrubbedAndCut) {
  // The start is 4 bytes and each repeat adds 7, since ç and ã take two bytes each in UTF-8, so
  // the loop ends at 4 + 428 * 7 = 3000 bytes, well over the limit.
  std::string longMessage = "E_X:";
  while (longMessage.size() < 3000) longMessage += " ação";
  Result r = Failure(BaseResult(Options{}), exitcode::kInput, longMessage);
  EXPECT_LE(r.message.size(), 2048u);
  // The lower bound catches a cut that drops far more than the excess.
  EXPECT_GE(r.message.size(), 2040u);
  EXPECT_TRUE(r.message.starts_with("E_X: ação ação")) << r.message.substr(0, 40);

  // Registered before Failure, because the message is scrubbed inside that call. The check asks
  // only that the value is gone, not what stands in its place.
  fault::RegisterSecret("vqk-segredo-de-teste-123");
  r = Failure(BaseResult(Options{}), exitcode::kInput, "E_X: chave vqk-segredo-de-teste-123 recusada");
  EXPECT_EQ(r.message.find("vqk-segredo-de-teste-123"), std::string::npos) << r.message;
}

// Fills every field whose key is dropped when empty, so that the full list appears. Fields left
// alone, such as finished_at and shared_default_home, show up with their defaults.
TEST(ResultJson, EveryKeyInTableOrder) {
  Result r = BaseResult(Options{});
  r.reused_managed_key = true;
  r.catalog_attempts = 2;
  r.chat_followup_only = true;
  r = Failure(std::move(r), exitcode::kInput, "E_X: x", {base::NewError("E_X: x")});
  r.report_id = "vq-0123456789abcdef0123456789abcdef";
  r.duration_ms = 1500;
  r.diagnostic_events = {{1, "gateway", "[1/7]"}};
  r.diagnostic_delivery = diagnostics::Delivery{};
  r.panic_stack = "stack";
  r.ferretkit_skill = "installed";
  r.workspace_network = "enabled";
  r.client = "cli";
  // A default-constructed record is enough: the key depends on the optional holding a value, not
  // on the content of the record.
  r.host = platform::Host{};
  r.configuration = engine::Report{};
  r.gateway = probe::GatewayResult{};
  r.native["isolated_cli"] = probe::NativeResult{};
  r.thread_migration = probe::ThreadMigrationReport{};
  r.model_selection = probe::ModelSelectionReport{};
  r.project_models = probe::ProjectModelReport{};
  r.catalog_compatibility = probe::CatalogModeReport{};
  r.compatibility_repair = CompatibilityRepairReport{};
  r.removal = engine::RemovalReport{};
  r.desktop_launch = platform::DesktopLaunchReport{};
  r.completion_guide = platform::BrowserLaunchReport{};
  r.warnings = {"aviso"};
  r.shutdown = {ShutdownMeasurement{}};
  r.install_consent = InstallConsent{};
  r.canceled_by_user = true;
  r.client_launch_failed = true;
  r.desktop_download_url = "https://apps.microsoft.com/detail/9PLM9XGG6VKS";
  r.progress_events = {"[1/7] x"};
  EXPECT_EQ(keysOf(ToJson(r)),
            (std::vector<std::string>{
                "edition", "reused_managed_key", "catalog_attempts", "chat_followup_only", "technical_details",
                "report_id", "duration_ms", "diagnostic_events", "diagnostic_delivery", "panic_stack",
                "schema_version", "version", "status", "exit_code", "stage", "message", "installation_complete",
                "ferretkit_skill", "workspace_network", "login_pending", "sandbox", "client", "host", "configuration",
                "gateway", "native", "thread_migration", "model_selection", "project_models",
                "catalog_compatibility", "compatibility_repair", "removal", "client_opened", "desktop_launch",
                "completion_guide", "warnings", "shutdown", "not_measured", "finished_at", "install_consent",
                "canceled_by_user", "shared_default_home", "client_launch_failed", "desktop_download_url",
                "progress_events"}));
}

TEST(ResultJson, SubRecordsAndEscapes) {
  Result r = BaseResult(Options{});
  // The input holds the real characters, while the raw string expected below holds the backslash
  // escapes letter by letter.
  r.message = "E_X: <a> & b\u2028";
  r.host = platform::Host{};
  // Inserted as desktop_agent, cli, isolated_cli, but expected in the output as cli,
  // desktop_agent, isolated_cli, the sorted order of std::map.
  r.native["desktop_agent"].Login = "chatgpt";
  r.native["cli"].Login = "missing";
  r.native["isolated_cli"].Login = "api-key";
  // A vector keeps its insertion order. The first entry loses only its empty check_code; the
  // second loses both codes and both zero numbers, which leaves phase, confirmed and roots_absent.
  r.shutdown = {{"before-configuration", false, "E_STOP", "", false, 4242, 5},
                {"before-compatibility-update", true, "", "", true, 0, 0}};
  r.compatibility_repair = CompatibilityRepairReport{true, "E_CATALOG_URL_UNSUPPORTED", "1.0", "1.1"};
  r.install_consent = InstallConsent{"cli", false, false, "automatic-empty"};
  const std::string json = ToJson(r);
  EXPECT_NE(json.find(R"("message":"E_X: \u003ca\u003e \u0026 b\u2028")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("conflicts":[])"), std::string::npos);
  // The opening quote in the search text keeps cli from matching the tail of isolated_cli.
  const size_t cli = json.find(R"("cli":{)"), agent = json.find(R"("desktop_agent":{)"),
               isolated = json.find(R"("isolated_cli":{)");
  ASSERT_NE(cli, std::string::npos);
  EXPECT_LT(cli, agent);
  EXPECT_LT(agent, isolated);
  EXPECT_NE(json.find(R"("shutdown":[{"phase":"before-configuration","confirmed":false,"stop_code":"E_STOP",)"
                      R"("roots_absent":false,"process_id":4242,"windows_error":5},)"
                      R"({"phase":"before-compatibility-update","confirmed":true,"roots_absent":true}])"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("compatibility_repair":{"attempted":true,"code":"E_CATALOG_URL_UNSUPPORTED",)"
                      R"("before_version":"1.0","after_version":"1.1"})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("install_consent":{"client":"cli","required":false,"accepted":false,)"
                      R"("source":"automatic-empty"})"),
            std::string::npos);
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST(ResultJson, LocalReportForm) {
  const std::string report = ToReportJson(BaseResult(Options{}));
  EXPECT_TRUE(report.starts_with("{\n  \"edition\": \"installer\",\n  \"schema_version\": 1,\n")) << report;
  EXPECT_TRUE(report.ends_with("\n  \"shared_default_home\": false\n}\n")) << report;
  // Layout must not change the data: the report has to parse with its final line feed and give the
  // same keys as the compact form.
  auto parsed = base::ParseJson(report);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(keysOf(report), keysOf(ToJson(BaseResult(Options{}))));
}

}  // namespace
}  // namespace vq::setup
