/*
 * Two levels of client discovery are tested here. The version query runs real child processes,
 * copies of a fake client steered by a fakecodex.json beside them, and its run count is read back
 * from the log they leave. Discovery runs over a temporary profile folder, where a fake probe
 * looks its answers up in a map instead of starting anything. A case places its files and answers
 * first, then calls Run, then reads the outcome off host and probed. Run resets none of these, so
 * a case that needs a clean state takes a new Profile.
 */
#include "internal/platform/cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/base/path.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/inventory.hpp"
#include "internal/platform/records.hpp"
#include "internal/platform/testutil_test.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/fakecodex.hpp"
#include "internal/testkit/testchild.hpp"

namespace vq::platform {
namespace {

namespace np = base::path::native;
namespace fs = std::filesystem;
using safeio::testfs::TempDir;
using testutil::Console;
using testutil::Rel;

// Blanks around the line, a carriage return and unrelated lines before or after it are tolerated.
// The version itself needs three numeric parts and must end its line, so "codex-cli 1.2" and
// "codex-cli 1.2.3 extra" both give nullopt.
TEST(CliVersion, OutputLines) {
  struct Case {
    const char* out;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"codex-cli 0.161.0", "0.161.0"},
      {"  codex-cli\t0.161.0-alpha.1  \r\n", "0.161.0-alpha.1"},
      {"warning: x\ncodex-cli 1.2.3+build.7\nmore", "1.2.3+build.7"},
      {"codex-cli 1.2", std::nullopt},
      {"codex 1.2.3", std::nullopt},
      {"codex-cli 1.2.3 extra", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCliVersion(c.out), c.want) << c.out;
}

// The fake client copied as codex.exe, answering --version from its file.
std::string FakeCodex(const TempDir& dir, std::string_view rel, std::string_view json) {
  const std::string exe = dir / Rel(std::string(rel));
  fs::create_directories(safeio::testfs::FsPath(np::Dir(exe)));
  fs::copy_file(safeio::testfs::FsPath(testkit::FakeCodexPath()), safeio::testfs::FsPath(exe));
  // The settings and the log lie in the executable's own folder, so two fakes in one folder would
  // share them. That is why the tests use a, b and c.
  safeio::testfs::WriteFile(np::Join(np::Dir(exe), "fakecodex.json"), json);
  return exe;
}

// Covers the whole path from starting the process to parsing its output: a good answer, a wrong
// client name, and a good line spoiled by the exit code.
TEST(CliVersion, RunsTheClientWithOnlyTheVersionArgument) {
  TempDir dir;
  const std::string good = FakeCodex(dir, "a\\codex.exe", R"({"version":"codex-cli 0.161.0\n"})");
  auto v = cliVersion(base::Context::Background(), good);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "0.161.0");
  const std::string log = safeio::testfs::ReadFile(np::Join(np::Dir(good), "fakecodex.log"));
  // The pattern includes the closing bracket of the logged argument list, so it matches only when
  // nothing follows --version.
  EXPECT_NE(log.find(R"(,"--version"]})"), std::string::npos) << log;
  EXPECT_EQ(log.find("CODEX_HOME"), std::string::npos) << "helper children get the allow-listed variables only";

