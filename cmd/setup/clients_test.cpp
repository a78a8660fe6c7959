// The client operations of the workflow: the run's catalog snapshot and
// hosted model, the agent priming guard, the selected clients, and the
// measured shutdown.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "buildsettings.hpp"
#include "cmd/setup/clients.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/syserror.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/fault/fault.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::setup {
namespace {

base::Error err(std::string_view text) { return base::NewError(std::string(text)); }

// Filled by position, so the values must follow the field order of config::Settings. The fourth is
// the model and the sixth the catalog URL; tests below that expect no hosted model expect this
// same gpt-6-kestrel back.
config::Settings settings(std::string url = build::kCatalogURL) {
  return {"veltrasquimore", build::kGatewayBaseURL, "k", "gpt-6-kestrel", "catalogo-veltrasquimore.json", url, ""};
}

// Splices the entry in directly behind the first '[' of the built-in bytes, so {"models":[X]} with
// E becomes {"models":[E,X]}. That bracket must open the model list and the list must hold an
// entry already, or the added comma would leave invalid JSON.
std::string catalogWithFirst(std::string_view first) {
  // The built-in catalog's own entries follow the one under test.
  const std::string builtin = catalog::Bytes();
  const auto open = builtin.find('[');
  return builtin.substr(0, open + 1) + std::string(first) + "," + builtin.substr(open + 1);
}

// Every row hands in a fake fetch and counts its calls. The fake reports 2 attempts although it is
// called once, so an accepted online row shows that the number comes from the fetched snapshot;
// the offline row must end with 0 calls and 0 attempts.
TEST(SelectionCatalogSnapshot, Outcomes) {
  struct Row {
    const char* name;
    bool offline;
    std::string url;
    std::string source;  // the fetched snapshot's URL
    std::string bytes;
    std::string model = "gpt-6-kestrel";
    std::string error;  // empty: accepted
  };
  const std::string url = build::kCatalogURL;
  const std::vector<Row> rows = {
      {"fetched", false, url, url, catalog::Bytes()},
      {"offline uses the built-in catalog", true, url, "", ""},
      {"no catalog URL", false, "", url, catalog::Bytes(), "gpt-6-kestrel", std::string(text::kErrCatalogURLMissing)},
      {"another source", false, url, url + "?x", catalog::Bytes(), "gpt-6-kestrel",
       std::string(text::kErrCatalogSnapshotURL)},
      {"not a catalog", false, url, url, "{}", "gpt-6-kestrel", "E_CATALOG"},
      {"model missing", false, url, url, catalog::Bytes(), "gpt-1", std::string(text::kErrCatalogDefault)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fetches = 0;
    auto fetch = [&](const base::Context&, std::string_view) {
      ++fetches;
      probe::CatalogFetch f;
      f.snapshot.SourceURL = row.source;
      f.snapshot.Bytes = row.bytes;
      f.snapshot.Attempts = 2;
      return f;
    };
    config::Settings s = settings(row.url);
    s.Model = row.model;
    probe::CatalogFetch got = SelectionCatalogSnapshot(base::Context::Background(), row.offline, fetch, s);
    if (row.error.empty()) {
      EXPECT_FALSE(got.error) << got.error.Text();
      EXPECT_EQ(got.snapshot.SourceURL, url);
      EXPECT_FALSE(got.snapshot.Models.empty());
      EXPECT_EQ(got.snapshot.Attempts, row.offline ? 0 : 2);
      EXPECT_EQ(fetches, row.offline ? 0 : 1);
    } else {
      EXPECT_TRUE(got.error.Text().starts_with(row.error)) << got.error.Text();
    }
  }
}

// The first row shows that the built-in list already starts with an acceptable gpt-6.2-kestrel.
// Where a row puts a disqualified entry in front, that acceptable one moves to second place, so a
// search down the list would still return it. The expected gpt-6-kestrel shows that a failed first
// entry ends the look and the settings' model stays.
TEST(HostedSelection, FirstEntryOnly) {
  const std::string entry = R"({"slug":"gpt-6.2-kestrel","priority":0,"supported_in_api":true})";
  struct Row {
    const char* name;
    std::string bytes;
    std::string want;
    std::function<void(Options&, config::Settings&, probe::RemoteCatalogSnapshot&)> change = nullptr;
  };
  const std::vector<Row> rows = {
      {"built-in catalog content", catalog::Bytes(), "gpt-6.2-kestrel"},
      {"priority 0 first", catalogWithFirst(entry), "gpt-6.2-kestrel"},
      {"priority null", catalogWithFirst(R"({"slug":"gpt-6.2-kestrel","priority":null,"supported_in_api":true})"),
       "gpt-6-kestrel"},
      {"not in the API", catalogWithFirst(R"({"slug":"gpt-6.2-kestrel","priority":0,"supported_in_api":false})"),
       "gpt-6-kestrel"},
      {"slug not allowed", catalogWithFirst(R"({"slug":"gpt-9","priority":0,"supported_in_api":true})"),
       "gpt-6-kestrel"},
      {"later entry never looked at",
       catalogWithFirst(R"({"slug":"gpt-9","priority":1,"supported_in_api":true})"), "gpt-6-kestrel"},
      {"not JSON", "{", "gpt-6-kestrel"},
      {"empty list", R"({"models":[]})", "gpt-6-kestrel"},
      {"model option", catalog::Bytes(), "gpt-6-kestrel",
       [](Options& o, config::Settings&, probe::RemoteCatalogSnapshot&) { o.model = "gpt-6-kestrel"; }},
      {"offline", catalog::Bytes(), "gpt-6-kestrel",
       [](Options& o, config::Settings&, probe::RemoteCatalogSnapshot&) { o.offline = true; }},
      {"custom catalog URL", catalog::Bytes(), "gpt-6-kestrel",
       [](Options&, config::Settings& s, probe::RemoteCatalogSnapshot& snap) {
         // Both URLs change together, so source and settings still agree and the custom URL alone
         // causes the refusal. The next row changes just the source and so tests the mismatch.
         s.CatalogURL = snap.SourceURL = "https://example.test/v1/catalog.json";
       }},
      {"snapshot from elsewhere", catalog::Bytes(), "gpt-6-kestrel",
       [](Options&, config::Settings&, probe::RemoteCatalogSnapshot& snap) { snap.SourceURL += "?x"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options o;
    config::Settings s = settings();
    probe::RemoteCatalogSnapshot snap;
    snap.SourceURL = s.CatalogURL;
    snap.Bytes = row.bytes;
    if (row.change) row.change(o, s, snap);
    EXPECT_EQ(HostedSelection(o, s, snap), row.want);
  }
}

TEST(PrepareRegisteredDesktop, PendingHistoryBlocksThePriming) {
  testkit::TempDir home;
  Neighbours n;
  // Counts the calls of the priming neighbour. The empty home below brings it to 1, and the last
  // check of the test expects 1 still, which shows that no blocked home got as far as the priming.
  int primes = 0;
  n.primeDesktopAgent = [&](const base::Context&, const platform::Host& h) {
    ++primes;
    return HostOutcome{h, {}};
  };
  platform::Host h;
  const PathRules paths = NativePathRules();
  const std::string dir = "backups/veltrasquimore/history-v1/";
  EXPECT_FALSE(PrepareRegisteredDesktop(base::Context::Background(), n, home.str(), h, paths).error) << "absent";
  EXPECT_EQ(primes, 1);
  // Homes outside ASCII too: the look must name the file the journal wrote.
  for (std::string profile : {"", "Usuários/joão", "ユーザー/文档"}) {
    // Either journal name alone must block. Three profiles times two names make six homes, each in
    // its own temporary directory, so a file written for one case cannot block the next.
    for (const char* name : {"pending.json", "pending-family.json"}) {
      SCOPED_TRACE(profile + " " + name);
      testkit::TempDir other;
      other.Write(profile.empty() ? dir + name : profile + "/" + dir + name, "{}");
      const std::string userHome = profile.empty() ? other.str() : paths.Join(other.str(), profile);
      HostOutcome got = PrepareRegisteredDesktop(base::Context::Background(), n, userHome, h, paths);
      EXPECT_EQ(got.error.Text(), text::kErrDesktopRecovery);
    }
  }
#ifndef _WIN32
  // A history folder that is a file: the journal cannot be examined. The
  // failed look stays the cause and is in the run's collector.
  testkit::TempDir odd;
  // On POSIX a lookup below a regular file fails with ENOTDIR, not ENOENT. A missing journal lets
  // the priming go ahead, as the first call showed, but a look that failed for this other reason
  // must block it.
  odd.Write("backups/veltrasquimore/history-v1", "");
  auto collector = std::make_shared<fault::Collector>();
  const base::Context ctx = fault::WithCollector(base::Context::Background(), collector);
  const base::Error got = PrepareRegisteredDesktop(ctx, n, odd.str(), h, paths).error;
  EXPECT_EQ(got.Text(), text::kErrDesktopRecovery);
  EXPECT_EQ(base::SystemErrorCode(got), ENOTDIR);
  const auto details = collector->Details();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].operation, "desktop.history-journal");
  EXPECT_EQ(details[0].code, "E_DESKTOP_RECOVERY");
  EXPECT_TRUE(details[0].cause_known);
#endif
  EXPECT_EQ(primes, 1);
}

TEST(RequireSelectedClients, Rows) {
  platform::Host cli;
  cli.StandaloneCLI = true;
  cli.StandaloneCLIPath = "C:\\npm\\codex.exe";
  cli.StandaloneCLIVersion = "0.52.0";
  platform::Host desktop;
  desktop.Desktop = platform::Desktop{"C:\\app\\app.exe", "26.1", "", "", true};
  desktop.DesktopCLI = "C:\\app\\codex.exe";
  platform::Host both = cli;
  both.Desktop = desktop.Desktop;
  both.DesktopCLI = desktop.DesktopCLI;
  EXPECT_EQ(RequireSelectedClients("sandbox", cli).Text(), text::kErrClientSelection);
  EXPECT_FALSE(RequireSelectedClients("cli", cli));
  EXPECT_EQ(RequireSelectedClients("both", cli).Text(), text::kErrRequiredDesktop);
  EXPECT_EQ(RequireSelectedClients("cli", desktop).Text(), text::kErrRequiredCLI);
  EXPECT_FALSE(RequireSelectedClients("desktop", desktop));
  auto map = SelectedNativeClients("both", both);
  ASSERT_TRUE(map);
  // The keys are native client names, not the selection words, and desktop_agent maps to the
  // Desktop's codex.exe, not to its app.exe.
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"cli", "C:\\npm\\codex.exe"}, {"desktop_agent", "C:\\app\\codex.exe"}}));
}

