/*
 * Exercises the managed client install from the platform gate to recovery after a kill, with
 * substitutes for the system calls. One fixture replaces the lookup, pause, install and discovery
 * steps, so the decisions of ensure can be checked through call counts. A second fixture builds a
 * real tarball, serves it from a loopback server and runs installManaged on a temporary folder,
 * where the remaining directory entries show what was cleaned up. The operation sets capture a
 * pointer to their fixture, so a fixture must outlive them and stay in place, while later changes
 * to its fields still take effect. The kill tests first count the moments of a complete run, then
 * restore the state of a chosen moment and run the flow again.
 */
#include "internal/bootstrap/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/faultpoint.hpp"
#include "internal/base/path.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/killpoint_test.hpp"
#include "internal/bootstrap/tarball_test.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/fakecodex.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

using namespace std::chrono_literals;
using testkit::ServerRequest;
using testkit::ServerResponse;
namespace native = base::path::native;

using safeio::testfs::FsPath;

// Encodes the 64 raw digest bytes, not their hex text, behind the "sha512-" prefix. The fixture
// applies it to the compressed tarball, since that is the byte sequence the server sends; a digest
// of any other text, such as "other", makes the download fail its check.
std::string integrityOf(std::string_view body) {
  auto sum = base::Sha512Sum(body);
  return "sha512-" + base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// With no argument the host gets a path below a temporary TempDir, which is destroyed at the end
// of that statement. Treat such a path as a well-formed name and not as an existing folder; a test
// that writes files must pass a folder that it keeps alive, as InstallFixture does.
platform::Host goodHost(const std::string& local = "") {
  platform::Host h;
  h.OS = "Windows 11";
  h.Build = 22631;
  h.Architecture = "amd64";
  const std::string root = local.empty() ? native::Join(testkit::TempDir().str(), "Local") : local;
  h.LocalAppData = root;
  // Taking the parent of the local data folder keeps both paths absolute, which the gate demands:
  // a root of <temp>\Local gives the profile <temp>.
  h.Profile = native::Dir(root);
  return h;
}

TEST(Install, ValidateHostRules) {
  struct Case {
    const char* name;
    std::function<void(platform::Host&)> change;
    const char* code;  // "" passes
  };
  // Builds 19045 and 19044 sit on the two sides of the lower limit, so an off-by-one in the
  // comparison fails one of them. The last two cases reach the path checks with a valid platform
  // and therefore expect the profile code instead of the platform code.
  const std::vector<Case> cases = {
      {"good", [](platform::Host&) {}, ""},
      {"build 19045", [](platform::Host& h) { h.Build = 19045; }, ""},
      {"Windows 10 arm64", [](platform::Host& h) { h.OS = "Windows 10", h.Architecture = "arm64"; }, ""},
      {"build 19044", [](platform::Host& h) { h.Build = 19044; }, "E_PLATFORM"},
      {"Windows 7", [](platform::Host& h) { h.OS = "Windows 7"; }, "E_PLATFORM"},
      {"386", [](platform::Host& h) { h.Architecture = "386"; }, "E_PLATFORM"},
      {"relative profile", [](platform::Host& h) { h.Profile = "Users\\ana"; }, "E_BOOTSTRAP_PROFILE"},
      {"no local app data", [](platform::Host& h) { h.LocalAppData = ""; }, "E_BOOTSTRAP_PROFILE"},
  };
  for (const auto& c : cases) {
    // A fresh valid host for each case, so that the one change made below decides the verdict and
    // nothing carries over from the case before.
    platform::Host h = goodHost();
    c.change(h);
    base::Error e = validateHost(h);
    EXPECT_EQ(base::ErrorCode(e.Text()), c.code) << c.name;
  }
}

// ---------- ensure on substitutes ----------

struct Calls {
  int gate = 0, lookups = 0, installs = 0, discoveries = 0;
  std::vector<std::chrono::nanoseconds> pauses;
};

// Substitute operations for ensure with counters. The fields set how a step behaves, and the
// lambdas read them when they are called, so they may be set before or after Ops().
struct EnsureFixture {
  Calls calls;
  // How many lookups fail before one succeeds. With 2, calls 1 and 2 fail and call 3 returns a
  // package; with 3, the whole budget of three lookups is used up.
  int failLookups = 0;
  base::Error installErr;
  base::Error discoveryErr;
  bool discoverySees = true;
  std::function<void()> onPause;

  ensureOps Ops() {
    ensureOps ops;
    ops.registry = "https://registry.example";
    ops.mutationGate = [this](const platform::Host&) {
      ++calls.gate;
      return base::Error();
    };
    ops.latest = [this](const base::Context&, std::string_view arch) -> base::Result<cliPackage> {
      if (++calls.lookups <= failLookups) return base::Fail("registry down");
      // Starts from a complete pinned package and overwrites its version and address. The install
      // substitute then checks for 0.170.0, which proves that ensure passes on the package from
      // the lookup.
      cliPackage p = *pinnedPackage(arch, "https://registry.example");
      p.version = "0.170.0";
      p.tarballURL = "https://registry.example/@openai/codex/-/codex-0.170.0-win32-x64.tgz";
      return p;
    };
    // Records the requested length without sleeping. The hook runs before the context is read, so
    // a cancellation made inside it is already returned by this same pause.
    ops.pause = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      calls.pauses.push_back(d);
      if (onPause) onPause();
      return ctx.Err();
    };
    ops.install = [this](const base::Context&, const Progress&, const platform::Host&, const cliPackage& p) {
      ++calls.installs;
      EXPECT_EQ(p.version, "0.170.0");
      return installErr;
    };
    // Fills the record before returning discoveryErr, so a failed discovery still leaves a
    // plausible client in its output. That lets the "rediscovery fails" case prove that ensure
    // does not hand such a record to the caller.
    ops.discovery = [this](const base::Context&, platform::Host& out) {
      ++calls.discoveries;
      out = goodHost();
      // The flag alone follows discoverySees; path and version are set either way. A record with
      // both of them but without the flag must still count as not found.
      out.StandaloneCLI = discoverySees;
      out.StandaloneCLIPath = "C:\\Users\\ana\\AppData\\Local\\veltrasquimore\\cli\\bin\\codex.exe";
      out.StandaloneCLIVersion = "0.170.0";
      return discoveryErr;
    };
    return ops;
  }
};