  const std::string odd = FakeCodex(dir, "b\\codex.exe", R"({"version":"codex 0.161.0\n"})");
  EXPECT_EQ(cliVersion(base::Context::Background(), odd).error().Text(), kErrCliVersion);
  // The output alone would parse as 1.0.0; exit code 2 is what makes the query fail.
  const std::string failing = FakeCodex(dir, "c\\codex.exe", R"({"version":"codex-cli 1.0.0\n","exit_code":2})");
  EXPECT_FALSE(cliVersion(base::Context::Background(), failing));
}

// Counts the starts of a fake by the --version entries in its log. Runs cut off by a time limit
// count too, because the tests below expect two entries from a client that was stopped while
// sleeping.
size_t versionRuns(const std::string& exe) {
  const std::string log = safeio::testfs::ReadFile(np::Join(np::Dir(exe), "fakecodex.log"));
  size_t n = 0;
  for (size_t at = log.find(R"(,"--version"]})"); at != std::string::npos; at = log.find(R"(,"--version"]})", at + 1)) ++n;
  return n;
}

// A first start slowed down past the first limit is asked once more with the
// longer one; a client that still does not answer is found but unanswered.
// (Short limits: the client sleeps well past the first and, in the second
// case, past both.)
TEST(CliVersion, ASlowFirstStartIsAskedOnceMore) {
  TempDir dir;
  const std::string slow = FakeCodex(dir, "a\\codex.exe", R"({"version":"codex-cli 0.161.0\n","sleep_ms":2000})");
  // With a sleep of 2000 ms the first limit of 200 ms must run out, while the second of 60 s
  // leaves ample room even on a busy machine. The version therefore comes from the second run.
  auto v = cliVersionWith(base::Context::Background(), slow, {std::chrono::milliseconds(200), std::chrono::seconds(60)});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "0.161.0");
  EXPECT_EQ(versionRuns(slow), 2u);

  // The sleep of 60 s outlasts both limits, 200 ms and 400 ms, so the test gives up after well
  // under a second of waiting instead of a minute.
  const std::string stuck = FakeCodex(dir, "b\\codex.exe", R"({"sleep_ms":60000})");
  // The collector travels inside the context; without it the test could not see which details the
  // query recorded.
  auto collector = std::make_shared<fault::Collector>();
  const base::Context ctx = fault::WithCollector(base::Context::Background(), collector);
  auto none = cliVersionWith(ctx, stuck, {std::chrono::milliseconds(200), std::chrono::milliseconds(400)});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrCliUnanswered());
  EXPECT_EQ(none.error().Text(), kErrCliUnanswered);
  EXPECT_EQ(versionRuns(stuck), 2u);
  // Two runs timed out, yet the failure must be reported once, not once per attempt.
  size_t named = 0;
  for (const auto& d : collector->Details()) {
    if (d.code == "E_CLI_UNVERIFIED" && d.operation == "discovery.cli-version") ++named;
  }
  EXPECT_EQ(named, 1u) << fault::ToJson(collector->Details());

  // A wrong answer is not asked again.
  const std::string odd = FakeCodex(dir, "c\\codex.exe", R"({"version":"codex 0.161.0\n"})");
  // Empty braces take the default limits of cliVersionLimits, 5 s and 30 s. The fake answers at
  // once, so neither is used up.
  EXPECT_EQ(cliVersionWith(base::Context::Background(), odd, {}).error().Text(), kErrCliVersion);
  EXPECT_EQ(versionRuns(odd), 1u);
}

// A profile with roaming and local folders, files placed by relative path.
struct Profile {
  TempDir dir;
  Host host;
  std::map<std::string, base::Result<std::string>> versions;  // by normalised path
  // Paths as the probe received them, in call order and including failed probes. Tests use it to
  // check the order of candidates and that none is asked twice.
  std::vector<std::string> probed;