// A client that never answered its version query is a client: no first
// install beside it, and the run stops unless a verified command-line client
// or the Desktop that owns the agent stands in for it.
TEST(UnverifiedClient, IsNeverTakenForNone) {
  struct Case {
    const char* name;
    std::string source;
    bool desktop, standalone;
    bool stops;
  };
  // The two rows with a Desktop differ in the source. An npm client is not the Desktop's own
  // agent, so the Desktop does not stand in for it and the run stops; with desktop-bundled it does
  // stand in. Without a Desktop, that same source stops the run.
  const Case cases[] = {
      {"only a slow CLI", "path", false, false, true},
      {"a slow CLI beside a Desktop", "npm", true, false, true},
      {"a slow CLI beside a verified one", "path", false, true, false},
      {"a slow agent of an installed Desktop", "desktop-bundled", true, false, false},
      {"a slow agent without a Desktop", "desktop-bundled", false, false, true},
  };
  for (const auto& c : cases) {
    platform::Host h;
    h.UnverifiedCLI = "C:\\tools\\codex.exe";
    h.UnverifiedCLISource = c.source;
    if (c.desktop) h.Desktop = platform::Desktop{"C:\\app\\app.exe", "26.1", "", "", true};
    if (c.standalone) {
      h.StandaloneCLI = true;
      h.StandaloneCLIPath = h.CLI = "C:\\npm\\codex.exe";
    }
    EXPECT_EQ(UnverifiedClientOnly(h), c.stops) << c.name;
    // Holds for the rows that stop and for those that go on, since an unverified client still
    // counts as present. The empty host after the loop is the contrast.
    EXPECT_FALSE(NeedsFirstClient(h)) << c.name;
  }
  EXPECT_TRUE(NeedsFirstClient(platform::Host{}));
}

