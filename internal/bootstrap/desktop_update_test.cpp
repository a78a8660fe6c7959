/*
 * Drives the desktop update steps against fakes and a temporary folder, so no real package is
 * installed. Flow holds a made-up host, the scripted answers and the call counters; a test changes
 * one field, runs the repair, then reads the error, the warnings, the counters and the journal on
 * disk. The deployment test swaps the process runner instead, and the preparation tests download
 * from a local HTTP server. The expected counters also fix the order of the steps: feed,
 * preparation, a first discovery, deployment, a second discovery.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/deployment.hpp"
#include "internal/bootstrap/desktop_repair.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/zipfile_test.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

namespace native = base::path::native;

struct Flow {
  testkit::TempDir dir;
  platform::Host host;
  std::string feedVersion = "26.2.0.0";
  // An empty error lets the step succeed; a set one is returned after the call has been counted.
  base::Error feedErr, prepareErr;
  base::Result<desktopRepairReceipt> receipt = desktopRepairReceipt{1, "Add-AppxPackage", "completed", true, 0, ""};
  std::string versionAfter = "26.2.0.0";
  std::string versionBefore = "26.1.0.0";
  int feeds = 0, prepares = 0, deploys = 0, discoveries = 0, cleanups = 0;
  bool journalDuringDeploy = false;

  Flow() {
    host.OS = "Windows 11";
    host.Build = 22631;
    host.Architecture = "amd64";
    // Placing this under the temporary folder keeps the state folder, the journal and the packages
    // of a run inside it.
    host.LocalAppData = native::Join(dir.str(), "Local");
    host.Profile = dir.str();
    // The installed version equals versionBefore, so by default the first discovery finds the
    // package unchanged.
    host.Desktop = platform::Desktop{"C:\\Program Files\\WindowsApps\\OpenAI.Codex\\app\\Codex.exe", "26.1.0.0", "p",
                                     "a!b", true, true};
  }
  std::string Journal() const { return native::Join(stateFolderOf(host.LocalAppData), std::string(kDesktopJournalName)); }

  // The answers are read when an operation is called, not when this builds it, so a field changed
  // after Ops() still takes effect.
  desktopRepairOps Ops() {
    desktopRepairOps ops;
    ops.feed = [this](const base::Context&, std::string_view) -> base::Result<desktopFeedPackage> {
      ++feeds;
      if (feedErr) return base::Fail(feedErr);
      return desktopFeedPackage{feedVersion, "x64", "https://feed/x.msix"};
    };
    ops.prepare = [this](const base::Context&, const desktopFeedPackage&, const Progress&,
                         const platform::Host&) -> base::Result<std::string> {
      ++prepares;
      if (prepareErr) return base::Fail(prepareErr);
      // This has the shape of a prepared package path, but no file is created; deploy and cleanup
      // are fakes that do not open it.
      return native::Join(native::Join(host.LocalAppData, ".desktop-msix-1"), "ChatGPT.msix");
    };
    ops.deploy = [this](const base::Context&, const std::string&, const Progress&, const platform::Host&) {
      ++deploys;
      // The journal has to be looked for at this moment, because a finished run removes it and
      // could no longer show that it was there.
      journalDuringDeploy = std::filesystem::exists(Journal());
      return receipt;
    };
    ops.discovery = [this](const base::Context&, platform::Host& out) {
      out = host;
      // The counter goes up before the comparison: call 1 gives versionBefore, call 2 and later
      // give versionAfter. Desktop comes from the copied host and must be set, since it is
      // dereferenced here.
      out.Desktop->Version = ++discoveries == 1 ? versionBefore : versionAfter;
      // The number in the profile tells which discovery's host reached the caller: 1 is from
      // before the deployment, 2 from after it.
      out.Profile = "discovered " + std::to_string(discoveries);
      return base::Error();
    };
    // An empty error opens the gate, so no row of the flow table is stopped here.
    ops.mutationGate = [](const platform::Host&) { return base::Error(); };
    ops.cleanup = [this](const std::string&) { ++cleanups; };
    return ops;
  }
};

// Joins each record and its causes into one string, so a single substring search covers both, and
// checks on the way that the record has the expected operation name.
std::vector<std::string> messages(const fault::Collector& c) {
  std::vector<std::string> out;
  for (const auto& d : c.Details()) {
    EXPECT_EQ(d.operation, "bootstrap.desktop-compatibility");
    std::string all = d.message;  // the record's text, then its causes
    // This c is a cause and hides the collector of the same name inside the loop.
    for (const auto& c : d.causes) all += " | " + c.message;
    out.push_back(all);
  }
  return out;
}

// Runs the whole repair once per row. A failure whose end is known gives one record and one
// warning but no error, while a deployment without a proven end gives the pending error, no record
// and a journal that stays.
TEST(DesktopUpdate, Flow) {
  struct Case {
    const char* name;
    std::function<void(Flow&)> setup;
    const char* errCode;      // "" for none
    const char* recordPart;   // text the one record holds; nullptr for no record
    // The counts show how far a run got: 1, 0, 1 means that it stopped between preparation and
    // deployment and removed the package.
    int prepares, deploys, cleanups;
    // An empty string stands for the profile the host had before the call, for runs that end
    // before any discovery.
    const char* profileAfter; // which record the caller gets
    bool journalLeft;
  };
  const std::vector<Case> cases = {
      {"success", [](Flow&) {}, "", nullptr, 1, 1, 1, "discovered 2", false},
      {"no desktop path", [](Flow& f) { f.host.Desktop->Path = ""; }, "E_DESKTOP_REPAIR", nullptr, 0, 0, 0, "", false},
      {"equal version", [](Flow& f) { f.feedVersion = "26.1.0.0"; }, "",
       "E_DESKTOP_REPAIR_VERSION: não há pacote oficial mais recente comprovado", 0, 0, 0, "", false},
      {"three-part installed version", [](Flow& f) { f.host.Desktop->Version = "26.1.0"; }, "",
       "E_BOOTSTRAP_METADATA", 0, 0, 0, "", false},
      {"feed failure", [](Flow& f) { f.feedErr = ErrBootstrapMetadata(); }, "", "E_BOOTSTRAP_NOT_STARTED", 0, 0, 0, "",
       false},
      {"preparation failure", [](Flow& f) { f.prepareErr = ErrBootstrapIntegrity(); }, "", "E_BOOTSTRAP_INTEGRITY", 1, 0,
       0, "", false},
      {"installed package changed meanwhile", [](Flow& f) { f.versionBefore = "26.2.0.0"; }, "",
       "E_DESKTOP_REPAIR_VERSION: pacote instalado mudou durante a preparação", 1, 0, 1, "discovered 1", false},
      {"deployment not started", [](Flow& f) { f.receipt = base::Fail(updateNotStarted(ErrBootstrapIntegrity())); },
       "", "E_BOOTSTRAP_NOT_STARTED", 1, 1, 1, "discovered 1", false},
      {"deployment without proof", [](Flow& f) { f.receipt = base::Fail(uncertainUpdate(ErrBootstrapInstall())); },
       "E_BOOTSTRAP_DESKTOP_PENDING", nullptr, 1, 1, 0, "discovered 1", true},
      {"receipt not completed",
       [](Flow& f) { f.receipt = desktopRepairReceipt{1, "Add-AppxPackage", "started", true, 0, ""}; },
       "E_BOOTSTRAP_DESKTOP_PENDING", nullptr, 1, 1, 0, "discovered 1", true},
      {"Add-AppxPackage failed",
       [](Flow& f) {
         // The signed value -2147024891 is 2147942405 when read as unsigned 32 bits, which is
         // 0x80070005, the form that the record must show.
         f.receipt = desktopRepairReceipt{1, "Add-AppxPackage", "completed", false, -2147024891, "Acesso negado."};
       },
       "", "E_DESKTOP_REPAIR_TERMINAL: Add-AppxPackage HRESULT 0x80070005: Acesso negado.", 1, 1, 1, "discovered 1",
       false},
      {"old version still registered", [](Flow& f) { f.versionAfter = "26.1.0.0"; }, "",
       "E_DESKTOP_REPAIR_VERIFY: versão esperada não registrada", 1, 1, 1, "discovered 1", false},
  };
  for (const auto& c : cases) {
    Flow f;
    c.setup(f);
    auto collector = std::make_shared<fault::Collector>();
    base::Context ctx = fault::WithCollector(base::Context::Background(), collector);
    // Kept for the rows with an empty profileAfter, where the result must still carry the host it
    // was given.
    const std::string profileBefore = f.host.Profile;
    desktopRepairResult r = repairDesktopCompatibility(ctx, nullptr, f.Ops(), f.host);
    EXPECT_EQ(base::ErrorCode(r.err.Text()), c.errCode) << c.name << ": " << r.err.Text();
    const auto recs = messages(*collector);
    if (c.recordPart) {
      // A fatal check, because recs[0] is read next. A wrong count ends the whole test, so later
      // rows do not run.
      ASSERT_EQ(recs.size(), 1u) << c.name;
      EXPECT_NE(recs[0].find(c.recordPart), std::string::npos) << c.name << ": " << recs[0];
      EXPECT_EQ(r.warnings, (std::vector<std::string>{std::string(kWarnDesktopRepair)})) << c.name;
      EXPECT_FALSE(r.err) << c.name;
    } else {
      EXPECT_TRUE(recs.empty()) << c.name;
      EXPECT_TRUE(r.warnings.empty()) << c.name;
    }
    EXPECT_EQ(f.prepares, c.prepares) << c.name;
    EXPECT_EQ(f.deploys, c.deploys) << c.name;
    EXPECT_EQ(f.cleanups, c.cleanups) << c.name;
    EXPECT_EQ(r.host.Profile, *c.profileAfter ? c.profileAfter : profileBefore) << c.name;
    EXPECT_EQ(std::filesystem::exists(f.Journal()), c.journalLeft) << c.name;
    // The flag is set inside deploy, so it says nothing about rows that stop earlier.
    if (f.deploys) {
      EXPECT_TRUE(f.journalDuringDeploy) << c.name;
    }
  }
}

// A package and a state candidate that a killed update left go before the
// next update starts.
TEST(DesktopUpdate, ARunSweepsWhatAKilledUpdateLeft) {
  Flow f;
  const std::string product = native::Join(f.host.LocalAppData, "veltrasquimore");
  const std::string left = native::Join(native::Join(product, ".desktop-msix-8127"), "ChatGPT.msix");
  const std::string candidate =
      native::Join(stateFolderOf(f.host.LocalAppData), ".veltrasquimore-00112233445566778899aabbccddeeff.tmp");
  // These files are real, because the sweep works on the disk even though the operations are
  // fakes.
  for (const std::string& p : {left, candidate}) {
    std::filesystem::create_directories(safeio::testfs::FsPath(native::Dir(p)));
    safeio::testfs::WriteFile(p, "left by a killed run");
  }
  desktopRepairResult r = repairDesktopCompatibility(base::Context::Background(), nullptr, f.Ops(), f.host);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The package's whole folder must be gone, not just the file in it. The candidate lies directly
  // in the state folder, so there the file alone is checked.
  EXPECT_FALSE(std::filesystem::exists(safeio::testfs::FsPath(native::Dir(left))));
  EXPECT_FALSE(std::filesystem::exists(safeio::testfs::FsPath(candidate)));
}

// Covers two ends that return an error and no mere warning: a cancellation in the middle of
// preparation, and a journal that is already on disk.
TEST(DesktopUpdate, CancellationAndPendingGate) {
  {
    Flow f;
    auto cancelable = base::WithCancel(base::Context::Background());
    desktopRepairOps ops = f.Ops();
    ops.prepare = [&](const base::Context& ctx, const desktopFeedPackage&, const Progress&,
                      const platform::Host&) -> base::Result<std::string> {
      // Cancelling from inside the step fixes the moment: the feed has answered and nothing is
      // deployed. The context has then ended, so ctx.Err() is a real cancellation error.
      cancelable.cancel();
      return base::Fail(ctx.Err());
    };
    desktopRepairResult r = repairDesktopCompatibility(cancelable.ctx, nullptr, ops, f.host);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.err.Text().rfind("E_BOOTSTRAP_CANCELED", 0), 0u) << r.err.Text();
    EXPECT_TRUE(r.warnings.empty());
  }
  {
    // A journal left by an earlier run stops the flow before anything is asked.
    Flow f;
    // The reservation is not completed before the repair starts, so its journal is still there to
    // be found.
    auto res = reserveDesktopDeployment(stateFolderOf(f.host.LocalAppData), "direct-msix");
    ASSERT_TRUE(res) << res.error().Text();
    desktopRepairResult r = repairDesktopCompatibility(base::Context::Background(), nullptr, f.Ops(), f.host);
    EXPECT_TRUE(base::Is(r.err, ErrBootstrapDesktopPending())) << r.err.Text();
    EXPECT_EQ(f.feeds, 0);
  }
}

// ---------- deployment on a substitute runner ----------

TEST(DesktopUpdate, DeploymentOutcomes) {
  // One Flow serves the whole table, as just its host and folder are used; what varies is the
  // runner's answer.
  Flow f;
  const std::string pkg = f.dir.Write(".desktop-msix-1/ChatGPT.msix", "msix");
  struct Case {
    const char* name;
    runResult answer;
    const char* want;  // code of the error text, "" for a receipt
    bool uncertain;
  };
  const base::Error uncertainRun = uncertainUpdate(ErrBootstrapCanceled());
  // A completed receipt is an answer even when it reports a failure, so the first row expects a
  // receipt. Exit code 1 with no output, text that is not JSON and a state other than completed
  // prove no end and must give the uncertain error.
  const std::vector<Case> cases = {
      {"completed and failed",
       {R"({"schema":1,"operation":"Add-AppxPackage","state":"completed","succeeded":false,"hresult":-2147024891,"message":"x"})",
        0, {}},
       "", false},
      {"the runner's own verdict", {"", -1, uncertainRun}, "E_BOOTSTRAP_UPDATE_UNCERTAIN", true},
      {"exit 1 without proof", {"", 1, {}}, "E_BOOTSTRAP_UPDATE_UNCERTAIN", true},
      {"no JSON", {"Add-AppxPackage: done", 0, {}}, "E_BOOTSTRAP_UPDATE_UNCERTAIN", true},
      {"receipt not completed", {R"({"schema":1,"operation":"Add-AppxPackage","state":"begun"})", 0, {}},
       "E_BOOTSTRAP_UPDATE_UNCERTAIN", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    DeployRunner run = [&](const base::Context&, std::string_view program, const std::vector<std::string>& args,
                           const Progress&, std::string_view input, std::string_view, std::string_view root) {
      // The program is cut to its file name, so the folder it is started from does not matter.
      // at() throws when there are fewer than four arguments, instead of reading past the end.
      seen = {base::path::win::Base(program), args.at(0), args.at(3), std::string(input), std::string(root)};
      return c.answer;
    };
    auto r = deployDesktopRepairPackage(base::Context::Background(), pkg, nullptr, f.host, run);
    // A receipt is turned into an empty text, so one comparison covers both kinds of result.
    EXPECT_EQ(base::ErrorCode(r ? "" : r.error().Text()), c.want) << c.name;
    if (!r) {
      EXPECT_EQ(base::Is(r.error(), ErrBootstrapUpdateUncertain()), c.uncertain) << c.name;
      // The runner was called in each row, so no error may claim that nothing was started.
      EXPECT_FALSE(hasNotStartedProof(r.error())) << c.name;
    }
    // Five entries show that the runner was called and make the indexing below valid.
    ASSERT_EQ(seen.size(), 5u) << c.name;
    EXPECT_EQ(seen[0], "powershell.exe");
    EXPECT_EQ(seen[1], "-NoLogo");
    EXPECT_EQ(seen[2], "-Command");
    // The package path is handed over as JSON on the input, so its backslashes arrive escaped by
    // the writer.
    EXPECT_EQ(seen[3], base::JsonWriter().BeginObject().Member("Path", pkg).EndObject().str());
    EXPECT_EQ(seen[4], stateFolderOf(f.host.LocalAppData));
  }
  // A package path that is not absolute never reaches the runner.
  bool ran = false;
  DeployRunner never = [&](const base::Context&, std::string_view, const std::vector<std::string>&, const Progress&,
                           std::string_view, std::string_view, std::string_view) {
    ran = true;
    return runResult{};
  };
  auto refused = deployDesktopRepairPackage(base::Context::Background(), "ChatGPT.msix", nullptr, f.host, never);
  ASSERT_FALSE(refused);
  // Being refused before the runner is called is a proof of not started, and the integrity error
  // must still be found as its cause.
  EXPECT_TRUE(hasNotStartedProof(refused.error()));
  EXPECT_TRUE(base::Is(refused.error(), ErrBootstrapIntegrity()));
  EXPECT_FALSE(ran);
}

// ---------- preparation on a loopback feed ----------

using safeio::testfs::FsPath;

// The ".desktop-msix-" folders left in the product folder, once a bounded
// cleanup that may still run has had its time.
int leftPackages(const std::string& local) {
  const auto root = FsPath(native::Join(local, "veltrasquimore"));
  int left = 0;
  // Looks up to 100 times, 50 ms apart, so about 5 seconds at worst; a clean folder returns at the
  // first look.
  for (int i = 0; i < 100; ++i) {
    left = 0;
    std::error_code ec;
    // With ec given, a root that does not exist yields an empty loop instead of an exception, and
    // so counts as 0.
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
      if (e.path().filename().string().starts_with(".desktop-msix-")) ++left;
    }
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return left;
}

// The download is real and goes to a local server; the signature script's answer is scripted.
// Whatever the outcome, no package folder may be left at the end of a row.
TEST(DesktopUpdate, Preparation) {
  struct Case {
    const char* name;
    std::string manifestArch;
    std::string answer;  // the signature script's output
    const char* want;    // error text start, "" passes
  };
  // The unsigned row spells out more of the text, because the status that the script reported must
  // reach the message.
  const std::vector<Case> cases = {
      {"valid", "x64", R"({"Status":"Valid","Publisher":"OpenAI"})", ""},
      {"arm64 manifest on x64", "arm64", R"({"Status":"Valid","Publisher":"OpenAI"})", "E_BOOTSTRAP_INTEGRITY"},
      {"not signed", "x64", R"({"Status":"NotSigned","Publisher":""})",
       "E_BOOTSTRAP_INTEGRITY: autenticidade ou integridade do componente nao foi comprovada: MSIX Authenticode status "
       "NotSigned"},
      {"no answer", "x64", "", "E_BOOTSTRAP_INTEGRITY"},
  };
  for (const auto& c : cases) {
    Flow f;
    const std::string zip = testzip::zipOf({{"AppxManifest.xml", testzip::manifest(c.manifestArch)}});
    // The handler refers to zip, which is declared first and therefore destroyed after the server.
    testkit::HttpServer srv([&](const testkit::ServerRequest&) { return testkit::ServerResponse{200, {}, zip}; });
    prepareOps ops{officialHTTPClient(), [&](const base::Context&, std::string_view script,
                                             std::string_view input) -> base::Result<std::string> {
                     EXPECT_NE(script.find("Get-AuthenticodeSignature"), std::string_view::npos);
                     EXPECT_EQ(input.rfind(R"({"Path":)", 0), 0u);
                     return c.answer;
                   }};
    // The feed entry says x64 in each row, so the arm64 row disagrees only inside the package's
    // manifest.
    auto r = prepareDesktopRepairPackage(base::Context::Background(),
                                         desktopFeedPackage{"26.2.0.0", "x64", srv.URL() + "/x.msix"}, nullptr, f.host,
                                         ops);
    if (!*c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(native::Base(*r), "ChatGPT.msix");
      EXPECT_TRUE(native::Base(native::Dir(*r)).starts_with(".desktop-msix-"));
      // After a success the folder is the caller's to remove. After a failure nothing is removed
      // here, so the count below shows that preparation did it by itself.
      cleanupPreparedDesktopPackage(*r);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Text();
    }
    EXPECT_EQ(leftPackages(f.host.LocalAppData), 0) << c.name;
  }
}

// The request handler cancels the run, so the cancellation arrives while the client is waiting for
// its download.
TEST(DesktopUpdate, CancelWhileDownloadingRemovesThePackage) {
  Flow f;
  auto cancelable = base::WithCancel(base::Context::Background());
  testkit::HttpServer srv([&](const testkit::ServerRequest&) {
    cancelable.cancel();
    // Holding the answer back for 300 ms gives the client time to notice the cancellation;
    // otherwise the body could arrive first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return testkit::ServerResponse{200, {}, "late"};
  });
  // No script runner is given, as the run must end before the signature is asked for.
  prepareOps ops{officialHTTPClient(), nullptr};
  auto r = prepareDesktopRepairPackage(cancelable.ctx, desktopFeedPackage{"26.2.0.0", "x64", srv.URL() + "/x.msix"},
                                       nullptr, f.host, ops);
  ASSERT_FALSE(r);
  // Equality asks for the bare sentinel, which is stricter than base::Is, where a wrapper around
  // it would pass too.
  EXPECT_EQ(r.error(), ErrBootstrapCanceled()) << r.error().Text();
  EXPECT_EQ(leftPackages(f.host.LocalAppData), 0);
}

}  // namespace
}  // namespace vq::bootstrap