  Profile() {
    host.LocalAppData = dir / "Local";
    // Must agree with the x86_64 vendor folder that Npm creates, or the installed client would not
    // be among the layouts searched.
    host.Architecture = "amd64";
    // Tests dereference this optional directly, so it has to hold a set before the first Run.
    host.knownImages.emplace();
    fs::create_directories(safeio::testfs::FsPath(host.LocalAppData));
    fs::create_directories(safeio::testfs::FsPath(dir / "Roaming"));
  }
  // Creates the parent folders and returns the full path. Putting the same relative path again
  // replaces the content, which the unproven desktop case relies on to change the reference file.
  std::string Put(const std::string& rel, const std::string& bytes) {
    const std::string p = dir / Rel(rel);
    fs::create_directories(safeio::testfs::FsPath(np::Dir(p)));
    safeio::testfs::WriteFile(p, bytes);
    return p;
  }
  // An executable that answers the fake probe with `version` (empty: fails).
  std::string Exe(const std::string& rel, const std::string& version = "1.0.0", const std::string& bytes = Console()) {
    const std::string p = Put(rel, bytes);
    // Keyed by the normalised path because the probe in Run looks up the same way; a raw path as
    // key could miss on a mere difference in spelling.
    versions.insert_or_assign(normalizeImage(p), version.empty() ? base::Result<std::string>(base::Fail("E_CLI_VERSION"))
                                                                : base::Result<std::string>(version));
    return p;
  }
  // An npm installation under `prefix` with a shim that names it.
  std::string Npm(const std::string& prefix, const std::string& version, std::string shim_text = "",
                  std::string package_json = "", std::string script = "x") {
    // An empty shim_text or package_json means the valid default, so a case spells out only the
    // part it breaks. An empty script is kept as it is, since a zero-length codex.js is itself a
    // refusal case.
    if (shim_text.empty()) shim_text = "@\"%~dp0\\node_modules\\@openai\\codex\\bin\\codex.js\" %*";
    if (package_json.empty()) package_json = R"({"name":"@openai/codex","bin":{"codex":"bin/codex.js"}})";
    Put(prefix + "\\node_modules\\@openai\\codex\\package.json", package_json);
    Put(prefix + "\\node_modules\\@openai\\codex\\bin\\codex.js", script);
    // The answer belongs to this vendor executable, while the function returns the shim's path.
    // Discovery has to get from one to the other by way of the prefix.
    Exe(prefix + "\\node_modules\\@openai\\codex\\vendor\\x86_64-pc-windows-msvc\\codex\\codex.exe", version);
    return Put(prefix + "\\codex.cmd", shim_text);
  }
  // Sets the package record and places its files. The bundled resources\codex.exe holds the same
  // Console() bytes that Exe writes by default, so a default cache copy matches it, and one with
  // bytes appended does not. It gets no entry in versions, so probing it directly fails.
  void Desktop() {
    host.Desktop = platform::Desktop{dir / Rel("pkg\\app\\Codex.exe"), "26.1.2.0",
                                     "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0", "OpenAI.Codex_2p2nqsd0c76g0!App", true,
                                     false};
    Put("pkg\\app\\Codex.exe", Console());
    Put("pkg\\app\\resources\\codex.exe", Console());
  }
  base::Error Run(const std::string& path_exe, std::vector<std::string> shims = {}, bool roaming = true) {
    auto probe = [this](const base::Context&, const std::string& p) -> base::Result<std::string> {
      // Recorded before the lookup, so a probe that fails still shows up in the count and the
      // order.
      probed.push_back(p);
      auto it = versions.find(normalizeImage(p));
      // A path without an entry fails like a client with a bad answer, so a file the test did not
      // register can never become the chosen client by accident.
      if (it == versions.end()) return base::Fail("E_CLI_VERSION");
      return it->second;
    };
    return discoverCLI(base::Context::Background(), host, path_exe, roaming ? dir / "Roaming" : "", probe, shims);
  }
};

TEST(DiscoverCli, PathClientIsChosenAndStandalone) {
  Profile p;
  const std::string exe = p.Exe("tools\\codex.exe", "0.161.0");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that discovery
  // succeeded.
  ASSERT_FALSE(p.Run(exe));
  EXPECT_EQ(p.host.CLI, exe);
  EXPECT_EQ(p.host.CLIVersion, "0.161.0");
  EXPECT_EQ(p.host.CLISource, "path");
  EXPECT_TRUE(p.host.StandaloneCLI);
  EXPECT_EQ(p.host.StandaloneCLIPath, exe);
  EXPECT_EQ(p.host.StandaloneCLIVersion, "0.161.0");
  EXPECT_TRUE(p.host.DesktopCLI.empty());
  EXPECT_TRUE(p.host.knownImages->contains(normalizeImage(exe)));
}

