/*
 * Exercises the migration gate on three levels: dispatchMigration with a scripted client, the
 * network guard over loopback HTTP, and MigrateThreads end to end against a fake client program on
 * disk. The dispatch tests feed in policy replies and catalogs and compare bare error codes. The
 * end-to-end tests share a fixture whose home holds one chat to move, then read back the fake's
 * log, the state database and the report. Several use the stop callback as a probe: its call count
 * tells how far the run has got, so they depend on the order of stop checks in MigrateThreads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/base/http.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_entry.hpp"
#include "internal/probe/history_guard.hpp"
#include "internal/probe/history_testutil_test.hpp"
#include "internal/testkit/fakecodex.hpp"

namespace vq::probe {
namespace {

namespace fs = std::filesystem;
using testutil::FsPath;
using testutil::Home;
using testutil::Query;

base::Context bg() { return base::Context::Background(); }

// The default model is in kCatalog, so the selection step passes unless a test changes one of the
// two.
config::Settings install(std::string model = "gpt-6.2-kestrel") {
  config::Settings s;
  s.Provider = "veltrasquimore";
  s.Model = std::move(model);
  return s;
}
const std::vector<std::string> kCatalog = {"gpt-6.2-kestrel", "gpt-6.2-wren"};

// A client that answers the policy request with `reply` (or fails it).
class scriptedRPC : public migrationRPC {
 public:
  scriptedRPC(base::Result<std::string> reply, int* closed) : reply_(std::move(reply)), closed_(closed) {}
  // The expectations sit inside the call, so a different method or an added parameter fails each
  // test that uses this client.
  base::Result<std::string> call(const base::Context&, std::string_view method,
                                 std::optional<std::string_view> params) override {
    EXPECT_EQ(method, "configRequirements/read");
    EXPECT_FALSE(params.has_value());
    return reply_;
  }
  // Counts instead of setting a flag, so that a double close shows up as 2.
  void close() override { ++*closed_; }

 private:
  base::Result<std::string> reply_;
  int* closed_;
};

TEST(DispatchMigration, PolicyReplies) {
  struct Case {
    std::string reply;  // "!" fails the request
    std::string want;   // "" passes
  };
  // Raw JSON replies. Spacing inside an allowed list doesn't matter, but letter case does:
  // "ChatGPT" is refused. The last rows separate a policy that was read and refused from one that
  // couldn't be read, such as {} or the unclosed object.
  const std::vector<Case> cases = {
      {R"({"requirements":null})", ""},
      {R"({"requirements":{}})", ""},
      {R"({"requirements":{"allowedLoginMethods":["chatgpt"],"allowLocal":true,"other":null},"x":1})", ""},
      {R"({"requirements":{"allowedLoginMethods" : [ "chatgpt" ]}})", ""},
      {R"({"requirements":{"allowedLoginMethods":["chatgpt","api"]}})", "E_THREAD_MIGRATION_MANAGED_POLICY"},
      {R"({"requirements":{"allowedLoginMethods":["ChatGPT"]}})", "E_THREAD_MIGRATION_MANAGED_POLICY"},
      {R"({"requirements":{"allowLocal":false}})", "E_THREAD_MIGRATION_MANAGED_POLICY"},
      {R"({"requirements":{"sandbox":[ ]}})", "E_THREAD_MIGRATION_MANAGED_POLICY"},
      {R"({})", "E_THREAD_MIGRATION_POLICY_UNVERIFIED"},
      {R"({"requirements":[]})", "E_THREAD_MIGRATION_POLICY_UNVERIFIED"},
      {R"({"requirements":"none"})", "E_THREAD_MIGRATION_POLICY_UNVERIFIED"},
      {R"([])", "E_THREAD_MIGRATION_POLICY_UNVERIFIED"},
      {R"({"requirements":null)", "E_THREAD_MIGRATION_POLICY_UNVERIFIED"},
      {"!", "E_THREAD_MIGRATION_POLICY_UNVERIFIED"},
  };
  for (const auto& c : cases) {
    // A fresh home for each row, so a passing row's migration can't affect the next one.
    Home h;
    int closed = 0;
    auto start = [&](const base::Context&) -> base::Result<std::unique_ptr<migrationRPC>> {
      base::Result<std::string> reply = c.reply == "!" ? base::Result<std::string>(base::Fail("E_RPC_READ"))
                                                       : base::Result<std::string>(c.reply);
      return std::make_unique<scriptedRPC>(std::move(reply), &closed);
    };
    ThreadMigrationReport r;
    base::Error err = dispatchMigration(bg(), start, h.home, nullptr, install(), kCatalog, r);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.reply;
    // Exactly one close on every row, the failed request included.
    EXPECT_EQ(closed, 1) << c.reply;
    // The report starts out incomplete, so a refused row must leave it that way and a passing row
    // must set it.
    EXPECT_EQ(r.Complete, c.want.empty()) << c.reply;
  }
}

TEST(DispatchMigration, StarterAndCatalog) {
  Home h;
  int closed = 0;
  bool started = false;
  auto ok = [&](const base::Context&) -> base::Result<std::unique_ptr<migrationRPC>> {
    started = true;
    return std::make_unique<scriptedRPC>(std::string(R"({"requirements":null})"), &closed);
  };
  // The starter's own text must not come through; the caller sees the bare policy code instead.
  auto failing = [](const base::Context&) -> base::Result<std::unique_ptr<migrationRPC>> {
    return base::Fail("E_CODEX_RUNNING: ainda há processo Codex identificado");
  };
  ThreadMigrationReport r;
  EXPECT_EQ(dispatchMigration(bg(), failing, h.home, nullptr, install(), kCatalog, r).Text(),
            "E_THREAD_MIGRATION_POLICY_UNVERIFIED");
  struct Case {
    config::Settings settings;
    std::vector<std::string> catalog;
    std::string want;
  };
  config::Settings restore;
  restore.Provider = "openai";
  restore.Model = "outside";
  // Rows one to three are refused for a duplicate id, an empty id and a model outside the list.
  // With no catalog at all, the same model "c" passes.
  const std::vector<Case> cases = {
      {install("a"), {"a", "b", "a"}, "E_THREAD_MIGRATION_CATALOG"},
      {install("a"), {"a", ""}, "E_THREAD_MIGRATION_CATALOG"},
      {install("c"), {"a", "b"}, "E_THREAD_MIGRATION_CATALOG"},
      {install("c"), {}, ""},                  // no selection on an install without models
      {restore, {"a", "a"}, ""},               // no catalog check on a restore
  };
  for (const auto& c : cases) {
    ThreadMigrationReport rep;
    base::Error err = dispatchMigration(bg(), ok, h.home, nullptr, c.settings, c.catalog, rep);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.settings.Model;
    // Nothing discovered means the catalog was checked before the histories were searched.
    if (!c.want.empty()) EXPECT_EQ(rep.Discovered, 0);
  }
  EXPECT_TRUE(started);
}

// A home with one "openai" chat, the fake client and a scratch root.
struct GateFixture {
  explicit GateFixture(std::string_view script = "{}") {
    id = "01000000-0000-4000-8000-000000000001";
    // The chat starts under "openai" while install() names another provider, so a run has exactly
    // one thread to migrate.
    rollout = h.Rollout("sessions/rollout-" + id + ".jsonl",
                        testutil::HeaderLine(id, "openai") + testutil::SettingsLine(id, "openai", "gpt-4o", "gpt-4o"));
    h.Thread(id, rollout);
    testutil::WriteFile(h.path("config.toml"), "model = \"gpt-6.2-kestrel\"\n");
    testutil::WriteFile(h.path("auth.json"), "{\"OPENAI_API_KEY\":\"k\"}");
    client_dir = h.dir.File("client");
    exe = testkit::InstallFakeCodex(client_dir, script);
    scratch = h.dir.File("state/thread-migration");
  }
  // "?" stands for the fixture's own executable, because an empty path is itself a case under
  // test. An empty home likewise selects the fixture's home.
  base::Error run(const StopCheck& stop = nullptr, std::string_view executable = "?",
                  const std::vector<std::string>& catalog = kCatalog, std::string_view home = "") {
    return MigrateThreads(bg(), executable == "?" ? exe : executable, home.empty() ? h.home : home, scratch, stop,
                          install(), catalog, report);
  }
  // The native- folders left in the scratch root.
  size_t leftovers() const {
    size_t n = 0;
    std::error_code ec;
    // A scratch root that was never created sets ec and gives 0, the same as an empty one.
    for (auto it = fs::directory_iterator(FsPath(scratch), ec); !ec && it != fs::end(it); ++it) n++;
    return n;
  }
  // Returns the values logged under one kind. The source lines live in the caller's keep, so
  // values that refer to their text stay usable until the next call refills it.
  std::vector<base::JsonValue> log(std::string_view kind, std::vector<std::string>& keep) const {
    keep = testkit::FakeCodexLog(client_dir);
    std::vector<base::JsonValue> out;
    for (const auto& line : keep) {
      auto v = base::ParseJson(line);
      if (v && v->Find(kind)) out.push_back(*v->Find(kind));
    }
    return out;
  }

  Home h;
  std::string id, rollout, client_dir, exe, scratch;
  ThreadMigrationReport report;
};

TEST(MigrateThreads, NativeGateThenDriver) {
  // The script has the fake send one plain and one https request through its proxy settings, to
  // show that the guard catches both.
  GateFixture f(R"({"proxy_request":["http://example.invalid/a","https://example.invalid/b"]})");
  base::Error err = f.run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(f.report.Complete);
  EXPECT_EQ(f.report.Code, "");
  EXPECT_TRUE(f.report.AuthUnchanged);
  EXPECT_TRUE(f.report.ConfigUnchanged);
  EXPECT_EQ(f.report.Migrated, 1);
  EXPECT_EQ(Query(f.h.state(), "SELECT model_provider FROM threads"), "veltrasquimore\n");
  EXPECT_EQ(f.leftovers(), 0u);

  std::vector<std::string> keep;
  auto argv = f.log("argv", keep);
  // One entry means that the client was started once for the whole run.
  ASSERT_EQ(argv.size(), 1u);
  std::vector<std::string> want = {"-c", "features.hooks=false", "-c", "features.codex_hooks=false",
                                   "-c", "features.plugins=false", "-c", "features.apps=false",
                                   "-c", "features.memories=false", "-c", "features.shell_snapshot=false",
                                   "-c", "features.remote_control=false", "-c", "analytics.enabled=false",
                                   "-c", "notify=[]", "-c", "cli_auth_credentials_store=\"file\"", "app-server"};
  std::vector<std::string> got;
  // Item 0 is the program itself, so the comparison starts at 1. Order counts: the overrides come
  // before the subcommand.
  for (size_t i = 1; i < argv[0].items.size(); ++i) got.push_back(argv[0].items[i].string);
  EXPECT_EQ(got, want);

  auto env = f.log("env", keep);
  ASSERT_EQ(env.size(), 1u);
  std::map<std::string, std::string> vars;
  for (const auto& e : env[0].items) {
    // Splits at the first '=', so a value may contain further ones.
    size_t eq = e.string.find('=');
    std::string name = e.string.substr(0, eq);
#ifdef _WIN32
    name = base::ToUpperAscii(name);  // one variable whatever the letter case
#endif
    vars[name] = e.string.substr(eq + 1);
  }
  auto var = [&](std::string name) {
#ifdef _WIN32
    name = base::ToUpperAscii(name);
#endif
    // The marker keeps an absent variable apart from an empty one; without it the NO_PROXY checks
    // below would pass when nothing was set.
    return vars.count(name) ? vars[name] : std::string("<unset>");
  };
  // The child works on the real home, although its profile folders are in scratch.
  EXPECT_EQ(var("CODEX_HOME"), f.h.home);
  // The guard's port isn't known in advance, so one variable is checked by prefix and the others
  // against it.
  const std::string proxy = var("HTTPS_PROXY");
  EXPECT_TRUE(proxy.starts_with("http://127.0.0.1:")) << proxy;
  for (const char* name : {"HTTP_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    EXPECT_EQ(var(name), proxy) << name;
  }
  EXPECT_EQ(var("NO_PROXY"), "");
  EXPECT_EQ(var("no_proxy"), "");

  // Every request through the guard is refused, the tunnel too.
  auto proxied = f.log("proxy", keep);
  ASSERT_EQ(proxied.size(), 2u);
  EXPECT_EQ(proxied[0].Find("status")->raw, "403") << proxied[0].raw;
  // An https request needs a CONNECT tunnel first, so the refusal reaches the fake as an error
  // mentioning 403, not as a response status.
  EXPECT_NE(proxied[1].Find("error")->string.find("403"), std::string::npos) << proxied[1].raw;

  bool asked = false;
  for (const auto& line : f.log("stdin", keep)) {
    // Each stdin entry is a JSON string that holds a request, hence the second parse.
    auto req = base::ParseJson(line.string);
    if (req && req->Find("method") && req->Find("method")->string == "configRequirements/read") {
      asked = true;
      ASSERT_NE(req->Find("params"), nullptr);
      // The gate passes no params, and on the wire that must appear as an explicit null, not as a
      // missing member.
      EXPECT_TRUE(req->Find("params")->IsNull());
    }
  }
  EXPECT_TRUE(asked);
}

// Covers methods with and without a body, and that close may be called twice.
TEST(NetworkGuard, EveryRequestIsRefused) {
  auto guard = networkGuard::Start();
  ASSERT_TRUE(guard.has_value()) << guard.error().Text();
  const std::string url = "http://" + (*guard)->address();
  EXPECT_TRUE((*guard)->address().starts_with("127.0.0.1:"));
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "OPTIONS"}) {
    base::HttpRequest req;
    req.method = method;
    req.url = url + "/v1/responses?x=1";
    // The client must still receive the 403 when the guard answers without taking in the whole
    // body.
    if (method != "GET") req.body = std::string(200000, 'b');  // more than the guard reads
    auto resp = base::HttpDo(bg(), req);
    ASSERT_TRUE(resp.has_value()) << method << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 403) << method;
    EXPECT_EQ(resp->body, "") << method;
  }
  (*guard)->close();
  (*guard)->close();
  base::HttpRequest req;
  req.url = url + "/";
  // After close nothing answers at the old address, so the request fails outright instead of
  // getting a 403.
  EXPECT_FALSE(base::HttpDo(bg(), req).has_value());
}

// The stop callback serves as a window into the run: the scratch folder is gone by the time
// MigrateThreads returns, so it has to be inspected from inside.
TEST(MigrateThreads, ScratchWhileTheChildRuns) {
  GateFixture f;
  std::string head, profile;
  int calls = 0;
  base::Error err = f.run([&] {
    // Call 1 comes before the scratch folder is made. Call 2 comes from the starter, with the
    // folders and HEAD in place. Later calls come from the driver and are ignored.
    if (++calls != 2) return base::Error();  // the check right before the child starts
    for (const auto& e : fs::directory_iterator(FsPath(f.scratch))) {
      auto name = e.path().filename().u8string();
      EXPECT_TRUE(std::string(name.begin(), name.end()).starts_with("native-"));
      head = testutil::ReadFile((e.path() / "project" / ".git" / "HEAD").string());
      // Stays empty if the callback never saw a folder, so the check for "ok" also proves that the
      // loop ran.
      profile = fs::is_directory(e.path() / "profile" / "AppData" / "Roaming") &&
                        fs::is_directory(e.path() / "profile" / "AppData" / "Local") &&
                        fs::is_directory(e.path() / "profile" / "Temp")
                    ? "ok"
                    : "missing";
    }
    return base::Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(head, "ref: refs/heads/migration\n");
  EXPECT_EQ(profile, "ok");
  EXPECT_EQ(f.leftovers(), 0u);
}

// One block for each way to fail, roughly in the order the run meets them, each with its own
// fixture so that no state carries over.
TEST(MigrateThreads, WaysOut) {
  const base::Error running = base::NewError("E_CODEX_RUNNING: ainda há processo Codex identificado");
  {  // No executable: nothing read, both flags false.
    GateFixture f;
    EXPECT_EQ(f.run(nullptr, "").Text(), "E_THREAD_MIGRATION_UNAVAILABLE");
    EXPECT_FALSE(f.report.Complete);
    EXPECT_EQ(f.report.Code, "E_THREAD_MIGRATION_UNAVAILABLE");
    EXPECT_FALSE(f.report.AuthUnchanged);
    EXPECT_FALSE(f.report.ConfigUnchanged);
  }
  {  // A path error keeps its text; the report's code is the native one.
    GateFixture f;
    base::Error err = f.run(nullptr, "?", kCatalog, "relative/home");
    EXPECT_TRUE(err.Text().starts_with("E_PATH")) << err.Text();
    EXPECT_EQ(f.report.Code, "E_THREAD_MIGRATION_NATIVE");
    EXPECT_FALSE(f.report.ConfigUnchanged);
  }
  {
    // The file doesn't exist, so the executable check refuses it before the home is looked at.
    GateFixture f;
    EXPECT_EQ(f.run(nullptr, f.h.dir.File("missing.exe")).Text(), "E_THREAD_MIGRATION_EXECUTABLE");
  }
  {
    GateFixture f;
    // Refusing on the first call ends the run before any folder is created, so even the scratch
    // root must be absent.
    EXPECT_EQ(f.run([&] { return running; }).Text(), "E_THREAD_MIGRATION_CLIENT_ACTIVE");
    EXPECT_FALSE(fs::exists(FsPath(f.scratch)));
  }
  {  // A client that starts before the child: the policy is unverified.
    GateFixture f;
    int calls = 0;
    EXPECT_EQ(f.run([&] { return ++calls == 2 ? running : base::Error(); }).Text(),
              "E_THREAD_MIGRATION_POLICY_UNVERIFIED");
    // Exactly two calls show that the driver, which would ask again, was never reached.
    EXPECT_EQ(calls, 2);
    // This exit lies after the snapshots, so the flags are filled in, unlike in the early exits
    // above.
    EXPECT_TRUE(f.report.ConfigUnchanged);
    EXPECT_EQ(f.leftovers(), 0u);
    EXPECT_EQ(Query(f.h.state(), "SELECT model_provider FROM threads"), "openai\n");
  }
  {
    // The duplicate "a" is found only after the policy passes, so the scratch folder existed and
    // must have been removed.
    GateFixture f;
    EXPECT_EQ(f.run(nullptr, "?", {"a", "b", "a"}).Text(), "E_THREAD_MIGRATION_CATALOG");
    EXPECT_EQ(f.report.Discovered, 0);
    EXPECT_EQ(f.leftovers(), 0u);
  }
  {
    // The fake answers with a login method that the gate doesn't accept: the policy is readable,
    // but refused.
    GateFixture f(R"({"config_requirements":{"requirements":{"allowedLoginMethods":["api"]}}})");
    EXPECT_EQ(f.run().Text(), "E_THREAD_MIGRATION_MANAGED_POLICY");
    EXPECT_EQ(f.leftovers(), 0u);
  }
  {
    // The child exits during initialize, before the policy could be asked for, so the result is
    // unverified and not refused.
    GateFixture f(R"({"fault":"exit","fault_method":"initialize","exit_code":3})");
    EXPECT_EQ(f.run().Text(), "E_THREAD_MIGRATION_POLICY_UNVERIFIED");
    EXPECT_EQ(f.leftovers(), 0u);
  }
  {  // config.toml edited while the driver runs: the preservation check wins.
    GateFixture f;
    int calls = 0;
    base::Error err = f.run([&] {
      // Call 3 is the driver's first. The snapshots were taken between calls 1 and 2, so this edit
      // falls after them and the final comparison sees it.
      if (++calls == 3) testutil::WriteFile(f.h.path("config.toml"), "model = \"other\"\n");
      return base::Error();
    });
    EXPECT_EQ(err.Text(), "E_THREAD_MIGRATION_PRESERVATION");
    // The migration itself met no error, yet finish must still turn the report to incomplete.
    EXPECT_FALSE(f.report.Complete);
    EXPECT_EQ(f.report.Code, "E_THREAD_MIGRATION_PRESERVATION");
    EXPECT_FALSE(f.report.ConfigUnchanged);
    // The two files are judged separately: the edit to one leaves the other's flag true.
    EXPECT_TRUE(f.report.AuthUnchanged);
    EXPECT_EQ(f.leftovers(), 0u);
  }
}

}  // namespace
}  // namespace vq::probe