TEST(Install, EnsureFlow) {
  struct Case {
    const char* name;
    std::string client;
    std::function<void(platform::Host&)> host;
    std::function<void(EnsureFixture&)> setup;
    const char* code;
    int lookups, installs, discoveries;
    std::vector<std::chrono::nanoseconds> pauses;
    // Whether the caller ends up with the record from the fresh discovery, recognised by its
    // version 0.170.0.
    bool replaced;
    // The operations expected in the fault collector, in order. Failed lookups are recorded even
    // when a later one succeeds.
    std::vector<std::string> records;
  };
  auto none = [](platform::Host&) {};
  auto nothing = [](EnsureFixture&) {};
  // A Desktop record, even a default one, satisfies a "cli" request without a lookup. A standalone
  // client needs more than its flag and path: without a version it is installed anew. The client
  // word is case-sensitive, so "Cli" is refused. Lookup failures 1 and 2 are followed by pauses of
  // 1 s and 2 s, while the third ends the flow with no further pause.
  const std::vector<Case> cases = {
      {"desktop record without a path", "cli", [](platform::Host& h) { h.Desktop = platform::Desktop{}; }, nothing,
       "", 0, 0, 0, {}, false, {}},
      {"desktop asked, none there", "desktop", none, nothing, "E_DESKTOP_MANUAL", 0, 0, 0, {}, false, {}},
      {"unknown word", "Cli", none, nothing, "E_BOOTSTRAP_CLIENT", 0, 0, 0, {}, false, {}},
      {"unsupported build", "cli", [](platform::Host& h) { h.Build = 19044; }, nothing, "E_PLATFORM", 0, 0, 0, {},
       false, {}},
      {"standalone present", "cli",
       [](platform::Host& h) { h.StandaloneCLI = true, h.StandaloneCLIPath = "C:\\x\\codex.exe", h.StandaloneCLIVersion = "1.0.0"; },
       nothing, "", 0, 0, 0, {}, false, {}},
      {"flag without a version installs", "cli",
       [](platform::Host& h) { h.StandaloneCLI = true, h.StandaloneCLIPath = "C:\\x\\codex.exe"; }, nothing, "", 1, 1,
       1, {}, true, {}},
      {"two failed lookups then success", "cli", none, [](EnsureFixture& f) { f.failLookups = 2; }, "", 3, 1, 1,
       {1s, 2s}, true, {"bootstrap.latest-metadata", "bootstrap.latest-metadata"}},
      {"three failed lookups", "cli", none, [](EnsureFixture& f) { f.failLookups = 3; }, "E_BOOTSTRAP_METADATA", 3, 0,
       0, {1s, 2s}, false,
       {"bootstrap.latest-metadata", "bootstrap.latest-metadata", "bootstrap.latest-metadata"}},
      {"install fails", "cli", none, [](EnsureFixture& f) { f.installErr = ErrBootstrapDownload(); },
       "E_BOOTSTRAP_DOWNLOAD", 1, 1, 0, {}, false, {}},
      {"rediscovery does not see it", "cli", none, [](EnsureFixture& f) { f.discoverySees = false; },
       "E_BOOTSTRAP_VERIFY", 1, 1, 1, {}, false, {}},
      {"rediscovery fails", "cli", none, [](EnsureFixture& f) { f.discoveryErr = base::NewError("E_PLATFORM: x"); },
       "E_BOOTSTRAP_VERIFY", 1, 1, 1, {}, false, {"bootstrap.rediscovery"}},
  };
  for (const auto& c : cases) {
    EnsureFixture f;
    c.setup(f);
    platform::Host h = goodHost();
    c.host(h);
    auto collector = std::make_shared<fault::Collector>();
    // The collector travels in the context, which is how the failures that ensure swallows during
    // its retries become visible to the test.
    base::Context ctx = fault::WithCollector(base::Context::Background(), collector);
    std::vector<std::string> lines;
    ensureResult r = ensure(ctx, c.client, [&](std::string_view l) { lines.emplace_back(l); }, h, f.Ops());
    EXPECT_EQ(base::ErrorCode(r.err.Text()), c.code) << c.name << ": " << r.err.Text();
    EXPECT_EQ(f.calls.lookups, c.lookups) << c.name;
    EXPECT_EQ(f.calls.installs, c.installs) << c.name;
    EXPECT_EQ(f.calls.discoveries, c.discoveries) << c.name;
    EXPECT_EQ(f.calls.pauses, c.pauses) << c.name;
    // The case with a client already present carries version 1.0.0, so it cannot be mistaken for a
    // replaced record.
    EXPECT_EQ(r.host.StandaloneCLIVersion == "0.170.0", c.replaced) << c.name;
    std::vector<std::string> ops;
    for (const auto& d : collector->Details()) ops.push_back(d.operation);
    EXPECT_EQ(ops, c.records) << c.name;
    // The lookup line has to come before any other progress line. Cases that end before a lookup
    // may have sent no line at all, and front() needs a non-empty vector.
    if (c.lookups > 0) {
      EXPECT_EQ(lines.front(), kLineLookup) << c.name;
    }
  }
}