// The source word depends on where the prefix lies: Roaming\npm gives "npm", any other folder in
// these cases "npm-custom". Both start from a shim, and the version comes from the executable
// behind it.
TEST(DiscoverCli, NpmShimsAndTheDefaultPrefix) {
  Profile p;
  const std::string shim = p.Npm("Roaming\\npm", "0.2.0");
  ASSERT_FALSE(p.Run("", {shim}));
  EXPECT_EQ(p.host.CLISource, "npm");
  EXPECT_EQ(p.host.CLIVersion, "0.2.0");
  // The default prefix's layout was accepted through the shim: not probed again.
  EXPECT_EQ(p.probed.size(), 1u);

  Profile custom;
  const std::string other = custom.Npm("custom", "0.3.0");
  ASSERT_FALSE(custom.Run("", {other}));
  EXPECT_EQ(custom.host.CLISource, "npm-custom");

  struct Refused {
    const char* name;
    std::string shim, package_json, script;
  };
  // Each row breaks one property of an otherwise valid installation; empty shim and package texts
  // fall back to the defaults in Npm. The last row differs by its empty script.
  const Refused refused[] = {
      {"shim without the package script", "node \"%~dp0\\other.js\"", "", "x"},
      {"bin entry with ./", "", R"({"name":"@openai/codex","bin":{"codex":"./bin/codex.js"}})", "x"},
      {"another package", "", R"({"name":"@openai/codex-beta","bin":{"codex":"bin/codex.js"}})", "x"},
      {"bin as a text", "", R"({"name":"@openai/codex","bin":"bin/codex.js"})", "x"},
      {"empty codex.js", "", "", ""},
  };
  for (const auto& r : refused) {
    Profile q;
    const std::string s = q.Npm("custom", "0.3.0", r.shim, r.package_json, r.script);
    EXPECT_FALSE(npmPrefixFromCommand(s)) << r.name;
    // A refused shim is no error of discovery: the run succeeds and simply leaves no client.
    ASSERT_FALSE(q.Run("", {s}));
    EXPECT_TRUE(q.host.CLI.empty()) << r.name;
  }
}

// One architecture has four paths, so amd64 yields 4 and arm64 yields 8, its own four followed by
// exactly the amd64 list. Order matters because earlier candidates are preferred, which puts a
// native arm64 client ahead of an x64 one.
TEST(DiscoverCli, NpmLayoutsPutArm64First) {
  const auto x64 = npmLayouts("P", "amd64");
  const auto arm = npmLayouts("P", "arm64");
  ASSERT_EQ(x64.size(), 4u);
  ASSERT_EQ(arm.size(), 8u);
  EXPECT_EQ(arm[0], Rel("P\\node_modules\\@openai\\codex\\node_modules\\@openai\\codex-win32-arm64\\vendor\\aarch64-pc-windows-msvc\\bin\\codex.exe"));
  EXPECT_EQ(arm[3], Rel("P\\node_modules\\@openai\\codex\\vendor\\aarch64-pc-windows-msvc\\bin\\codex.exe"));
  EXPECT_EQ(std::vector<std::string>(arm.begin() + 4, arm.end()), x64);
  EXPECT_EQ(x64[1], Rel("P\\node_modules\\@openai\\codex\\node_modules\\@openai\\codex-win32-x64\\vendor\\x86_64-pc-windows-msvc\\codex\\codex.exe"));
  EXPECT_EQ(x64[2], Rel("P\\node_modules\\@openai\\codex\\vendor\\x86_64-pc-windows-msvc\\codex\\codex.exe"));
}

