/*
 * Drives the schema check from outside: a fixture lays out a user home in a temporary folder, a
 * scripted fake client is installed as the executable, and the outcome, the client's log and the
 * files left on disk are compared with a table row. The two string helpers, for project markers
 * and for the feature listing, are tested on plain text with no client. Rows that run a client get
 * their own fixture and fake client, so what one script changes cannot reach the next row. For the
 * static checks the log is read the other way round: it has to stay empty.
 */
#include "internal/probe/verify_schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/config/config.hpp"
#include "internal/fault/fault.hpp"
#include "internal/testkit/fakecodex.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::probe {
namespace {

// Binary mode keeps line ends as they are on disk, so comparisons are byte for byte; a file that
// cannot be opened reads as an empty string.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, so a test may write into a home that does not exist yet.
void WriteAll(const std::filesystem::path& p, std::string_view s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

TEST(CheckSchemaProjectBoundary, Table) {
  struct Case {
    // `want` is the whole error text, not a prefix: the custom-marker refusal carries its message,
    // while a value of the wrong type or an unclosed list gives the bare code.
    std::string config, want;
  };
  const std::vector<Case> cases = {
      {"model = 'x'\n", ""},
      {"project_root_markers = []\n", ""},
      {"project_root_markers = ['.hg', '.git']\n", ""},
      {"project_root_markers = ['.hg']\n", std::string(kErrConfigSchemaCustomMarkers)},
      {"project_root_markers = '.git'\n", "E_CONFIG_SCHEMA_PROJECT_BOUNDARY"},
      {"project_root_markers = [\n", "E_CONFIG_SCHEMA_PROJECT_BOUNDARY"},
  };
  for (const auto& c : cases) {
    base::Error err = checkSchemaProjectBoundary(c.config);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.config;
  }
}

TEST(ValidFeatureListing, Table) {
  struct Case {
    std::string output;
    bool want;
  };
  // The accepted rows fix what is loose: tabs or several spaces between columns, the two-word
  // stage "under development", CRLF line ends and a missing last newline. The refused rows fix
  // what is strict: an empty listing, a blank line in the middle, an upper-case name, an unknown
  // stage, a repeated name, a non-ASCII byte and a 70000-character name.
  const std::vector<Case> cases = {
      {"apps stable true\n", true},
      {"apps  under development  false\nshell_tool\tstable\ttrue", true},
      {"v1.x_2 experimental false\r\nold removed false\ndep deprecated true\n", true},
      {"", false},
      {"\n", false},
      {"apps stable true\n\nshell stable true\n", false},
      {"Apps stable true\n", false},
      {"apps beta true\n", false},
      {"apps stable yes\n", false},
      {"apps stable true\napps stable false\n", false},
      {"apps true\n", false},
      {"apps under development extra true\n", false},
      {"apps development under true\n", false},
      {"app\xff stable true\n", false},
      {std::string(70000, 'a') + " stable true\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validFeatureListing(c.output), c.want) << c.output.substr(0, 80);
}

// A user home with config.toml, auth.json and, in local mode, the catalog, beside a probe root.
// `dir` has to stay the first member: `home` and `root` are initialised from it, and members are
// built in declaration order.
struct SchemaFixture {
  testkit::TempDir dir;
  std::string home = dir.File("home");
  std::string root = dir.File("probes");
  config::Settings settings;
  std::string config, catalog;

  // Sets either CatalogURL or CatalogPath, never both; that choice decides whether a catalog file
  // exists in the home and which scope text and arguments the test expects.
  explicit SchemaFixture(bool url_mode) {
    settings.Provider = "veltrasquimore";
    settings.BaseURL = "https://gw.example.test/v1";
    settings.APIKey = "vq-test-key-0123456789";
    settings.Model = "gpt-6.2-kestrel";
    if (url_mode) {
      settings.CatalogURL = "https://gw.example.test/v1/catalog";
    } else {
      settings.CatalogPath = base::path::native::Join(home, "catalogo-veltrasquimore.json");
      catalog = catalog::Bytes();
      WriteAll(dir.path() / "home" / "catalogo-veltrasquimore.json", catalog);
    }
    // config.toml is the output of Rewrite for these same settings, so the static checks see a
    // file that agrees with `settings`; the input line adds a user's own key to it.
    auto rewritten = config::Rewrite("cli_auth_credentials_store = \"file\"\n", settings);
    EXPECT_TRUE(rewritten.has_value()) << rewritten.error().Text();
    config = rewritten.value_or("");
    WriteAll(dir.path() / "home" / "config.toml", config);
    WriteAll(dir.path() / "home" / "auth.json", R"({"auth_mode":"chatgpt"})");
  }

  // With the error code overload a probe root that was never created gives an empty iteration
  // instead of an exception, which counts as nothing left.
  bool ScratchLeft() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "probes", ec)) {
      if (e.path().filename().string().starts_with("schema-")) return true;
    }
    return false;
  }
};

TEST(VerifyConfigSchema, WithTheFakeClient) {
  struct Row {
    std::string name;
    bool url_mode;
    std::string script;
    std::vector<std::string> codes;  // in order; empty for success
    // False just for the rows whose script appends to the user's own config.toml; edits inside the
    // shadow home leave it true.
    bool config_unchanged = true;
  };
  const std::vector<Row> rows = {
      {"local catalog", false, "{}", {}},
      {"catalog by URL", true, "{}", {}},
      {"rejected", false, R"({"exit_code":1,"stderr":"error: unknown field `modle`\n"})", {"E_CONFIG_SCHEMA_REJECTED"}},
      {"bad listing", false, R"({"features_stdout":"apps beta true\n"})", {"E_CONFIG_SCHEMA_OUTPUT"}},
      {"empty listing", true, R"({"features_stdout":""})", {"E_CONFIG_SCHEMA_OUTPUT"}},
      {"output over the cap", false, R"({"big_output":true})", {"E_CONFIG_SCHEMA_OUTPUT_LIMIT"}},
      {"auth written in the shadow home", false, R"({"write_auth":true})", {"E_CONFIG_SCHEMA_SHADOW_AUTH"}},
      {"sessions in the shadow home", true, R"({"make_sessions":true})", {"E_CONFIG_SCHEMA_SESSION_CREATED"}},
      {"shadow copy edited", false, R"({"edit_shadow_config":true})", {"E_CONFIG_SCHEMA_SHADOW_CHANGED"}},
      {"user config edited meanwhile", false, R"({"append_file":"@CONFIG@"})", {"E_CONFIG_CHANGED_DURING_CHECK"}, false},
      {"crashed on the configuration", false, R"({"crash":true})", {"E_CONFIG_SCHEMA_REJECTED"}},
      {"rejected and edited", true, R"({"exit_code":1,"append_file":"@CONFIG@"})",
       {"E_CONFIG_SCHEMA_REJECTED", "E_CONFIG_CHANGED_DURING_CHECK"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SchemaFixture fx(row.url_mode);
    std::string script = row.script;
    if (auto at = script.find("@CONFIG@"); at != std::string::npos) {
      std::string quoted = base::JsonQuote(base::path::native::Join(fx.home, "config.toml"));
      // The placeholder has 8 characters and sits between two quotes, so 10 characters from one
      // before it cover the whole JSON string. JsonQuote brings its own quotes and escapes the
      // backslashes of a Windows path, which would otherwise spoil the script.
      script.replace(at - 1, 10, quoted);
    }
    const std::string bin = fx.dir.File("bin");
    std::string exe = testkit::InstallFakeCodex(bin, script);
    auto [r, err] = VerifyConfigSchema(base::Context::Background(), exe, fx.home, fx.root, fx.settings);

    std::string text = err ? err.Text() : "";
    size_t from = 0;
    for (const auto& code : row.codes) {
      size_t at = text.find(code, from);
      EXPECT_NE(at, std::string::npos) << code << " in " << text;
      // The search goes on behind the last hit, so the codes must appear in the order of the row:
      // for "rejected and edited" the refusal comes first and the changed config after it.
      from = at == std::string::npos ? from : at + code.size();
    }
    if (row.codes.empty()) {
      EXPECT_FALSE(err) << text;
    }
    // The result is checked in failing rows too, because it is filled beside an error: a refused
    // configuration still reports its scope, its hash and that the user's files did not change.
    EXPECT_EQ(r.Verified, row.codes.empty());
    EXPECT_EQ(r.ConfigUnchanged, row.config_unchanged);
    EXPECT_TRUE(r.AuthUnchanged);
    EXPECT_TRUE(r.CatalogUnchanged);
    EXPECT_EQ(r.Scope, row.url_mode ? kSchemaScopeURL : kSchemaScopeLocal);
    EXPECT_EQ(r.CatalogSHA256.empty(), row.url_mode);
    EXPECT_EQ(r.ConfigSHA256.size(), 64u);
    EXPECT_FALSE(fx.ScratchLeft());
    EXPECT_EQ(ReadAll(fx.dir.path() / "home" / "auth.json"), R"({"auth_mode":"chatgpt"})");
    // The settings carry a key, and no error text may repeat it, whatever the client did.
    EXPECT_EQ(text.find(fx.settings.APIKey), std::string::npos);

    // The child got the catalog override only in local-catalog mode, with forward slashes.
    std::vector<std::string> args;
    for (const auto& line : testkit::FakeCodexLog(bin)) {
      auto v = base::ParseJson(line);
      if (!v || !v->Find("argv")) continue;
      // Index 0 is skipped as the program itself. The arguments of all logged runs land in one
      // list, so the exact sizes checked below also prove a single run: a second "features list"
      // would make 4 in URL mode instead of 2.
      for (size_t i = 1; i < v->Find("argv")->items.size(); ++i) args.push_back(v->Find("argv")->items[i].string);
    }
    // Must be an ASSERT: with fewer than two arguments `size() - 2` would wrap round and index far
    // outside the vector.
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "features");
    EXPECT_EQ(args.back(), "list");
    if (row.url_mode) {
      EXPECT_EQ(args.size(), 2u);
    } else {
      ASSERT_EQ(args.size(), 4u);
      EXPECT_EQ(args[0], "-c");
      EXPECT_TRUE(args[1].starts_with("model_catalog_json=\"")) << args[1];
      EXPECT_TRUE(args[1].ends_with("/catalogo-veltrasquimore.json\"")) << args[1];
      EXPECT_EQ(args[1].find('\\'), std::string::npos) << args[1];
    }
  }
}

// How the child ended decides between a client that refused the file (it
// ran and failed, crashes included) and one that never ran.
TEST(VerifyConfigSchema, ChildEndedByItself) {
  // A null `error` leaves the run's error empty, as a successful run has it.
  auto ended = [](bool started, int exit_code, const char* error) {
    base::ProcessResult r;
    r.started = started;
    r.exit_code = exit_code;
    if (error) r.error = base::NewError(error);
    return childEndedByItself(r);
  };
  EXPECT_TRUE(ended(true, 0, nullptr)) << "success";
  EXPECT_TRUE(ended(true, 1, "exit status 1")) << "refused";
  // As a 32-bit int 0xC0000005 is -1073741819, while the text shows the unsigned 3221225477; a
  // negative exit code therefore does not mean that no status was collected.
  EXPECT_TRUE(ended(true, static_cast<int>(0xC0000005u), "exit status 3221225477")) << "Windows crash";
  EXPECT_TRUE(ended(true, static_cast<int>(0xC0000409u), "exit status 3221226505")) << "Windows fail-fast";
  // This row, the POSIX crash and the missing status all have `started` true and exit code -1;
  // only the wording of the error tells them apart.
  EXPECT_TRUE(ended(true, -1, "exit status 4294967295")) << "Windows exit code 0xFFFFFFFF";
  EXPECT_TRUE(ended(true, -1, "signal: segmentation fault")) << "POSIX crash";
  EXPECT_FALSE(ended(false, -1, "start codex.exe: file not found")) << "never started";
  EXPECT_FALSE(ended(true, -1, "wait: child status unavailable")) << "no status";
  EXPECT_FALSE(ended(true, 0, "read: pipe failed")) << "ran, but the run failed otherwise";
}

// A client that crashes on the configuration refused it: the failure record
// carries how it ended.
TEST(VerifyConfigSchema, ACrashIsARejectionWithItsStatus) {
  SchemaFixture fx(true);
  const std::string exe = testkit::InstallFakeCodex(fx.dir.File("bin"), R"({"crash":true})");
  auto [r, err] = VerifyConfigSchema(base::Context::Background(), exe, fx.home, fx.root, fx.settings);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with(kErrConfigSchemaRejected)) << err.Text();
  EXPECT_FALSE(r.Verified);
  const fault::Detail d = fault::Describe("verification.config-schema", err);
  ASSERT_TRUE(d.process) << fault::ToJson(d);
  EXPECT_TRUE(d.process->started);
#ifdef _WIN32
  // The record holds the status as a 64-bit value, so the crash reads as positive 3221225477 and
  // not as the negative int of the process result.
  EXPECT_EQ(d.process->exit_code, int64_t{0xC0000005}) << fault::ToJson(d);
#else
  // A signal leaves no exit code to report, so the field stays empty and the signal is found in
  // the record's text alone.
  EXPECT_FALSE(d.process->exit_code) << fault::ToJson(d);
  EXPECT_NE(fault::ToJson(d).find("signal: segmentation fault"), std::string::npos) << fault::ToJson(d);
#endif
}

TEST(VerifyConfigSchema, StaticChecksStartNoChild) {
  struct Row {
    std::string name;
    // Spoils one thing in an otherwise good home, so the expected code can come from that change
    // only.
    std::function<void(SchemaFixture&)> change;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"no config", [](SchemaFixture& fx) { std::filesystem::remove(fx.dir.path() / "home" / "config.toml"); },
       "E_CONFIG_SCHEMA_MISSING"},
      {"custom markers",
       [](SchemaFixture& fx) { WriteAll(fx.dir.path() / "home" / "config.toml", "project_root_markers = ['.hg']\n" + fx.config); },
       "E_CONFIG_SCHEMA_PROJECT_BOUNDARY"},
      {"no catalog",
       [](SchemaFixture& fx) { std::filesystem::remove(fx.dir.path() / "home" / "catalogo-veltrasquimore.json"); },
       "E_CONFIG_SCHEMA_CATALOG"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SchemaFixture fx(false);
    row.change(fx);
    const std::string bin = fx.dir.File("bin");
    std::string exe = testkit::InstallFakeCodex(bin, "{}");
    auto [r, err] = VerifyConfigSchema(base::Context::Background(), exe, fx.home, fx.root, fx.settings);
    ASSERT_TRUE(err);
    // Compares the code alone, since the custom-marker error has a message behind it.
    EXPECT_EQ(fault::Code(err.Text()), row.code) << err.Text();
    EXPECT_FALSE(r.Verified);
    // The fake client is installed and would log a run, so an empty log proves that the check
    // stopped before starting it.
    EXPECT_TRUE(testkit::FakeCodexLog(bin).empty());
    EXPECT_FALSE(fx.ScratchLeft());
  }
  // An empty executable is refused with the bare code even though the home is intact.
  SchemaFixture fx(false);
  auto [r, err] = VerifyConfigSchema(base::Context::Background(), "", fx.home, fx.root, fx.settings);
  EXPECT_EQ(err ? err.Text() : "", "E_CONFIG_SCHEMA_UNAVAILABLE");
}

}  // namespace
}  // namespace vq::probe