// All three lookups would fail, but the hook cancels during the first pause. The count of 1 shows
// that the pause's error stops the retries, and the result is the cancellation rather than the
// metadata error. The null progress callback also shows that progress is optional.
TEST(Install, CancelDuringALookupPause) {
  EnsureFixture f;
  f.failLookups = 3;
  auto cancelable = base::WithCancel(base::Context::Background());
  f.onPause = [&] { cancelable.cancel(); };
  ensureResult r = ensure(cancelable.ctx, "cli", nullptr, goodHost(), f.Ops());
  EXPECT_EQ(r.err, ErrBootstrapCanceled());
  EXPECT_EQ(f.calls.lookups, 1);
}

// ---------- the version proof ----------

std::string peImage(uint16_t machine, uint16_t magic, uint16_t subsystem) {
  // Builds the few header fields that the image check depends on; the rest stays zero. This is no
  // runnable program, so it suits checkImage but not the version query of validateCLI.
  std::string b(1024, '\0');
  b[0] = 'M', b[1] = 'Z';
  // PE fields are little-endian, so the low byte goes first: 0x8664 is stored as 0x64, 0x86.
  auto put16 = [&](size_t at, uint16_t v) { b[at] = static_cast<char>(v & 0xff), b[at + 1] = static_cast<char>(v >> 8); };
  // The DOS header holds the offset of the PE header at 0x3c. The field is four bytes wide, but
  // its upper half is already zero, so writing 16 bits is enough for 0x80.
  put16(0x3c, 0x80);
  std::memcpy(b.data() + 0x80, "PE\0\0", 4);
  // The machine field directly follows the four signature bytes: 0x80 + 4 = 0x84.
  put16(0x84, machine);
  put16(0x80 + 20, 240);  // the optional header's size
  // The optional header starts after the 4-byte signature and the 20-byte file header, at 0x98.
  // Its magic is 0x20b for the 64-bit layout and 0x10b for the 32-bit one.
  put16(0x80 + 24, magic);
  // The subsystem lies 68 bytes into the optional header, at 0xDC; 3 means console and 2 means
  // windowed.
  put16(0x80 + 24 + 68, subsystem);
  return b;
}