TEST(DiscoverCli, DesktopLocations) {
  // A PATH copy inside the desktop bin counts only through a cache proof.
  Profile bin;
  bin.Desktop();
  // Default bytes equal those of the bundled resources\codex.exe, which is what allows the cache
  // proof. Though the path is handed in as a PATH hit, the source becomes "desktop-bundled" and
  // the client does not count as standalone.
  const std::string cached = bin.Exe("Local\\OpenAI\\Codex\\bin\\1\\codex.exe", "0.5.0");
  ASSERT_FALSE(bin.Run(cached));
  EXPECT_EQ(bin.host.CLISource, "desktop-bundled");
  EXPECT_EQ(bin.host.CLI, cached);
  EXPECT_EQ(bin.host.DesktopCLI, cached);
  EXPECT_FALSE(bin.host.StandaloneCLI);

  // Without a matching reference there is no proof and no candidate.
  Profile unproven;
  unproven.Desktop();
  // One extra byte in the reference is enough to break the match; the stray copy and its working
  // version answer stay the same as in the case above.
  unproven.Put("pkg\\app\\resources\\codex.exe", Console() + "x");
  const std::string stray = unproven.Exe("Local\\OpenAI\\Codex\\bin\\1\\codex.exe", "0.5.0");
  unproven.versions.insert_or_assign(normalizeImage(unproven.dir / Rel("pkg\\app\\resources\\codex.exe")),
                                     base::Result<std::string>(base::Fail("E_CLI_VERSION")));
  ASSERT_FALSE(unproven.Run(stray));
  EXPECT_TRUE(unproven.host.CLI.empty());
  // Without proof the stray is not even a known image, unlike a PATH client outside the desktop
  // folders whose version query fails.
  EXPECT_FALSE(unproven.host.knownImages->contains(normalizeImage(stray)));

  // A PATH copy inside the package folder comes after the cache copies.
  Profile pkg;
  pkg.Desktop();
  const std::string copy = pkg.Exe("Local\\OpenAI\\Codex\\bin\\1\\codex.exe", "0.5.0");
  const std::string in_pkg = pkg.Exe("pkg\\app\\tools\\codex.exe", "0.6.0", Console() + "y");
  ASSERT_FALSE(pkg.Run(in_pkg));
  EXPECT_EQ(pkg.host.DesktopCLI, copy);
  // Guards the two index reads below, which would run past the end if fewer candidates had been
  // probed.
  ASSERT_GE(pkg.probed.size(), 2u);
  EXPECT_EQ(pkg.probed[0], copy);
  EXPECT_EQ(pkg.probed[1], in_pkg);

  // A managed copy beats every desktop one; the proven copy is the desktop's.
  Profile managed;
  managed.Desktop();
  const std::string proven = managed.Exe("Local\\OpenAI\\Codex\\bin\\1\\codex.exe", "0.5.0");
  // The appended byte keeps the managed copy distinct from the desktop's bytes. The chosen client
  // and the first desktop client are separate fields, so both are filled in one run.
  const std::string mine = managed.Exe("Local\\veltrasquimore\\cli\\bin\\codex.exe", "0.7.0", Console() + "z");
  ASSERT_FALSE(managed.Run(""));
  EXPECT_EQ(managed.host.CLI, mine);
  EXPECT_EQ(managed.host.CLISource, "managed");
  EXPECT_EQ(managed.host.DesktopCLI, proven);
  EXPECT_EQ(managed.host.DesktopCLIVersion, "0.5.0");

  // While the swap of the managed tree is in flight, its copy is no client.
  Profile swapping;
  swapping.Exe("Local\\veltrasquimore\\cli\\bin\\codex.exe", "0.7.0");
  // The executable is in place and would answer 0.7.0, so the presence of this file beside the cli
  // folder is the sole reason it is passed over.
  swapping.Put("Local\\veltrasquimore\\cli-update.json", "{}");
  ASSERT_FALSE(swapping.Run(""));
  EXPECT_TRUE(swapping.host.CLI.empty());
}

