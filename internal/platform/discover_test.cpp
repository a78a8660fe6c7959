/*
 * Checks the discovery steps without depending on the real system. The small tests call the name,
 * architecture and PATH helpers directly; the others fill a Machine, whose fields answer each
 * operation of a discoverOps table, and run discoverWith on it. Package and Client write real
 * files into a temporary folder, because manifests and executables are read from disk even when
 * the system queries are scripted. Tests change the Machine's fields before Run and then inspect
 * both the error and the Host, since a failed run also fills the record.
 */
#include "internal/platform/discover.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/path.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/testutil_test.hpp"
#include "internal/safeio/testfs_test.hpp"

namespace vq::platform {
namespace {

namespace np = base::path::native;
namespace fs = std::filesystem;
using safeio::testfs::TempDir;
using testutil::Console;
using testutil::Rel;

TEST(ConflictNames, Table) {
  EXPECT_TRUE(conflictNames({}).empty());
  // Near misses: a longer name that merely begins with a conflicting one, another CODEX_ variable,
  // an entry with an empty name, and one without an equals sign.
  EXPECT_TRUE(conflictNames({"PATH=x", "=C:=C:\\", "CODEX_API_KEYS=1", "CODEX_HOME=x", "NOEQUALS"}).empty());
  // The two spellings fold into one name, and an empty value still counts as a conflict.
  EXPECT_EQ(conflictNames({"codex_api_key=", "CODEX_API_KEY="}), std::vector<std::string>{"CODEX_API_KEY"});
  // The result is sorted, so the token comes before the key whatever the order of the entries.
  EXPECT_EQ(conflictNames({"Codex_Access_Token=t", "CODEX_API_KEY=k", "codex_access_token="}),
            (std::vector<std::string>{"CODEX_ACCESS_TOKEN", "CODEX_API_KEY"}));
  EXPECT_EQ(architectureOf(0x8664), "amd64");
  EXPECT_EQ(architectureOf(0xAA64), "arm64");
  EXPECT_EQ(architectureOf(0x014C), "386");
  EXPECT_EQ(architectureOf(0x01C4), "unknown");
}

TEST(SearchPath, OnlyAbsolutePathEntriesInOrder) {
  TempDir dir;
  for (const char* d : {"a", "b"}) fs::create_directories(safeio::testfs::FsPath(dir / d));
  safeio::testfs::WriteFile(dir / Rel("b\\codex.exe"), "x");
#ifdef _WIN32
  const std::string sep = ";";
#else
  const std::string sep = ":";
#endif
  // The two relative entries are skipped, "a" is absolute but lacks the file, and the quoted "b"
  // matches once its quotes are removed.
  EXPECT_EQ(searchPathFor("codex.exe", ".." + sep + "rel" + sep + dir / "a" + sep + "\"" + dir / "b" + "\""),
            dir / Rel("b\\codex.exe"));
  EXPECT_EQ(searchPathFor("codex.cmd", dir / "a" + sep + dir / "b"), "");
  EXPECT_EQ(searchPathFor("codex.exe", ""), "");
}

// A scripted Windows: every operation answers from the fields here.
struct Machine {
  // Holds the files that Package and Client create; it must outlive Run, which reads them.
  TempDir dir;
  // A supported workstation by default, so a test changes just the field it is about.
  windowsVersion version{10, 0, 22631, 1};
  std::string arch = "amd64";
  std::vector<processInfo> processes;
  base::Result<std::vector<packageRecord>> packages = std::vector<packageRecord>{};
  std::vector<packageRecord> repository;
  std::string path_exe;
  bool session_fails = false;