TEST(Install, ImageCheck) {
  testkit::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* arch;
    bool ok;
  };
  // The failing images each break one condition while the others hold, so no other check can hide
  // a missing one. The cut at 0x90 keeps the signature and the machine but ends before the
  // optional header's size at 0x94 and its magic at 0x98, which tests the handling of a short
  // file.
  const std::vector<Case> cases = {
      {"x64 console", peImage(0x8664, 0x20b, 3), "amd64", true},
      {"arm64 console", peImage(0xAA64, 0x20b, 3), "arm64", true},
      {"x64 image on arm64", peImage(0x8664, 0x20b, 3), "arm64", false},
      {"GUI image", peImage(0x8664, 0x20b, 2), "amd64", false},
      {"32-bit optional header", peImage(0x8664, 0x10b, 3), "amd64", false},
      {"not MZ", std::string(1024, 'x'), "amd64", false},
      {"cut short", peImage(0x8664, 0x20b, 3).substr(0, 0x90), "amd64", false},
  };
  for (const auto& c : cases) {
    const std::string exe = dir.Write(std::string(c.name) + ".exe", c.bytes);
    base::Error e = checkImage(exe, c.arch);
    EXPECT_EQ(!e, c.ok) << c.name;
    if (e) {
      EXPECT_EQ(e, ErrBootstrapIntegrity()) << c.name;
    }
  }
  // A file that cannot be opened gives the same integrity error as a bad image, so callers need no
  // separate case for it.
  EXPECT_EQ(checkImage(dir.File("absent.exe"), "amd64"), ErrBootstrapIntegrity());
}

TEST(Install, VersionOutputVerdicts) {
  const base::Context live = base::Context::Background();
  struct Case {
    const char* name;
    std::string output;
    const char* want;  // code, "" passes
  };
  // Blanks between name and version, trailing blanks, empty lines and a preceding warning line are
  // accepted. The version itself must match to the end of its line: "0.170.0-alpha.1" begins with
  // the wanted text and is still refused.
  const std::vector<Case> cases = {
      {"plain line", "codex-cli 0.170.0\n", ""},
      {"blanks and line breaks", "codex-cli \t 0.170.0 \r\n\n  \n", ""},
      {"after another line", "warning: x\ncodex-cli 0.170.0\n", ""},
      {"pre-release suffix", "codex-cli 0.170.0-alpha.1\n", "E_BOOTSTRAP_INTEGRITY"},
      {"other version", "codex-cli 0.169.0\n", "E_BOOTSTRAP_INTEGRITY"},
      {"text after the version", "codex-cli 0.170.0 (beta)\n", "E_BOOTSTRAP_INTEGRITY"},
      {"no blank", "codex-cli0.170.0\n", "E_BOOTSTRAP_INTEGRITY"},
      {"other program", "rg 14.1.0\n", "E_BOOTSTRAP_INTEGRITY"},
      {"empty", "", "E_BOOTSTRAP_INTEGRITY"},
  };
  for (const auto& c : cases) {
    // Both contexts are live and the run error is empty, so the output alone decides here. The
    // checks below keep a matching output and vary the other inputs instead.
    base::Error e = cliVersionValidationError(live, live, c.output, {}, "0.170.0");
    EXPECT_EQ(base::ErrorCode(e.Text()), c.want) << c.name;
  }
  // A failed run outranks output that matches, and it is reported as an install error, not as an
  // integrity error.
  EXPECT_EQ(cliVersionValidationError(live, live, "codex-cli 0.170.0", base::NewError("exit status 1"), "0.170.0"),
            ErrBootstrapInstall());
  // A query past its 8 s deadline, as a client that needs 9 s to answer.
  auto late = base::WithTimeout(live, 0s);
  // Waits until the zero timeout has really ended the context, so the check does not depend on
  // timing. The outer context is still live, which is what separates a slow client from a
  // cancelled run.
  late.ctx.Wait();
  EXPECT_EQ(cliVersionValidationError(live, late.ctx, "codex-cli 0.170.0", {}, "0.170.0"), ErrBootstrapInstall());
  // The run's own context ended: the cancellation wins.
  auto ended = base::WithCancel(live);
  ended.cancel();
  EXPECT_EQ(cliVersionValidationError(ended.ctx, ended.ctx, "codex-cli 0.170.0", {}, "0.170.0"),
            ErrBootstrapCanceled());
  // Counts the calls of the check: with an ended context it must not run at all, because the real
  // check would start a process. With a live context its own error comes back unchanged.
  int ran = 0;
  EXPECT_EQ(withCLIValidationContext(ended.ctx, [&] { return ++ran, base::Error(); }), ErrBootstrapCanceled());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(withCLIValidationContext(live, [] { return ErrBootstrapRecovery(); }), ErrBootstrapRecovery());
}

// ---------- the managed install on a loopback registry ----------

struct Registry {
  // Guards the fields that the request handler uses while the server answers.
  std::mutex mu;
  std::string tarball;
  int requests = 0;
  int status = 200;
  // Declared last on purpose: members are destroyed in reverse order, so the server goes away
  // before the mutex and the fields its handler uses.
  testkit::HttpServer server{[this](const ServerRequest&) {
    std::lock_guard<std::mutex> l(mu);
    // Counts failed answers too, so a test can tell a refusal before the download (0) from a
    // failed download (1).
    ++requests;
    return ServerResponse{status, {}, status == 200 ? tarball : "no"};
  }};
  std::string Origin() const { return server.URL(); }
};