TEST(DiscoverCli, AFailedVersionQueryLeavesAKnownImageButNoClient) {
  Profile p;
  const std::string exe = p.Exe("tools\\codex.exe", "");
  ASSERT_FALSE(p.Run(exe));
  EXPECT_TRUE(p.host.CLI.empty());
  EXPECT_TRUE(p.host.knownImages->contains(normalizeImage(exe)));
  // A second run on the same host, now with an empty roaming folder, must also end without an
  // error.
  EXPECT_FALSE(p.Run(exe, {}, false));

  auto canceled = base::WithCancel(base::Context::Background());
  canceled.cancel();
  // The null probe is deliberate: calling an empty std::function throws, so this also shows that a
  // cancelled context stops discovery before any version query.
  EXPECT_TRUE(base::Is(discoverCLI(canceled.ctx, p.host, exe, "", nullptr, {}), base::ErrCanceled()));
}

TEST(DiscoverCli, AClientThatNeverAnswersIsFoundButUnverified) {
  Profile p;
  const std::string exe = p.Exe("tools\\codex.exe");
  // Replaces the answer 1.0.0 that Exe has just stored. This error is treated differently from
  // E_CLI_VERSION, which leaves the unverified fields out of play.
  p.versions.insert_or_assign(normalizeImage(exe), base::Result<std::string>(base::Fail(ErrCliUnanswered())));
  ASSERT_FALSE(p.Run(exe));
  EXPECT_TRUE(p.host.CLI.empty());
  EXPECT_FALSE(p.host.StandaloneCLI);
  EXPECT_EQ(p.host.UnverifiedCLI, exe);
  EXPECT_EQ(p.host.UnverifiedCLISource, "path");
  EXPECT_TRUE(p.host.knownImages->contains(normalizeImage(exe)));
  EXPECT_NE(ToJson(p.host).find(R"("unverified_cli_source":"path")"), std::string::npos) << ToJson(p.host);

  // Beside a client that answers, the slow one is still named.
  Profile both;
  const std::string slow = both.Exe("tools\\codex.exe");
  both.versions.insert_or_assign(normalizeImage(slow), base::Result<std::string>(base::Fail(ErrCliUnanswered())));
  // The PATH client comes first but gives no version, so the choice falls to the managed one with
  // 0.2.0. The slow client keeps its place in UnverifiedCLI.
  const std::string managed = both.Exe("Local\\veltrasquimore\\cli\\bin\\codex.exe", "0.2.0");
  ASSERT_FALSE(both.Run(slow));
  EXPECT_EQ(both.host.CLI, managed);
  EXPECT_TRUE(both.host.StandaloneCLI);
  EXPECT_EQ(both.host.UnverifiedCLI, slow);
}

TEST(PackageFailure, AcceptedOnlyWithACompleteStandaloneClient) {
  auto ctx = base::Context::Background();
  auto collector = std::make_shared<fault::Collector>();
  auto run = fault::WithCollector(ctx, collector);
  Host without;
  base::Error e = acceptStandaloneAfterPackageFailure(run, without, base::NewError("E_HELPER_OUTPUT: x"));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the rest of the text free.
  EXPECT_EQ(e.Text().rfind(std::string(kErrDesktopDiscovery), 0), 0u) << e.Text();
  EXPECT_TRUE(without.DesktopDiscoveryIncomplete);

  Host with;
  // A complete client means the flag, the path and the version together, so all three are set by
  // hand.
  with.StandaloneCLI = true;
  with.StandaloneCLIPath = "C:\\codex.exe";
  with.StandaloneCLIVersion = "1.0.0";
  EXPECT_FALSE(acceptStandaloneAfterPackageFailure(run, with, base::NewError("E_HELPER_OUTPUT: x")));
  EXPECT_TRUE(with.DesktopDiscoveryIncomplete);
  auto details = collector->Details();
  // Both calls ran under the same collector, so the count of one covers the refused and the
  // accepted case together.
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].operation, "discovery.desktop-packages");
}

}  // namespace
}  // namespace vq::platform