// A termination failure as the platform reports it.
class CloseError final : public base::ErrorNode, public ProcessCloseFacts {
 public:
  std::string Message() const override { return "E_CLOSE_DENIED: encerramento do PID 4242 não confirmado (Windows 5)"; }
  uint32_t ProcessID() const override { return 4242; }
  uint32_t WindowsCode() const override { return 5; }
};

TEST(AttemptShutdown, UnconfirmedIsMeasuredAndWarnedOnce) {
  Neighbours n;
  n.stop = [](const base::Context&, const platform::Host&) {
    // The first joined error supplies the stop code and the second the process facts, so the
    // search for ProcessCloseFacts has to go past the first branch.
    return base::Join({err("E_CODEX_RUNNING: encerramento da árvore não foi confirmado"),
                       base::Error(std::make_shared<CloseError>())});
  };
  n.assertStopped = [](const platform::Host&) { return err("E_CODEX_RUNNING: ainda há processo Codex identificado"); };
  Result r;
  platform::Host h;
  // A stop that is not confirmed is no error of the attempt. Both calls share one Result: each
  // adds a measurement, while the warning is entered once.
  EXPECT_FALSE(AttemptShutdown(base::Context::Background(), r, "before-compatibility-update", n, h));
  EXPECT_FALSE(AttemptShutdown(base::Context::Background(), r, "before-configuration", n, h));
  ASSERT_EQ(r.shutdown.size(), 2u);
  EXPECT_EQ(r.warnings, std::vector<std::string>{std::string(text::kWarnShutdown)});
  // This reference points into r.shutdown, so it must be used before the next AttemptShutdown on
  // r, which could grow the vector and move its elements.
  const ShutdownMeasurement& m = r.shutdown[0];
  EXPECT_EQ(m.phase, "before-compatibility-update");
  EXPECT_FALSE(m.confirmed);
  EXPECT_FALSE(m.roots_absent);
  EXPECT_EQ(m.stop_code, "E_CODEX_RUNNING");
  EXPECT_EQ(m.check_code, "E_CODEX_RUNNING");
  EXPECT_EQ(m.process_id, 4242u);
  EXPECT_EQ(m.windows_error, 5u);

  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_TRUE(AttemptShutdown(ended.ctx, r, "before-configuration", n, h));
  EXPECT_EQ(r.shutdown.size(), 2u) << "an ended run records nothing";
}