// A complete install environment in a temporary folder. The member order matters: host is derived
// from dir, and root from host, so moving one of them up would read a member that is not yet
// initialised.
struct InstallFixture {
  testkit::TempDir dir;
  platform::Host host = goodHost(native::Join(dir.str(), "Local"));
  std::string root = native::Join(host.LocalAppData, "veltrasquimore");
  Registry reg;
  cliPackage pkg;
  bool diskOK = true;
  base::Error shortcutErr;
  std::vector<std::string> shortcuts;
  std::function<base::Error(const std::string&)> validateExe = [](const std::string&) { return base::Error(); };
  testing::KillAt* kill = nullptr;  // ticked by the gate
  // Numbers the private folders 4711, 4712 and so on. The count continues over a rerun on the same
  // fixture, so a new stage cannot reuse the folder of the killed run.
  int stages = 0;

  // Package record and tarball come from the same member list, so sizes and digest agree with what
  // is served. The tarball must be stored first, because the digest is taken from it; the server
  // already runs by then, which gives the package its origin.
  explicit InstallFixture(const std::string& exe = "MZ managed client", const std::string& version = "0.170.0") {
    auto members = testtar::realLayout(version, exe);
    reg.tarball = testtar::gzipOf(testtar::tarOf(members));
    pkg = testtar::packageFor(version, members, reg.Origin(), integrityOf(reg.tarball));
  }

  installOps Ops() {
    installOps ops;
    // The same loopback origin that the package address uses. A package pointing elsewhere is
    // refused as metadata before any request is sent.
    ops.registry = reg.Origin();
    ops.client = officialHTTPClient();
    // Keeps the real download client but removes its waiting time; a cancelled context still ends
    // the pause with its error.
    ops.client.pause = [](const base::Context& ctx, std::chrono::nanoseconds) { return ctx.Err(); };
    ops.mutationGate = [this](const platform::Host&) {
      if (kill) kill->Tick("gate");
      return base::Error();
    };
    ops.privateWork = [this](std::string_view prefix, const platform::Host&) -> base::Result<std::string> {
      const std::string p = native::Join(root, std::string(prefix) + std::to_string(4711 + stages++));
      std::filesystem::create_directories(FsPath(p));
      return p;
    };
    ops.enoughDisk = [this](std::string_view, uint64_t need) {
      // The spare amount is written out as a number rather than taken from kSwapSpare, so an
      // unintended change of the constant shows up here.
      EXPECT_EQ(need, static_cast<uint64_t>(pkg.unpackedSize) + 402653184u);
      return diskOK;
    };
    ops.validateCLI = [this](const base::Context&, const std::string& exe, std::string_view, std::string_view) {
      return validateExe(exe);
    };
    ops.createShortcut = [this](const base::Context&, const std::string& target, const std::string& working) {
      // Recorded before the configured error is returned, so failed attempts are counted as well.
      shortcuts.push_back(target + " | " + working);
      return shortcutErr;
    };
    return ops;
  }

  std::string Managed() const { return native::Join(native::Join(native::Join(root, "cli"), "bin"), "codex.exe"); }

  // The flow of the entry on this fixture, with a discovery that sees the
  // managed client once its swap is over.
  ensureOps EnsureOps(const installOps& ops) {
    ensureOps eops;
    eops.registry = reg.Origin();
    eops.mutationGate = ops.mutationGate;
    eops.latest = [this](const base::Context&, std::string_view) -> base::Result<cliPackage> { return pkg; };
    // Copies the operations, so the returned set does not refer to the caller's object; the
    // fixture itself must still outlive it.
    eops.install = [ops](const base::Context& ctx, const Progress& p, const platform::Host& h, const cliPackage& c) {
      return installManaged(ctx, p, h, c, ops);
    };
    eops.discovery = [this](const base::Context&, platform::Host& out) {
      out = host;
      out.StandaloneCLI = Discovered();
      out.StandaloneCLIPath = Managed();
      out.StandaloneCLIVersion = pkg.version;
      return base::Error();
    };
    return eops;
  }
  // An executable in place is not enough: as long as the journal exists, the swap is unfinished
  // and the client counts as absent. This is what sends a half-finished install back through the
  // install step.
  bool Discovered() const {
    return std::filesystem::exists(FsPath(Managed())) &&
           !std::filesystem::exists(FsPath(native::Join(root, "cli-update.json")));
  }

