// Repair mode: the provider match, the start-up reuse of the installed key,
// its re-check before the write, and the editions at the program entry.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "buildsettings.hpp"
#include "cmd/setup/entry.hpp"
#include "cmd/setup/fakes_test.hpp"
#include "cmd/setup/repair.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/json.hpp"
#include "internal/fault/fault.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::setup {
namespace {

// The last character is 'f', and the match test relies on that: it overwrites this one byte with
// 'e' to get a key that differs.
const std::string kKey = "vqk-live-00112233445566778899aabbccddeeff";
const std::string kURL = "https://gw.test/v1";

// Builds the config.toml that the match is tried on. `provider` changes just the selected name in
// model_provider; the table below keeps its name, so a row with "openai" still holds the right URL
// and key and must fail because of the selection alone.
std::string configWith(std::string_view key, std::string_view url = "https://gw.test/v1",
                       std::string_view provider = "veltrasquimore") {
  return "model = \"gpt-6-kestrel\"\nmodel_provider = \"" + std::string(provider) +
         "\"\n\n[model_providers.veltrasquimore]\nname = \"veltrasquimore\"\nbase_url = \"" + std::string(url) +
         "\"\nhttp_headers = { \"X-Proxy-Key\" = \"" + std::string(key) + "\" }\n";
}

// Each row changes one thing against the plain config, so a failing row points at the single
// condition that broke. The URL passed in is the same kURL without a trailing slash in each row;
// the variations sit in the file's text.
TEST(Repair, ProviderMatches) {
  std::string oneOff = kKey;
  // Same length and same prefix as kKey, different last byte: a comparison that stopped early or
  // looked at the length alone would accept it.
  oneOff.back() = 'e';
  struct Row {
    const char* name;
    std::string config;
    std::string key;
    bool want;
  };
  // The slash rows fix the tolerance at exactly one: "/v1/" matches "/v1", "/v1//" does not. In
  // the "sk-user" and "00 11" rows the file and the argument carry the same text, so equality is
  // not enough and the shape of the key has to decide.
  const std::vector<Row> rows = {
      {"plain", configWith(kKey), kKey, true},
      {"byte-order mark", "\xEF\xBB\xBF" + configWith(kKey), kKey, true},
      {"one trailing slash", configWith(kKey, "https://gw.test/v1/"), kKey, true},
      {"two trailing slashes", configWith(kKey, "https://gw.test/v1//"), kKey, false},
      {"header one character off", configWith(oneOff), kKey, false},
      {"another base URL", configWith(kKey, "https://other.test/v1"), kKey, false},
      {"another provider selected", configWith(kKey, kURL, "openai"), kKey, false},
      {"not a customer key", configWith("sk-user-0123456789"), "sk-user-0123456789", false},
      {"key with a space", configWith("vqk-live-00 11"), "vqk-live-00 11", false},
      {"not TOML", "model_provider = \n", kKey, false},
      {"no header table", "model_provider = \"veltrasquimore\"\n[model_providers.veltrasquimore]\nbase_url = \"" +
                              kURL + "\"\n",
       kKey, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RepairProviderMatches(row.config, row.key, kURL), row.want);
  }
}

// An active installation of the profile's home whose record and config.toml agree.
struct Installed {
  std::map<std::string, std::string> env;
  engine::Installation record;
  // Makes installationInfo fail, which is a different case from a record that reads well but is
  // not active.
  bool recordUnreadable = false;
  // An empty optional stands for a file that does not exist; an empty string would be a file that
  // exists without content.
  std::optional<std::string> config = configWith(kKey);
  // Default-constructed errors mean success. A test sets one of them to make the bounded read or
  // the path check fail.
  base::Error readError, pathError;
  // The paths handed to checkPath and readLimit, in call order. They are noted before the fake
  // returns, so refused calls are listed too.
  std::vector<std::string> checked, read;

  // The starting point is full agreement: an active record whose key and base URL equal those in
  // the default config. Tests then break one part of it.
  Installed() {
    record.active = true;
    record.environment_managed["OPENAI_API_KEY"] = {true, kKey, 1};
    record.environment_managed["OPENAI_BASE_URL"] = {true, kURL, 1};
  }