TEST(AttemptShutdown, TheFactsOfThePlatformsTerminationError) {
  Neighbours n;
  n.stop = [](const base::Context&, const platform::Host&) {
    // The platform's error sits one level deeper here, wrapped inside a branch of the join, so 77
    // and 5 are found by following wrapped causes as well as joined ones.
    return base::Join({err("E_OTHER_SESSION: o mesmo usuario tem Codex aberto em outra sessao"),
                       base::WrapError("x", platform::NewProcessCloseError(77, 5))});
  };
  n.assertStopped = [](const platform::Host&) { return base::Error(); };
  Result r;
  EXPECT_FALSE(AttemptShutdown(base::Context::Background(), r, "uninstall", n, platform::Host{}));
  ASSERT_EQ(r.shutdown.size(), 1u);
  EXPECT_EQ(r.shutdown[0].stop_code, "E_OTHER_SESSION");
  EXPECT_EQ(r.shutdown[0].process_id, 77u);
  EXPECT_EQ(r.shutdown[0].windows_error, 5u);
}

// The code is the text before the colon, or the whole text when there is none. It must also look
// like a code: E_WIN32 fails on its digits and a plain sentence on its form, and both give
// E_SHUTDOWN_UNCONFIRMED. No error gives an empty string.
TEST(ShutdownCode, Rows) {
  EXPECT_EQ(ShutdownCode({}), "");
  EXPECT_EQ(ShutdownCode(err("E_CODEX_RUNNING: ainda há processo")), "E_CODEX_RUNNING");
  EXPECT_EQ(ShutdownCode(err("E_PROCESS_SCOPE")), "E_PROCESS_SCOPE") << "a bare code";
  EXPECT_EQ(ShutdownCode(err("E_WIN32: falhou")), "E_SHUTDOWN_UNCONFIRMED") << "digits";
  EXPECT_EQ(ShutdownCode(err("context canceled")), "E_SHUTDOWN_UNCONFIRMED");
}

}  // namespace
}  // namespace vq::setup