  // A file that cannot be opened yields an empty string, which then fails the comparison in the
  // calling test.
  std::string Read(const std::string& path) const {
    std::ifstream in(FsPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a missing root gives an empty list instead of an exception, as
    // needed for installs refused before they create anything.
    for (const auto& e : std::filesystem::directory_iterator(FsPath(root), ec)) {
      names.push_back(safeio::testfs::Utf8(e.path().filename()));
    }
    // Directory order is unspecified, so the names are sorted to be compared with fixed lists.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A single remaining "cli" entry proves that stage folder, tarball and journal are all gone. The
// shortcut gets the managed executable as target and the profile as working folder. No lookup line
// is expected, since the lookup belongs to ensure.
TEST(Install, ManagedInstallLandsAndCleansUp) {
  InstallFixture f;
  std::vector<std::string> lines;
  base::Error e = installManaged(base::Context::Background(), [&](std::string_view l) { lines.emplace_back(l); },
                                 f.host, f.pkg, f.Ops());
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(f.Entries(), (std::vector<std::string>{"cli"}));
  const std::string exe = native::Join(native::Join(native::Join(f.root, "cli"), "bin"), "codex.exe");
  std::ifstream in(FsPath(exe), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "MZ managed client");
  EXPECT_EQ(f.shortcuts, (std::vector<std::string>{exe + " | " + f.host.Profile}));
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kLineDownload), std::string(kLinePrepare),
                                             std::string(kLineInstalled)}));
}

TEST(Install, ManagedInstallFailures) {
  struct Case {
    const char* name;
    std::function<void(InstallFixture&)> setup;
    const char* code;
    int requests;
    std::vector<std::string> left;  // what the product folder holds afterwards
  };
  // An existing cli folder, even an empty one, or a journal without content stops the install
  // before any request and is left untouched. Lack of space is also found before the download. The
  // later failures need one request and must remove what they created.
  const std::vector<Case> cases = {
      {"an empty cli folder", [](InstallFixture& f) { std::filesystem::create_directories(FsPath(native::Join(f.root, "cli"))); },
       "E_BOOTSTRAP_RECOVERY", 0, {"cli"}},
      {"a stray journal", [](InstallFixture& f) { f.dir.Write("Local/veltrasquimore/cli-update.json", "{}"); },
       "E_BOOTSTRAP_RECOVERY", 0, {"cli-update.json"}},
      {"too little space", [](InstallFixture& f) { f.diskOK = false; }, "E_BOOTSTRAP_DISK", 0, {}},
      {"a tarball that is not there", [](InstallFixture& f) { f.reg.status = 404; }, "E_BOOTSTRAP_DOWNLOAD", 1, {}},
      {"a digest that differs", [](InstallFixture& f) { f.pkg.integrity = integrityOf("other"); },
       "E_BOOTSTRAP_INTEGRITY", 1, {}},
      {"a client that fails its proof",
       [](InstallFixture& f) { f.validateExe = [](const std::string&) { return ErrBootstrapIntegrity(); }; },
       "E_BOOTSTRAP_INTEGRITY", 1, {}},
      {"a package of another origin", [](InstallFixture& f) { f.pkg.tarballURL = "https://elsewhere/x.tgz"; },
       "E_BOOTSTRAP_METADATA", 0, {}},
  };
  for (const auto& c : cases) {
    InstallFixture f;
    c.setup(f);
    base::Error e = installManaged(base::Context::Background(), nullptr, f.host, f.pkg, f.Ops());
    EXPECT_EQ(base::ErrorCode(e.Text()), c.code) << c.name << ": " << e.Text();
    EXPECT_EQ(f.reg.requests, c.requests) << c.name;
    EXPECT_EQ(f.Entries(), c.left) << c.name;  // no stage folder, no tarball
  }
}

TEST(Install, AFailedRollbackKeepsTheStageItNames) {
  InstallFixture f;
  int checks = 0;
  // The first proof passes and the second fails, so the failure comes when the new tree is already
  // at cli and has to be taken back.
  f.validateExe = [&](const std::string&) { return ++checks == 2 ? ErrBootstrapIntegrity() : base::Error(); };
  // Makes that way back fail as well. The result must then be the recovery error instead of the
  // integrity error that started it, and the journal has to remain for a later run.
  base::ScopedFaultHook hook([](std::string_view p) {
    return p == "bootstrap.swap.rollback-candidate" ? base::NewError("injected") : base::Error();
  });
  base::Error e = installManaged(base::Context::Background(), nullptr, f.host, f.pkg, f.Ops());
  EXPECT_TRUE(base::Is(e, ErrBootstrapRecovery())) << e.Text();
  // The new tree stayed at cli; the journal names the stage, which is kept.
  EXPECT_EQ(f.Entries(), (std::vector<std::string>{"cli", "cli-update.json"}));
}

