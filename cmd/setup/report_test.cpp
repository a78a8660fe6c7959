/*
 * Checks the support report at two levels. The first tests build a Result by hand and look at the
 * document made from it: its state, its error code and its flat facts. The RunDiagnosed tests go
 * through Harness, which joins a temporary directory, a fake environment and a real recorder that
 * posts to a loopback server. They compare what the caller gets back with the files on disk and
 * the bodies the server received. The last test covers the folder choice alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/setup/outcome.hpp"
#include "cmd/setup/report.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/crypto.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::setup {
namespace {

TEST(FactNumber, ShortestFormWithExponentOutsideTheMiddle) {
  // The rows sit on both sides of the limits: 999999 is written out and 1e6 becomes "1e+06";
  // 0.0001 is written out and 1e-5 becomes "1e-05".
  const std::vector<std::pair<double, std::string>> rows = {
      {503, "503"},         {0, "0"},           {0.5, "0.5"},         {999999, "999999"},
      {1e6, "1e+06"},       {2.5e6, "2.5e+06"}, {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},      {0.0001, "0.0001"}, {-3, "-3"},
  };
  for (const auto& [x, want] : rows) EXPECT_EQ(FactNumber(x), want) << x;
}

TEST(RemoteDocument, States) {
  struct Row {
    const char* name;
    bool final;
    int exit_code;
    bool sandbox, canceled, applied;
    std::string_view state;
  };
  // The rows fix the order of precedence. The first sets sandbox, canceled and applied together
  // and still expects "running", because the document is not final; the second sets sandbox and
  // canceled and expects "sandbox". Exit code 11 with an applied installation is a success with
  // warnings, not a failure.
  const std::vector<Row> rows = {
      {"running whatever the result", false, 20, true, true, true, "running"},
      {"sandbox first", true, 12, true, true, false, "sandbox"},
      {"canceled", true, 13, false, true, false, "canceled"},
      {"applied with something pending", true, 11, false, false, true, "configured_with_warnings"},
      {"failed", true, 20, false, false, false, "failed"},
      {"succeeded", true, 0, false, false, true, "succeeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Result r = BaseResult(Options{});
    r.exit_code = row.exit_code;
    r.sandbox = row.sandbox;
    r.canceled_by_user = row.canceled;
    r.installation_complete = row.applied;
    r.message = "E_SOMETHING: falhou";
    auto d = RemoteDocument(r, {}, row.final);
    EXPECT_EQ(d.state, row.state);
    // An unfinished document must not give away a result: exit code 20 and an E_ message go in,
    // zero, an empty code and a neutral text come out.
    if (!row.final) {
      EXPECT_EQ(d.exit_code, 0);
      EXPECT_EQ(d.error_code, "");
      EXPECT_EQ(d.message, "Etapa em andamento");
    }
  }
}

// Walks down the sources of the error code by changing the same Result step by step, so the order
// of the statements matters: each expectation builds on the fields set before it.
TEST(RemoteDocument, ErrorCodeLadder) {
  Result r = BaseResult(Options{});
  r.exit_code = 24;
  r.stage = "history-migration";
  r.message = "E_THREAD_MIGRATION: conversas pendentes";
  EXPECT_EQ(RemoteDocument(r, {}, true).error_code, "E_THREAD_MIGRATION");
  r.thread_migration = probe::ThreadMigrationReport{};
  r.thread_migration->Code = "E_THREAD_MIGRATION_SPACE";
  EXPECT_EQ(RemoteDocument(r, {}, true).error_code, "E_THREAD_MIGRATION_SPACE") << "the report's code wins";
  r.stage = "configuration";
  EXPECT_EQ(RemoteDocument(r, {}, true).error_code, "E_THREAD_MIGRATION") << "only at history-migration";

  // Without a code in the message the details are next. The gateway detail comes first in the
  // list, yet E_CHANGED is expected, because its operation equals the current stage.
  r.message = "Nada alterado.";
  fault::Detail other, here;
  other.operation = "gateway";
  other.code = "E_HTTP";
  here.operation = "configuration";
  here.code = "E_CHANGED";
  r.technical_details = {other, here};
  // The first warning has no code in it, so the search has to move on to the second one.
  r.warnings = {"aviso sem código", "E_UNINSTALL_PENDING"};
  EXPECT_EQ(RemoteDocument(r, {}, true).error_code, "E_CHANGED");
  // The details are still there, but a canceled run passes over them and takes its code from the
  // warnings.
  r.canceled_by_user = true;
  EXPECT_EQ(RemoteDocument(r, {}, true).error_code, "E_UNINSTALL_PENDING") << "canceled: no detail, warnings";
  r.exit_code = 0;
  EXPECT_EQ(RemoteDocument(r, {}, true).error_code, "");
}

TEST(RemoteDocument, Facts) {
  Result r = BaseResult(Options{});
  r.exit_code = 11;
  r.client = "both";
  r.host = platform::Host{};
  r.host->OS = "Windows 11";
  r.host->Build = 22631;
  r.host->Conflicts = {"CODEX_API_KEY"};
  r.host->Profile = "C:\\Users\\ana";
  r.gateway = probe::GatewayResult{200, 1, "gpt-6-kestrel", "", true, true, true};
  r.configuration = engine::Report{};
  r.configuration->backups = {"C:\\b\\1", "C:\\b\\2"};
  r.configuration->transaction = "tx-secret-id";
  r.thread_migration = probe::ThreadMigrationReport{};
  // Three equal codes, one other and one empty: the facts must count 3 and 1. Entries are
  // summarised by code, so their ids and paths stay out of the document.
  for (const char* code : {"E_THREAD_MIGRATION_LOCKED", "E_THREAD_MIGRATION_LOCKED", "", "E_THREAD_MIGRATION_LOCKED",
                           "E_THREAD_MIGRATION_ROLLOUT"}) {
    r.thread_migration->Entries.push_back({"t", "id", "preserved", false, "", "", code});
  }
  // Adds 21 entries, indices 0 to 20. The expectations below want index 19 present and index 20
  // absent, which puts the limit at the first 20.
  for (int i = 0; i < 21; ++i) r.shutdown.push_back({"before-configuration", true, "", "", true, 0, 0});
  r.native["cli"].Login = "chatgpt";
  r.native["cli"].CatalogModels = {"a", "b"};
  r.native["cli"].Scope = "texto livre";
  const auto facts = RemoteDocument(r, {}, true).facts;
  auto has = [&](const std::string& k) { return facts.contains(k); };
  EXPECT_EQ(facts.at("client"), "both");
  EXPECT_EQ(facts.at("host.build"), "22631");
  EXPECT_EQ(facts.at("host.conflict_count"), "1");
  // The version was left empty, and an empty value produces no fact at all instead of a blank one.
  EXPECT_FALSE(has("host.desktop_version"));
  EXPECT_EQ(facts.at("gateway.http_status"), "200");
  EXPECT_EQ(facts.at("gateway.model"), "gpt-6-kestrel");
  EXPECT_EQ(facts.at("gateway.completed"), "true");
  EXPECT_EQ(facts.at("native.cli.login"), "chatgpt");
  EXPECT_FALSE(has("native.cli.scope")) << "free text is not taken over";
  EXPECT_FALSE(has("configuration.transaction"));
  EXPECT_EQ(facts.at("configuration.backup_count"), "2");
  EXPECT_EQ(facts.at("history_errors.e_thread_migration_locked"), "3");
  EXPECT_EQ(facts.at("history_errors.e_thread_migration_rollout"), "1");
  EXPECT_TRUE(has("shutdown.19.confirmed"));
  EXPECT_FALSE(has("shutdown.20.confirmed"));
  EXPECT_EQ(facts.at("shutdown.0.phase"), "before-configuration");
  // Guards against lists and free data slipping in under some other key, and confirms that each
  // key is one the diagnostics library accepts.
  for (const auto& [k, v] : facts) {
    EXPECT_EQ(k.find("backups"), std::string::npos) << k;
    EXPECT_EQ(k.find("catalog_models"), std::string::npos) << k;
    EXPECT_EQ(k.find("entries"), std::string::npos) << k;
    EXPECT_TRUE(diagnostics::ValidFactKey(k)) << k;
  }
}

// A receipt endpoint on loopback that keeps what it was sent.
struct Endpoint {
  // Guards `bodies`, which the server's handler fills while the test reads it through Posts.
  std::mutex mu;
  std::vector<std::string> bodies;
  // Declared after the mutex and the list that its handler uses: members are destroyed in reverse
  // order, so the server goes first and no request can touch a dead list.
  testkit::HttpServer server{[this](const testkit::ServerRequest& req) {
    {
      std::lock_guard lock(mu);
      bodies.push_back(req.body);
    }
    auto doc = diagnostics::DocumentFromJson(req.body);
    base::JsonWriter w;
    // The receipt repeats the report id and sequence number of the document and adds the hash of
    // the exact bytes received. A body that does not parse gets an empty id and number 0.
    w.BeginObject().Member("accepted", true).Member("report_id", doc ? doc->report_id : "");
    w.Key("seq").Int(doc ? doc->seq : 0).Member("sha256", base::Sha256Hex(req.body)).EndObject();
    return testkit::ServerResponse{200, {}, w.Take()};
  }};
  size_t Posts() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
};

// The lambdas in `env` capture `this`, so a Harness has to stay where it was built. `failRandom`
// and `env` can be changed up to the call of run, because they are read at that point.
struct Harness {
  testkit::TempDir dir;
  Endpoint endpoint;
  std::shared_ptr<diagnostics::Recorder> recorder;
  bool failRandom = false;
  ReportEnv env;
  Harness() {
    // Creates the profile folder but not "local", so a test can tell from the existence of "local"
    // whether a run prepared a report folder.
    std::filesystem::create_directories(dir.path() / "profile");
    env.profile = [this]() -> base::Result<std::string> { return dir.File("profile"); };
    env.localAppData = [this]() -> base::Result<std::string> { return dir.File("local"); };
    env.getenv = [](std::string_view name) -> std::string {
      if (name == "USERNAME") return "vqusuario-teste";
      if (name == "COMPUTERNAME") return "VQMAQUINA-TESTE";
      return "";
    };
    env.ownExecutable = []() -> base::Result<std::string> { return base::Fail("no self here"); };
    env.newRecorder = [this](std::string root, bool enabled) -> base::Result<std::shared_ptr<diagnostics::Recorder>> {
      diagnostics::RecorderHooks hooks;
      // Without random bytes the recorder cannot be created, which leads RunDiagnosed into its
      // branch without a recorder.
      if (failRandom) hooks.random = [](size_t) -> base::Result<std::string> { return base::Fail("no entropy"); };
      auto client = diagnostics::NewClient(endpoint.server.URL() + "/v1/reports");
      // Replaces the client's waiting with nothing, so pauses between attempts cost no test time.
      client.sleep = [](const base::Context&, std::chrono::milliseconds) {};
      auto r = diagnostics::Recorder::NewWithClient(std::move(root), enabled, client, hooks);
      // Keeps the recorder for the tests; a null pointer afterwards means that none was ever
      // created.
      if (r) recorder = *r;
      return r;
    };
  }
  std::string sandbox() const { return dir.File("sb"); }
  RunOutcome run(const Options& o, RunFunc f) {
    return RunDiagnosed(base::Context::Background(), f, o, env, NativePathRules());
  }
};

RunFunc returning(Result r) {
  return [r](const base::Context&, const Options&) { return RunOutcome{r, ""}; };
}

// A diagnosis must leave no trace: no id, no recorder, no folder and no request. The folder check
// works because the harness does not create "local" itself.
TEST(RunDiagnosed, ReadOnlyDiagnosisHasNoReport) {
  Harness h;
  Options o;
  o.diagnose = true;
  Result done = BaseResult(o);
  done.exit_code = 0;
  auto out = h.run(o, returning(done));
  EXPECT_EQ(out.result.report_id, "");
  EXPECT_EQ(out.reportPath, "");
  EXPECT_FALSE(h.recorder);
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "local"));
  EXPECT_EQ(h.endpoint.Posts(), 0u);
}

TEST(RunDiagnosed, SandboxRunStoresButSendsNothing) {
  Harness h;
  Options o;
  o.sandbox = h.sandbox();
  o.offline = true;
  Result done = BaseResult(o);
  done.exit_code = 12;
  done.status = text::kStatusSandboxConfigured;
  done.stage = "complete";
  auto out = h.run(o, [&](const base::Context& ctx, const Options&) {
    DiagnosticProgress(ctx, "[1/7] x", done);
    return RunOutcome{done, ""};
  });
  ASSERT_TRUE(out.result.diagnostic_delivery);
  EXPECT_EQ(out.result.diagnostic_delivery->status, "disabled");
  EXPECT_EQ(h.endpoint.Posts(), 0u);
  EXPECT_TRUE(out.result.technical_details.empty()) << "a sandbox success gets no unknown-cause record";
  // At least two: the start line that RunDiagnosed adds itself, then the workflow's own line.
  ASSERT_GE(out.result.diagnostic_events.size(), 2u);
  EXPECT_EQ(out.result.diagnostic_events[0].message, "Início da execução");
  EXPECT_EQ(out.result.diagnostic_events[0].stage, "preflight");
  const std::string report = h.dir.File("sb/state/reports/setup-" + out.result.report_id + ".json");
  EXPECT_EQ(std::filesystem::path(out.reportPath), std::filesystem::path(report));
  // Equality with the returned result shows that the second write took place: the file already
  // contains the delivery status, which is set after the first write.
  EXPECT_EQ(h.dir.Read("sb/state/reports/setup-" + out.result.report_id + ".json"), ToReportJson(out.result));
  // Nothing was sent, so the document stays in "pending"; the self-test below expects the opposite
  // after a receipt.
  EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "sb/state/reports/pending" /
                                      (out.result.report_id + ".json")));
}

TEST(RunDiagnosed, SelfTestIsSentAndReceived) {
  Harness h;
  Options o;
  o.sandbox = h.sandbox();
  // `offline` stays false here, but a sandbox alone would already switch sending off. The
  // self-test flag is what turns it on.
  o.diagnosticsSelfTest = true;
  auto out = h.run(o, [](const base::Context&, const Options&) -> RunOutcome {
    ADD_FAILURE() << "the self-test replaces the workflow";
    return {};
  });
  EXPECT_EQ(out.result.exit_code, 12);
  EXPECT_EQ(out.result.status, text::kStatusDiagnosticsTest);
  EXPECT_EQ(out.result.stage, "support-test");
  ASSERT_TRUE(out.result.report_id.starts_with("vq-"));
  ASSERT_TRUE(out.result.diagnostic_delivery);
  EXPECT_EQ(out.result.diagnostic_delivery->status, "received");
  // Exit code 12 is not zero, yet no unknown-cause record may appear, because the status is one of
  // those that count as success.
  EXPECT_TRUE(out.result.technical_details.empty());
  EXPECT_FALSE(out.result.finished_at.empty());
  auto stored = base::ParseJson(h.dir.Read("sb/state/reports/setup-" + out.result.report_id + ".json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Find("diagnostic_delivery")->Find("status")->string, "received");
  // Earlier snapshots may have been posted as well, so the test asks for at least one body and
  // then examines the last, which is the final document.
  ASSERT_GE(h.endpoint.Posts(), 1u);
  auto sent = diagnostics::DocumentFromJson(h.endpoint.bodies.back());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, "sandbox");
  EXPECT_EQ(sent->error_code, "E_DIAGNOSTICS_TEST");
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "sb/state/reports/pending" /
                                       (out.result.report_id + ".json")));
}

TEST(RunDiagnosed, PanicOfTheWorkflowIsIndeterminate) {
  Harness h;
  Options o;
  o.sandbox = h.sandbox();
  o.offline = true;
  auto out = h.run(o, [](const base::Context& ctx, const Options& opts) -> RunOutcome {
    Result r = BaseResult(opts);
    r.stage = "configuration";
    DiagnosticProgress(ctx, "[5/7] x", r);
    // Thrown after a progress line, so the result is lost but the stage is not: "configuration"
    // must come back from the state's last copy.
    throw std::runtime_error("invariante quebrada");
  });
  EXPECT_EQ(out.result.exit_code, 24);
  EXPECT_EQ(out.result.status, text::kStatusIndeterminate);
  EXPECT_EQ(out.result.stage, "configuration");
  EXPECT_FALSE(out.result.panic_stack.empty());
  ASSERT_FALSE(out.result.technical_details.empty());
  EXPECT_EQ(out.result.technical_details[0].code, "E_INTERNAL_PANIC");
  EXPECT_TRUE(out.result.message.ends_with("; a conclusão não foi confirmada.")) << out.result.message;
}

TEST(RunDiagnosed, FailureWithoutRecordGetsAnUnknownCause) {
  Harness h;
  Options o;
  Result failed = Failure(BaseResult(o), exitcode::kPlatform, "E_WINDOWS_VERSION: Windows antigo");
  auto out = h.run(o, returning(failed));
  // Exactly one record: the one finishReports makes up from the message, marked as not knowing the
  // cause.
  ASSERT_EQ(out.result.technical_details.size(), 1u);
  const auto& d = out.result.technical_details[0];
  EXPECT_FALSE(d.cause_known);
  EXPECT_EQ(d.message, "E_WINDOWS_VERSION: Windows antigo — causa original não determinada");
  // No sandbox and not offline, which is the combination that enables sending without a self-test.
  ASSERT_GE(h.endpoint.Posts(), 1u) << "a normal run sends its final report";
  EXPECT_EQ(diagnostics::DocumentFromJson(h.endpoint.bodies.back())->state, "failed");
  EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "local/veltrasquimore/state/reports" /
                                      ("setup-" + out.result.report_id + ".json")));
}

// A cancel the user chose is reported as canceled, with no failure record.
TEST(RunDiagnosed, UserCancelGetsNoInventedRecord) {
  Harness h;
  Options o;
  o.uninstall = true;
  Result canceled = BaseResult(o);
  canceled.status = text::kStatusCanceled;
  canceled.message = text::kNothingChanged;
  canceled.exit_code = exitcode::kCanceled;
  canceled.canceled_by_user = true;
  auto out = h.run(o, returning(canceled));
  EXPECT_TRUE(out.result.technical_details.empty());
  EXPECT_EQ(out.result.message, "Nada alterado.");
  ASSERT_GE(h.endpoint.Posts(), 1u);
  auto sent = diagnostics::DocumentFromJson(h.endpoint.bodies.back());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, "canceled");
  EXPECT_TRUE(sent->details.empty());
  EXPECT_EQ(sent->error_code, "");
  auto stored = base::ParseJson(h.dir.Read("local/veltrasquimore/state/reports/setup-" + out.result.report_id + ".json"));
  ASSERT_TRUE(stored);
  // The key is absent, not an empty list, when there are no details.
  EXPECT_FALSE(stored->Find("technical_details"));
}

TEST(RunDiagnosed, FailureRecordsAndProgressAreSnapshotted) {
  Harness h;
  Options o;
  o.sandbox = h.sandbox();
  o.offline = true;
  auto out = h.run(o, [&](const base::Context& ctx, const Options& opts) {
    Result r = BaseResult(opts);
    r.stage = "gateway";
    DiagnosticProgress(ctx, "[1/7] a", r);
    DiagnosticProgress(ctx, "[1/7] b", r);
    (void)fault::Record(ctx, "gateway.probe", base::NewError("E_HTTP: HTTP 401 vqusuario-teste"));
    // The outcome carries no details of its own. The one expected below comes from the collector,
    // where fault::Record put it.
    return RunOutcome{Failure(r, exitcode::kInput, "E_HTTP: HTTP 401"), ""};
  });
  ASSERT_FALSE(out.result.technical_details.empty());
  EXPECT_EQ(out.result.technical_details[0].operation, "gateway.probe");
  EXPECT_EQ(out.result.technical_details[0].message.find("vqusuario-teste"), std::string::npos)
      << "the user name is registered as a secret";
  auto stored = diagnostics::DocumentFromJson(
      h.dir.Read("sb/state/reports/pending/" + out.result.report_id + ".json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, "sandbox");
  EXPECT_EQ(stored->error_code, "E_HTTP");
  // The start line and the two progress lines make three; a failure record refreshes the snapshot
  // but adds no event.
  EXPECT_EQ(stored->events.size(), 3u);
}

TEST(RunDiagnosed, RecorderThatCannotStart) {
  Harness h;
  h.failRandom = true;
  Options o;
  Result failed = Failure(BaseResult(o), exitcode::kInput, "E_ARGUMENT: x");
  // The workflow's path names a file that only the report machinery writes.
  const std::string planned = h.dir.File("local/veltrasquimore/state/reports/setup-x.json");
  // The workflow still runs and returns its failure, together with a path at which nothing was
  // written. RunDiagnosed has to drop that path and keep the rest.
  auto out = h.run(o, [&](const base::Context&, const Options&) { return RunOutcome{failed, planned}; });
  EXPECT_EQ(out.result.report_id, "");
  EXPECT_EQ(out.reportPath, "") << "no file was written, so none is named";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(planned)));
  // The warning and the detail about the recorder are appended last, behind whatever the run
  // brought with it.
  EXPECT_EQ(out.result.warnings.back(), text::kWarnReportRandom);
  EXPECT_EQ(out.result.technical_details.back().operation, "diagnostics.initialize");
  EXPECT_EQ(h.endpoint.Posts(), 0u);
}

TEST(RunDiagnosed, MissingFolderStillSends) {
  Harness h;
  // Replaces just this function, so the folder fails while the recorder and the endpoint keep
  // working.
  h.env.localAppData = []() -> base::Result<std::string> { return base::Fail("E_REPORT_DIRECTORY: sem pasta"); };
  Options o;
  auto out = h.run(o, returning(Failure(BaseResult(o), exitcode::kInput, "E_ARGUMENT: x")));
  EXPECT_EQ(out.reportPath, "");
  EXPECT_NE(std::find(out.result.warnings.begin(), out.result.warnings.end(), text::kWarnReportDirectory),
            out.result.warnings.end());
  ASSERT_TRUE(out.result.diagnostic_delivery);
  // Delivery succeeded and still carries a code: "received" speaks of the sending,
  // E_REPORT_DIRECTORY of the local copy that could not be kept.
  EXPECT_EQ(out.result.diagnostic_delivery->status, "received");
  EXPECT_EQ(out.result.diagnostic_delivery->code, "E_REPORT_DIRECTORY");
}

TEST(DiagnosticRoot, SandboxChecks) {
  Harness h;
  Options o;
  o.sandbox = "relativa";
  auto root = DiagnosticRoot(o, h.env, NativePathRules());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Text(), text::kErrSandboxRelative);
  // Lies inside the .codex folder of the harness profile, which is the real home here because
  // CODEX_HOME reads as empty.
  o.sandbox = h.dir.File("profile/.codex/sb");
  root = DiagnosticRoot(o, h.env, NativePathRules());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Text(), text::kErrSandboxOverlap);
}

}  // namespace
}  // namespace vq::setup