  Machine() {
    // The default tree: process 50 is this program, as the pid operation says, and its parent 40
    // is the shell, owned by the same SID that the sid operation returns.
    processes = {{40, 0, 1, "explorer.exe", "C:\\Windows\\explorer.exe", "S-me", 1, false},
                 {50, 40, 1, "veltrasquimore.exe", "", "", 2, false}};
    for (const char* f : {"Profile", "Local", "Roaming"}) fs::create_directories(safeio::testfs::FsPath(dir / f));
  }
  // The operations capture `this` and read the fields when called, so the Machine must stay alive
  // and in place while the table is in use.
  discoverOps Ops() {
    discoverOps o;
    o.version = [this]() -> base::Result<windowsVersion> { return version; };
    o.architecture = [this] { return arch; };
    o.pid = [] { return 50u; };
    o.session = [this](uint32_t) -> base::Result<uint32_t> {
      if (session_fails) return base::Fail("ProcessIdToSessionId: access denied");
      return 1u;
    };
    o.sid = []() -> base::Result<std::string> { return std::string("S-me"); };
    // Any folder other than Profile and LocalAppData answers with "Roaming".
    o.folder = [this](knownFolder f) -> base::Result<std::string> {
      return dir / (f == knownFolder::Profile ? "Profile" : f == knownFolder::LocalAppData ? "Local" : "Roaming");
    };
    o.conflicts = []() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    // Ignores the session asked for and returns the whole list, so a test can place a process of
    // another session in the inventory.
    o.snapshot = [this](uint32_t) -> base::Result<std::vector<processInfo>> { return processes; };
    o.packages = [this](const base::Context&) { return packages; };
    o.repository = [this] { return repository; };
    o.running = [](const std::vector<processInfo>&) { return std::vector<packageRecord>{}; };
    // Finds nothing but codex.exe, and that only when `path_exe` is set; the script shims are thus
    // absent in each test here.
    o.search = [this](std::string_view name) { return name == "codex.exe" ? path_exe : std::string(); };
    o.probe = [](const base::Context&, const std::string&) -> base::Result<std::string> {
      return std::string("0.161.0");
    };
    o.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return o;
  }
  // A package folder with a manifest naming app\Codex.exe at `version`.
  std::string Package(const std::string& name, const std::string& version) {
    // The version goes into the manifest, not into a record, so a test can give the two different
    // values.
    const std::string folder = dir / name;
    fs::create_directories(safeio::testfs::FsPath(folder + Rel("\\app")));
    safeio::testfs::WriteFile(np::Join(folder, "AppxManifest.xml"),
                              "<Package><Identity Name=\"OpenAI.Codex\" Version=\"" + version +
                                  "\"/><Applications><Application Id=\"App\" Executable=\"app\\Codex.exe\"/>"
                                  "</Applications></Package>");
    safeio::testfs::WriteFile(folder + Rel("\\app\\Codex.exe"),
                              testutil::Console());
    return folder;
  }
  std::string Client() {
    const std::string exe = dir / Rel("tools\\codex.exe");
    fs::create_directories(safeio::testfs::FsPath(np::Dir(exe)));
    safeio::testfs::WriteFile(exe, testutil::Console());
    return exe;
  }
  // Builds a new table for each run from the present state of the fields.
  base::Error Run(Host& h) { return discoverWith(base::Context::Background(), h, Ops()); }
};

TEST(Discover, PlatformTable) {
  struct Case {
    uint32_t build, type;
    std::string arch;
    std::string os, error;
  };
  // The pairs sit on both sides of each limit: 19044 and 19045 for the lowest supported build,
  // 21999 and 22000 for the name of the system. The last three rows vary the product type and the
  // architecture.
  const Case cases[] = {
      {19044, 1, "amd64", "Windows 10", "E_PLATFORM: Windows 10.0, build 19044, tipo 1, arquitetura amd64. É necessário"},
      {19045, 1, "amd64", "Windows 10", ""},
      {21999, 1, "arm64", "Windows 10", ""},
      {22000, 1, "amd64", "Windows 11", ""},
      {22631, 2, "amd64", "Windows 11", "E_PLATFORM: Windows 10.0, build 22631, tipo 2,"},
      {22631, 3, "amd64", "Windows 11", "E_PLATFORM: Windows 10.0, build 22631, tipo 3,"},
      {22631, 1, "unknown", "Windows 11", std::string(kErrArchitecture)},
  };
  for (const auto& c : cases) {
    Machine m;
    m.version.build = c.build;
    m.version.productType = c.type;
    m.arch = c.arch;
    Host h;
    base::Error e = m.Run(h);
    // Compares the beginning of the text only. An empty expectation matches any text, which is why
    // the next line also checks whether there was an error at all.
    EXPECT_EQ(e.Text().rfind(c.error, 0), 0u) << c.build << ": " << e.Text();
    EXPECT_EQ(static_cast<bool>(e), !c.error.empty()) << c.build;
    // Holds for the refused rows too, since these fields are set before the checks.
    EXPECT_EQ(h.OS, c.os);
    EXPECT_EQ(h.Build, c.build);
    EXPECT_EQ(h.Architecture, c.arch);
    // A refused run must still give a record that serializes, with its conflicts as an empty list.
    if (e) EXPECT_NE(ToJson(h).find(R"("conflicts":[])"), std::string::npos);
  }
}

TEST(Discover, AFailedStepKeepsWhatCameBefore) {
  Machine m;
  m.session_fails = true;
  Host h;
  // Left over from an imagined earlier run; the write-back must clear it even though this run
  // fails.
  h.CLI = "stale";
  base::Error e = m.Run(h);
  // The wrapped error starts with the fixed text and a colon, followed by the cause.
  EXPECT_EQ(e.Text().rfind(std::string(kErrSession) + ": ", 0), 0u) << e.Text();
  EXPECT_EQ(h.Build, 22631u);
  EXPECT_EQ(h.OS, "Windows 11");
  EXPECT_EQ(h.selfPID, 50u);
  // The profile is asked for after the session, so it has not been reached yet.
  EXPECT_TRUE(h.Profile.empty());
  EXPECT_TRUE(h.CLI.empty()) << "the whole record is replaced";
  EXPECT_NE(ToJson(h).find(R"("conflicts":[])"), std::string::npos);
}

TEST(Discover, TheSessionShellMustBeTheUsers) {
  struct Case {
    processInfo explorer;
    bool refused;
  };
  // A foreign shell in this session is refused, even in capitals. The same owner in session 2 is
  // ignored, and so is a shell whose inspection failed and left no SID.
  const Case cases[] = {
      {{41, 0, 1, "EXPLORER.EXE", "C:\\Windows\\explorer.exe", "S-other", 1, false}, true},
      {{41, 0, 2, "explorer.exe", "C:\\Windows\\explorer.exe", "S-other", 1, false}, false},
      {{41, 0, 1, "explorer.exe", "", "", 1, true}, false},
  };
  for (const auto& c : cases) {
    Machine m;
    // Added next to the user's own shell from the constructor, so one matching explorer does not
    // excuse a foreign one.
    m.processes.push_back(c.explorer);
    Host h;
    base::Error e = m.Run(h);
    EXPECT_EQ(e.Text(), c.refused ? std::string(kErrWrongUser) : std::string()) << c.explorer.OwnerSID;
  }
  Machine inside;
  // Here the parent of process 50 is codex.exe, which is what makes ParentCodex true. That alone
  // does not refuse the run.
  inside.processes = {{40, 0, 1, "codex.exe", "", "", 1, false}, {50, 40, 1, "veltrasquimore.exe", "", "", 2, false}};
  Host h;
  EXPECT_FALSE(inside.Run(h));
  EXPECT_TRUE(h.ParentCodex);
}

TEST(Discover, PackageRoads) {
  {  // the query answers: verified Desktop; the greater version wins, equal keeps the first
    Machine m;
    const std::string a = m.Package("a", "26.1.2.0"), b = m.Package("b", "26.1.10.0"), c = m.Package("c", "26.1.10.0");
    m.packages = std::vector<packageRecord>{{"OpenAI.Codex", "26.1.2.0", a, "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0",
                                             "OpenAI.Codex_2p2nqsd0c76g0", true},
                                            {"OpenAI.Codex", "26.1.10.0", b, "B", "", true},
                                            {"OpenAI.Codex", "26.1.10.0", c, "C", "", true}};
    Host h;
    ASSERT_FALSE(m.Run(h));
    ASSERT_TRUE(h.Desktop);
    EXPECT_EQ(h.Desktop->Package, "B");
    EXPECT_TRUE(h.Desktop->RegistrationVerified);
    EXPECT_TRUE(h.knownImages->contains(normalizeImage(np::Join(b, Rel("app\\Codex.exe")))));
    EXPECT_FALSE(h.DesktopDiscoveryIncomplete);
  }
  {  // the query fails, the registry still lists the package: unverified Desktop
    Machine m;
    m.packages = base::Fail("E_HELPER_OUTPUT: saida de helper excedeu o limite");
    m.repository = {{"OpenAI.Codex", "", m.Package("r", "26.1.2.0"), "OpenAI.Codex_26.1.2.0_x64__2p2nqsd0c76g0", "", false}};
    Host h;
    ASSERT_FALSE(m.Run(h));
    ASSERT_TRUE(h.Desktop);
    EXPECT_EQ(h.Desktop->Version, "26.1.2.0");
    EXPECT_FALSE(h.Desktop->RegistrationVerified);
    EXPECT_TRUE(h.Desktop->AppUserModelID.empty());
    // One fallback record is enough to keep the failed query from marking the discovery as
    // incomplete.
    EXPECT_FALSE(h.DesktopDiscoveryIncomplete);
  }
  {  // ... or lists a package whose folder is gone
    Machine m;
    m.packages = base::Fail("json: x");
    // There is a record but no readable manifest behind it, so the run ends with the manifest
    // error before the clients are searched.
    m.repository = {{"OpenAI.Codex", "", m.dir / "gone", "OpenAI.Codex_1_x64__2p2nqsd0c76g0", "", false}};
    Host h;
    EXPECT_EQ(m.Run(h).Text(), kErrDesktopManifest);
  }
  {  // no fallback record and no standalone client
    Machine m;
    // With the repository empty as well and no client on the PATH, the held query error finally
    // surfaces, and the record is marked incomplete.
    m.packages = base::Fail("json: x");
    Host h;
    base::Error e = m.Run(h);
    EXPECT_EQ(e.Text().rfind(std::string(kErrDesktopDiscovery), 0), 0u) << e.Text();
    EXPECT_TRUE(h.DesktopDiscoveryIncomplete);
  }
  {  // no fallback record, but a complete standalone client
    Machine m;
    m.packages = base::Fail("json: x");
    // The client written here is the one difference from the case before: the run now succeeds but
    // keeps the incomplete mark.
    m.path_exe = m.Client();
    Host h;
    ASSERT_FALSE(m.Run(h));
    EXPECT_TRUE(h.DesktopDiscoveryIncomplete);
    EXPECT_EQ(h.CLISource, "path");
    // The version is the probe's scripted answer, not something read from the file.
    EXPECT_EQ(h.CLIVersion, "0.161.0");
  }
}

TEST(Discover, FillsTheRecordOfThisUserAndSession) {
  Machine m;
  // No package is installed in this case, and the query itself succeeds with an empty list, so a
  // missing Desktop is no error.
  m.path_exe = m.Client();
  Host h;
  ASSERT_FALSE(m.Run(h));
  EXPECT_EQ(h.SessionID, 1u);
  EXPECT_EQ(h.selfPID, 50u);
  EXPECT_EQ(h.ownerSID, "S-me");
  EXPECT_EQ(h.Profile, m.dir / "Profile");
  EXPECT_EQ(h.LocalAppData, m.dir / "Local");
  EXPECT_FALSE(h.ParentCodex);
  EXPECT_TRUE(h.Conflicts.empty());
  EXPECT_FALSE(h.Desktop);
  EXPECT_EQ(h.CLI, m.path_exe);
  // A client that was found is also registered as a known image, under its normalized path.
  EXPECT_TRUE(h.knownImages->contains(normalizeImage(m.path_exe)));
}

}  // namespace
}  // namespace vq::platform