// A package whose document stated no unpacked size asks for the largest one
// allowed, 768 MiB, plus the swap's 384 MiB.
TEST(Install, AnUnstatedSizeAsksSpaceForTheLargest) {
  InstallFixture f;
  f.pkg.unpackedSize = kMaxUnpackedSize;
  f.pkg.unpackedSizeStated = false;
  installOps ops = f.Ops();
  std::vector<uint64_t> asked;
  // Replaces the fixture's disk check to collect the requests. The exact list also proves that
  // space is asked for once: 805306368 + 402653184 = 1207959552 bytes, or 1152 MiB.
  ops.enoughDisk = [&](std::string_view, uint64_t need) {
    asked.push_back(need);
    return true;
  };
  base::Error e = installManaged(base::Context::Background(), nullptr, f.host, f.pkg, ops);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(asked, (std::vector<uint64_t>{805306368u + 402653184u}));
  EXPECT_EQ(f.Entries(), (std::vector<std::string>{"cli"}));
}

// By the time the shortcut is made, the client is installed, so its failure must not turn the
// install into an error; the user learns of it from the last progress line.
TEST(Install, AFailedShortcutIsAWarning) {
  InstallFixture f;
  f.shortcutErr = base::NewError("exit status 3");
  std::vector<std::string> lines;
  base::Error e = installManaged(base::Context::Background(), [&](std::string_view l) { lines.emplace_back(l); },
                                 f.host, f.pkg, f.Ops());
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(lines.back(), kLineNoShortcut);
}

// ---------- the way back from a kill ----------

// A kill at every moment of a managed install (each fault point, gate call
// and progress line), then a rerun as the setup program makes it: the managed
// client is found, or the install step runs again and ends as an install does.
TEST(Install, AKillAtEveryMomentEndsInstalled) {
  int moments = 0;
  {
    InstallFixture f;
    // A counting run: position 0 lies before the first moment, as positions start at 1. Fault
    // points reach the recorder without help from the test, while gate calls and progress lines
    // have to be ticked explicitly.
    testing::KillAt dry(f.root, 0);
    f.kill = &dry;
    ASSERT_FALSE(installManaged(base::Context::Background(), [&](std::string_view l) { dry.Tick(std::string(l)); },
                                f.host, f.pkg, f.Ops()));
    moments = static_cast<int>(dry.Moments().size());
    const auto& m = dry.Moments();
    // These two checks and the minimum below keep the loop meaningful: if the swap or the journal
    // write no longer reported its moments, the loop would cover less and still pass.
    EXPECT_NE(std::find(m.begin(), m.end(), "bootstrap.swap.move-candidate"), m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), "safeio.write.before-swap"), m.end());
  }
  ASSERT_GT(moments, 10);
  for (int at = 1; at <= moments; ++at) {
    InstallFixture f;
    std::string moment;
    {
      testing::KillAt kill(f.root, at);
      f.kill = &kill;
      // The run is not cut off; it goes to its end and must succeed. Restore then puts the folder
      // back to the state of the chosen moment, which stands for the kill.
      ASSERT_FALSE(installManaged(base::Context::Background(),
                                  [&](std::string_view l) { kill.Tick(std::string(l)); }, f.host, f.pkg, f.Ops()));
      // The gate reads this pointer on each call, and the recorder dies with this block, so it
      // must be cleared before the rerun below.
      f.kill = nullptr;
      moment = kill.Moments()[at - 1];
      kill.Restore();
    }
    SCOPED_TRACE(::testing::Message() << at << " " << moment);
    // At late moments the swap is already over and the client is found, so no rerun is due. For
    // the others the flow must succeed on whatever was left behind.
    if (!f.Discovered()) {
      ensureResult r = ensure(base::Context::Background(), "cli", nullptr, f.host, f.EnsureOps(f.Ops()));
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.host.StandaloneCLIPath, f.Managed());
    }
    EXPECT_TRUE(f.Discovered());
    EXPECT_EQ(f.Entries(), (std::vector<std::string>{"cli"})) << "nothing of the killed run is left";
    EXPECT_EQ(f.Read(f.Managed()), "MZ managed client");
  }
}