  // The lambdas capture `this`, so the Installed object must outlive the returned table. They read
  // the fields when called, which means a change made after this call still takes effect.
  Neighbours neighbours() {
    Neighbours n;
    // Windows rules are named explicitly, so the backslash paths expected below do not depend on
    // the system that runs the tests.
    n.paths = WindowsPathRules();
    n.actualProfile = []() -> base::Result<std::string> { return std::string("C:\\Users\\ana"); };
    n.getenv = [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    n.checkPath = [this](std::string_view p) {
      checked.emplace_back(p);
      return pathError;
    };
    n.installationInfo = [this](std::string_view) -> base::Result<engine::Installation> {
      if (recordUnreadable) return base::Fail("E_VAULT: registro ilegível");
      return record;
    };
    n.readLimit = [this](std::string_view p, int64_t) -> base::Result<safeio::Snapshot> {
      read.emplace_back(p);
      if (readError) return base::Fail(readError);
      // A missing config.toml is a successful read with the exists flag false and empty content,
      // not an error. PrepareRepair has to tell this apart from readError.
      return safeio::Snapshot{config.has_value(), config.value_or("")};
    };
    return n;
  }

  base::Result<Options> prepare(Options o = {}) { return PrepareRepair(o, neighbours(), kURL); }
};

// A state that does not match is no failure: each row expects a successful result, and the rows
// without reuse must come back with no key and no flag set.
TEST(Repair, PrepareReusesOnlyAMatchingActiveInstallation) {
  struct Row {
    const char* name;
    std::function<void(Installed&)> arrange;
    bool reused;
  };
  const std::vector<Row> rows = {
      {"active and matching", [](Installed&) {}, true},
      {"CODEX_HOME names the default in other case", [](Installed& i) { i.env["CODEX_HOME"] = " c:\\users\\ANA\\.Codex\\ "; },
       true},
      {"CODEX_HOME elsewhere", [](Installed& i) { i.env["CODEX_HOME"] = "D:\\codex"; }, false},
      {"another recorded base URL",
       [](Installed& i) { i.record.environment_managed["OPENAI_BASE_URL"].value = "https://gw.test/v1/"; }, false},
      {"recorded key absent", [](Installed& i) { i.record.environment_managed.erase("OPENAI_API_KEY"); }, false},
      {"removal pending", [](Installed& i) { i.record.pending_removal = true; }, false},
      {"not active", [](Installed& i) { i.record.active = false; }, false},
      {"record unreadable", [](Installed& i) { i.recordUnreadable = true; }, false},
      {"no config.toml", [](Installed& i) { i.config.reset(); }, false},
      {"config.toml carries another key", [](Installed& i) { i.config = configWith("vqk-live-ffff0000ffff0000"); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Installed i;
    row.arrange(i);
    auto got = i.prepare();
    // Stops the test before `got` is dereferenced, and shows the error text if a row wrongly
    // turned into a failure.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->reusedKey, row.reused);
    EXPECT_EQ(got->startupKey, row.reused ? kKey : "");
  }
}

TEST(Repair, PrepareChecksThePathsAndReportsReadErrors) {
  Installed i;
  ASSERT_TRUE(i.prepare());
  // The comparison covers order as well as content: the Codex home is checked first, then the
  // record file inside it.
  EXPECT_EQ(i.checked, (std::vector<std::string>{"C:\\Users\\ana\\.codex",
                                                  "C:\\Users\\ana\\.codex\\.veltrasquimore\\installation.dpapi"}));
  EXPECT_EQ(i.read, std::vector<std::string>{"C:\\Users\\ana\\.codex\\config.toml"});
  EXPECT_EQ(fault::Scrub(std::string("chave ") + kKey, 2048).find(kKey), std::string::npos)
      << "the reused key is registered as a secret";

  // A refused path ends the preparation with the check's own text. It must not be turned into
  // "nothing to reuse", as a missing config.toml is.
  Installed refused;
  refused.pathError = base::NewError("E_PATH: link no caminho");
  auto err = refused.prepare();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "E_PATH: link no caminho");

  // A config.toml that exists but cannot be read is an error, while an absent one merely means no
  // reuse.
  Installed unreadable;
  unreadable.readError = base::NewError("E_READ: arquivo grande demais");
  ASSERT_FALSE(unreadable.prepare());

  // A sandbox run looks at the sandbox's own home.
  Installed sandboxed;
  Options o;
  o.sandbox = "C:\\lab";
  auto got = sandboxed.prepare(o);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->reusedKey);
  EXPECT_EQ(sandboxed.read, std::vector<std::string>{"C:\\lab\\profile\\.codex\\config.toml"});
}

TEST(Repair, RecheckOnlyWhileTheReusedKeyIsTheRunsKey) {
  Options reused;
  reused.reusedKey = true;
  reused.startupKey = kKey;
  config::Settings s;
  s.APIKey = kKey;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the check
  // passed.
  EXPECT_FALSE(RecheckRepairKey(configWith(kKey), reused, s, kURL));
  EXPECT_EQ(RecheckRepairKey(configWith(kKey, "https://other.test/v1"), reused, s, kURL).Text(),
            text::kErrRepairChanged);
  // A key pasted after a rejection replaced the reused one: nothing to check.
  s.APIKey = "vqk-live-aaaabbbbccccdddd";
  EXPECT_FALSE(RecheckRepairKey(configWith(kKey, "https://other.test/v1"), reused, s, kURL));
  // Default options have no reused key, so even an empty config passes: the file is not judged in
  // runs that never took a key from it.
  EXPECT_FALSE(RecheckRepairKey("", Options{}, s, kURL));
}

// The entry: which runs ask for the installed key.
TEST(Repair, EntryPreparesTheKeyOnlyInRepairRuns) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool repairEdition;
    bool prepared;
    std::string edition;
  };
  // The last three rows stay in the repair edition but must not ask for the installed key.
  // Uninstall goes further and is reported as "installer" although the build is a repair build.
  const std::vector<Row> rows = {
      {"repair edition", {"--json"}, true, true, "repair"},
      {"installer edition", {"--json"}, false, false, "installer"},
      {"repair with uninstall", {"--json", "--uninstall"}, true, false, "installer"},
      {"repair with key-stdin", {"--json", "--key-stdin"}, true, false, "repair"},
      {"repair with manual", {"--json", "--manual"}, true, false, "repair"},
      {"repair with diagnose", {"--json", "--diagnose"}, true, false, "repair"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RecordingTerminal term;
    testkit::TempDir dir;
    BuildSettings build = CurrentBuild();
    build.repairEdition = row.repairEdition ? "1" : "";
    ReportEnv reports = SystemReportEnv();
    const std::string local = dir.str();
    // Keeps the report folder inside the temporary directory instead of the real LocalAppData.
    reports.localAppData = [local]() -> base::Result<std::string> { return local; };
    reports.newRecorder = [](std::string root, bool) {
      // Passes false whatever the caller asked for, so these runs start a real recorder that is
      // not enabled for delivery.
      return diagnostics::Recorder::NewWithClient(std::move(root), false, {});
    };
    Services s{term, build, WindowsPathRules(), reports};
    s.handoff = testing::stayInPlace;  // Wine reads every process as elevated
    s.keys.stdinIsConsole = false;
    s.keys.readLine = [](size_t) -> base::Result<std::string> { return std::string("vqk-live-0011223344556677\n"); };
    s.stdoutIsConsole = false;
    int prepared = 0;
    // Counts the calls and returns recognisable options. The count shows whether Main asked; the
    // flag seen later by `run` shows that the returned options, not the parsed ones, were passed
    // on.
    s.prepareRepair = [&](const Options& o) -> base::Result<Options> {
      ++prepared;
      Options out = o;
      out.startupKey = kKey;
      out.reusedKey = true;
      return out;
    };
    Options seen;
    s.run = [&](const base::Context&, const Options& o, Terminal&, const KeyInput&) {
      seen = o;
      return RunOutcome{BaseResult(o), ""};
    };
    std::vector<std::string> args = row.args;
    // Main expects the program name as its first argument; the rows list just the switches.
    args.insert(args.begin(), "veltrasquimore.exe");
    (void)Main(args, s);
    EXPECT_EQ(prepared, row.prepared ? 1 : 0);
    EXPECT_EQ(seen.reusedKey, row.prepared);
    // The JSON output ends in one extra character, the line end, which is cut off before parsing.
    auto doc = base::ParseJson(std::string_view(term.out).substr(0, term.out.size() - 1));
    ASSERT_TRUE(doc) << term.out;
    EXPECT_EQ(doc->Find("edition")->string, row.edition);
  }
}

// In a repair run a failed preparation ends the program: the workflow is not started, the exit
// code is 20 and the error reaches the output. Carrying on without the key would hide that the
// installed state is unreadable.
TEST(Repair, EntryFailsWhenTheInstalledStateCannotBeRead) {
  testing::RecordingTerminal term;
  testkit::TempDir dir;
  BuildSettings build = CurrentBuild();
  build.repairEdition = "1";
  ReportEnv reports = SystemReportEnv();
  const std::string local = dir.str();
  reports.localAppData = [local]() -> base::Result<std::string> { return local; };
  reports.newRecorder = [](std::string root, bool) {
    return diagnostics::Recorder::NewWithClient(std::move(root), false, {});
  };
  Services s{term, build, WindowsPathRules(), reports};
  s.handoff = testing::stayInPlace;
  s.keys.stdinIsConsole = false;
  s.stdoutIsConsole = false;
  s.prepareRepair = [](const Options&) -> base::Result<Options> { return base::Fail("E_READ: config.toml"); };
  bool ran = false;
  s.run = [&](const base::Context&, const Options& o, Terminal&, const KeyInput&) {
    ran = true;
    return RunOutcome{BaseResult(o), ""};
  };
  EXPECT_EQ(Main({"veltrasquimore.exe", "--json"}, s), 20);
  EXPECT_FALSE(ran);
  EXPECT_NE(term.out.find("E_READ: config.toml"), std::string::npos) << term.out;
}

}  // namespace
}  // namespace vq::setup