#ifdef _WIN32
// The real proof on the fake client (a console x64 image that answers
// "codex-cli 0.0.1"), then the whole install with it as codex.exe.
TEST(Install, EndToEndWithTheFakeClient) {
  testkit::TempDir bin;
  const std::string fake = testkit::InstallFakeCodex(bin.str(), "{}");
  EXPECT_FALSE(validateCLI(base::Context::Background(), fake, "amd64", "0.0.1"));
  // A wrong version and a wrong architecture both give the integrity error, the latter although
  // the version matches.
  EXPECT_EQ(validateCLI(base::Context::Background(), fake, "amd64", "0.0.2"), ErrBootstrapIntegrity());
  EXPECT_EQ(validateCLI(base::Context::Background(), fake, "arm64", "0.0.1"), ErrBootstrapIntegrity());
  // A client that needs 9 s to answer passes the query's 8 s.
  testkit::TempDir slowBin;
  // The delay of 9000 ms exceeds the 8 s limit, so the client's correct answer comes too late and
  // the result is an install error. This check really waits for the limit to pass.
  const std::string slow = testkit::InstallFakeCodex(slowBin.str(), R"({"sleep_ms":9000})");
  EXPECT_EQ(validateCLI(base::Context::Background(), slow, "amd64", "0.0.1"), ErrBootstrapInstall());

  std::ifstream in(FsPath(testkit::FakeCodexPath()), std::ios::binary);
  const std::string exe((std::istreambuf_iterator<char>(in)), {});
  // The fixture's version has to be the one the fake client reports, because the real proof
  // compares the two.
  InstallFixture f(exe, "0.0.1");
  installOps ops = f.Ops();
  ops.validateCLI = validateCLI;
  ensureOps eops;
  eops.registry = f.reg.Origin();
  eops.mutationGate = ops.mutationGate;
  eops.latest = [&](const base::Context&, std::string_view) -> base::Result<cliPackage> { return f.pkg; };
  eops.install = [&](const base::Context& ctx, const Progress& p, const platform::Host& h, const cliPackage& pkg) {
    return installManaged(ctx, p, h, pkg, ops);
  };
  const std::string managed = native::Join(native::Join(native::Join(f.root, "cli"), "bin"), "codex.exe");
  eops.discovery = [&](const base::Context&, platform::Host& out) {
    out = f.host;
    out.StandaloneCLI = std::filesystem::exists(FsPath(managed));
    out.StandaloneCLIPath = managed;
    out.StandaloneCLIVersion = "0.0.1";
    return base::Error();
  };
  ensureResult r = ensure(base::Context::Background(), "cli", nullptr, f.host, eops);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.host.StandaloneCLIPath, managed);
  EXPECT_EQ(f.Entries(), (std::vector<std::string>{"cli"}));
}

// Killed at the candidate's move with the real proof of the fake client: the
// rerun of the install step ends as a normal install does, and the managed
// folder holds only the installed tree.
TEST(Install, AKillAtTheCandidateMoveThenARerunInstalls) {
  std::ifstream in(FsPath(testkit::FakeCodexPath()), std::ios::binary);
  const std::string exe((std::istreambuf_iterator<char>(in)), {});
  InstallFixture f(exe, "0.0.1");
  installOps ops = f.Ops();
  ops.validateCLI = validateCLI;
  {
    // The point's passage, counted among the moments before it.
    int at = 0;
    {
      // Finds the position on a separate fixture, so the main one stays unused until its own run.
      // Both runs pass no progress callback, as progress lines would shift the count, and the
      // substitute proof in the probe is fine as long as the real one adds no moment before the
      // move.
      InstallFixture probe(exe, "0.0.1");
      testing::KillAt dry(probe.root, 0);
      probe.kill = &dry;
      ASSERT_FALSE(installManaged(base::Context::Background(), nullptr, probe.host, probe.pkg, probe.Ops()));
      const auto& m = dry.Moments();
      // Turns the index into a position counted from 1. If the point is missing, find returns the
      // end and the result is one more than the size, which the next line catches.
      at = static_cast<int>(std::find(m.begin(), m.end(), "bootstrap.swap.move-candidate") - m.begin()) + 1;
      ASSERT_LE(at, static_cast<int>(m.size()));
    }
    testing::KillAt kill(f.root, at);
    f.kill = &kill;
    ASSERT_FALSE(installManaged(base::Context::Background(), nullptr, f.host, f.pkg, ops));
    f.kill = nullptr;
    kill.Restore();
  }
  const std::vector<std::string> killed = f.Entries();
  // At this moment the stage is complete and the journal written, but no cli folder exists yet, so
  // discovery must not see a client.
  ASSERT_EQ(killed.size(), 2u);
  EXPECT_EQ(killed[0], ".cli-stage-4711");
  EXPECT_EQ(killed[1], "cli-update.json");
  EXPECT_FALSE(f.Discovered());

  std::vector<std::string> lines;
  ensureResult r = ensure(base::Context::Background(), "cli", [&](std::string_view l) { lines.emplace_back(l); },
                          f.host, f.EnsureOps(ops));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.host.StandaloneCLIPath, f.Managed());
  // Neither the download nor the prepare line appears, so the rerun finishes the install from the
  // stage that the killed run left.
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kLineLookup), std::string(kLineInstalled)}));
  EXPECT_EQ(f.Entries(), (std::vector<std::string>{"cli"}));
  EXPECT_EQ(f.Read(f.Managed()), exe);
  // Restore resets the folder but not this list in memory, so the entry made when the first run
  // went on to its end is still there.
  EXPECT_EQ(f.shortcuts.size(), 2u) << "the killed run's, then the rerun's";
}
#endif

}  // namespace
}  // namespace vq::bootstrap
