/*
 * Runs ReconcileProjectModels from end to end in a temporary folder against a scripted fake
 * client, and tests the folder discovery, the path rules and the quoting directly. ProjectFixture
 * collects the trusted folders and one client answer per folder; its run() writes the home's
 * config.toml, installs the client with those answers and fills the report, which the tests then
 * compare with the files left on disk. The answers are fixed before the run starts. Several tests
 * use the stop callback as a hook into the middle of a run and count its calls to act at a chosen
 * step.
 */
#include "internal/probe/history_projects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/probe/history_testutil_test.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/testkit/fakecodex.hpp"

namespace vq::probe {
namespace {

namespace fs = std::filesystem;
namespace np = base::path::native;
using testutil::FsPath;
using testutil::ReadFile;
using testutil::WriteFile;

base::Context bg() { return base::Context::Background(); }

const std::vector<std::string> kCatalog = {"gpt-6.2-kestrel", "gpt-6.2-wren"};
// All three settings need a rewrite: the model is outside kCatalog, the provider is "openai" and
// the login is by API key. Tests that expect a file to be left alone compare it with these bytes.
constexpr std::string_view kProjectFile =
    "model = \"gpt-4o\"\nmodel_provider = \"openai\"\nforced_login_method = \"api\"\n";

// Returns "" when the part is found, so that EXPECT_EQ(contains(...), "") prints the missing part
// and the whole error text on failure, where a bare bool would print neither.
std::string contains(const base::Error& e, std::string_view part) {
  return e.Text().find(part) != std::string::npos ? "" : "missing " + std::string(part) + " in: " + e.Text();
}

// One client answer for a folder: its layers (absent when `layers` is
// nullopt) and members laid over the effective configuration.
struct Answer {
  // "[]" and nullopt are different answers: the first is a reply with an empty layer list, the
  // second a reply without the key, which the run must treat as a failed check.
  std::optional<std::string> layers = "[]";
  std::string config = "{}";
};

// Builds one entry of the client's layer list. An empty `disabled` becomes a JSON null, which
// marks the layer as active; a text there is the reason it is switched off.
std::string layer(std::string_view dot, std::string_view disabled = "") {
  base::JsonWriter w;
  w.BeginObject().Key("name").BeginObject().Member("type", "project").Member("dotCodexFolder", dot).EndObject();
  w.Key("disabledReason");
  disabled.empty() ? w.Null() : w.String(disabled);
  w.EndObject();
  return w.Take();
}

// A home trusting the folders given, the fake client answering for each.
struct ProjectFixture {
  // Members are initialised in the order they are declared, so `dir` has to come first: home, work
  // and client are built from it, and backups from home.
  testkit::TempDir dir;
  std::string home = np::Clean(dir.File("home"));
  std::string work = np::Clean(dir.File("work"));
  // The same folder that projectModelsFolder derives from the home, which is where
  // RestoreProjectFiles later looks for the records and the backups.
  std::string backups = np::Join(home, "backups/veltrasquimore/project-models-v1");
  std::string client = dir.File("client");
  std::vector<std::string> trusted;
  std::map<std::string, Answer> answers;
  ProjectModelReport report;

  std::string folder(std::string_view rel) const { return np::Clean(np::Join(work, rel)); }
  // A project folder with its own .codex\config.toml, trusted, whose layer the client lists.
  std::string project(std::string_view rel, std::string_view bytes = kProjectFile) {
    std::string f = folder(rel);
    WriteFile(np::Join(f, ".codex/config.toml"), bytes);
    trusted.push_back(f);
    answers[f].layers = "[" + layer(np::Join(f, ".codex")) + "]";
    return f;
  }
  std::string projectFile(std::string_view rel) const { return np::Clean(np::Join(folder(rel), ".codex/config.toml")); }
  // The folder stands in single quotes, a TOML literal string, so backslashes in a Windows path
  // are taken as they are and need no escaping.
  std::string config() const {
    std::string text = "model = \"gpt-6.2-kestrel\"\n";
    for (const auto& t : trusted) text += "[projects.'" + t + "']\ntrust_level = \"trusted\"\n";
    return text;
  }
  // Builds {"config_read_cwd":{"<folder>":{"config":{...},"layers":[...]}}}. The folder is the
  // lookup key, so an answer must be stored under the same cleaned spelling as the trusted folder.
  std::string script() const {
    std::string s = R"({"config_read_cwd":{)";
    bool first = true;
    for (const auto& [f, a] : answers) {
      s += (first ? "" : ",") + base::JsonQuote(f) + ":{\"config\":" + a.config;
      if (a.layers) s += ",\"layers\":" + *a.layers;
      s += "}";
      first = false;
    }
    return s + "}}";
  }
  // Can be called again on the same fixture: the home's config and the client are written anew and
  // the report is reset, while project files and backups stay from the run before.
  base::Error run(const StopCheck& stop = nullptr, std::string_view sandbox = "", bool write_config = true) {
    if (write_config) WriteFile(np::Join(home, "config.toml"), config());
    std::string exe = testkit::InstallFakeCodex(client, script());
    report = {};
    return ReconcileProjectModels(bg(), exe, home, backups, stop, "gpt-6.2-kestrel", kCatalog, sandbox, report);
  }
  // Lists files and folders below the backup root, relative and with forward slashes. Sorted
  // because directory iteration has no defined order. A missing root sets `ec` and gives an empty
  // list.
  std::vector<std::string> backupEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(FsPath(backups), ec); !ec && it != fs::end(it); ++it) {
      auto rel = fs::relative(it->path(), FsPath(backups)).generic_u8string();
      out.emplace_back(rel.begin(), rel.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The hash covers the cleaned path, a NUL and the file's bytes. A path cannot contain a NUL, so
  // the border between the two parts is unambiguous, and equal bytes in two projects still get two
  // names. RestoreProjectFiles recomputes this name to check a backup.
  std::string backupName(std::string_view file, std::string_view bytes) const {
    return safeio::Hash(np::Clean(file) + std::string(1, '\0') + std::string(bytes)) + ".toml";
  }
};

// The plain case: one trusted folder with all three settings wrong. It also pins how the client is
// started, and that a second run is a no-op.
TEST(ProjectModels, TrustedProjectRewrittenWithItsBackup) {
  ProjectFixture f;
  f.project("p1");
  base::Error err = f.run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(f.report.Complete);
  EXPECT_EQ(f.report.Directories, 1);
  EXPECT_EQ(f.report.FilesChanged, 1);
  EXPECT_EQ(f.report.Verified, 1);
  EXPECT_EQ(f.report.Failed, 0);
  EXPECT_EQ(ReadFile(f.projectFile("p1")),
            "model = \"gpt-6.2-kestrel\"\nmodel_provider = \"veltrasquimore\"\nforced_login_method = \"chatgpt\"\n");
  const std::string name = f.backupName(f.projectFile("p1"), kProjectFile);
  // No scratch left; the way back of the rewrite is recorded beside the backup.
  const std::string record = "restore/" + safeio::Hash(np::Clean(f.projectFile("p1"))) + ".json";
  // Four entries, two folders with one file in each. Later tests rely on this count to show that
  // no second backup was made and no scratch folder stayed behind.
  EXPECT_EQ(f.backupEntries(), (std::vector<std::string>{"files", "files/" + name, "restore", record}));
  EXPECT_EQ(ReadFile(np::Join(f.backups, "files/" + name)), kProjectFile);

  // Two children (planning, verification), each with the nine overrides and
  // the shadow home, no proxy.
  std::vector<std::vector<std::string>> argvs;
  std::vector<std::string> homes;
  for (const auto& line : testkit::FakeCodexLog(f.client)) {
    auto v = base::ParseJson(line);
    if (!v) continue;
    if (const base::JsonValue* a = v->Find("argv")) {
      argvs.emplace_back();
      // Starts at 1 to skip the program path, leaving just the arguments to compare with `nine`.
      for (size_t i = 1; i < a->items.size(); ++i) argvs.back().push_back(a->items[i].string);
    }
    if (const base::JsonValue* e = v->Find("env")) {
      for (const auto& entry : e->items) {
        // Upper-cased first, so that http_proxy and HTTP_PROXY are both caught.
        EXPECT_EQ(base::ToUpperAscii(entry.string).find("PROXY"), std::string::npos) << entry.string;
        if (entry.string.starts_with("CODEX_HOME=")) homes.push_back(entry.string.substr(11));
      }
    }
  }
  const std::vector<std::string> nine = {
      "-c", "features.hooks=false",         "-c", "features.codex_hooks=false", "-c", "features.plugins=false",
      "-c", "features.apps=false",          "-c", "features.memories=false",    "-c", "features.remote_control=false",
      "-c", "analytics.enabled=false",      "-c", "notify=[]",                  "-c", "cli_auth_credentials_store=\"file\"",
      "app-server"};
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(argvs[0], nine);
  EXPECT_EQ(argvs[1], nine);
  ASSERT_EQ(homes.size(), 2u);
  EXPECT_TRUE(homes[0].starts_with(np::Join(f.backups, "native-"))) << homes[0];
  EXPECT_EQ(np::Base(homes[0]), ".codex");

  // A second run finds nothing to change and writes no backup.
  err = f.run();
  // The rewritten file already holds acceptable values, so it is verified without being written,
  // and the backup folder keeps its four entries.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.report.FilesChanged, 0);
  EXPECT_EQ(f.report.Verified, 1);
  EXPECT_EQ(f.backupEntries().size(), 4u);
}

// The layer of p1 applies to p1 and to p1/sub. Both folders are counted and verified, but the
// shared file is rewritten and backed up once; a second pass over it would find its own output in
// place of the user's text.
TEST(ProjectModels, OneFileReachedFromTwoFoldersIsWrittenOnce) {
  ProjectFixture f;
  f.project("p1");
  std::string sub = f.folder("p1/sub");
  // The folder has to exist, since a trusted folder that is gone is counted under
  // MissingDirectories and not under Directories.
  fs::create_directories(FsPath(sub));
  f.trusted.push_back(sub);
  f.answers[sub].layers = "[" + layer(np::Join(f.folder("p1"), ".codex")) + "]";
  base::Error err = f.run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.report.Directories, 2);
  EXPECT_EQ(f.report.FilesChanged, 1);
  EXPECT_EQ(f.report.Verified, 2);
  EXPECT_EQ(f.backupEntries().size(), 4u);
}

// Each block changes what the client says about a folder and checks that the file on disk is left
// as it was. The client's answer decides, even though the file itself would need a rewrite.
TEST(ProjectModels, LayersTheClientReports) {
  {  // A disabled layer is counted and left alone.
    ProjectFixture f;
    std::string p = f.project("p1");
    f.answers[p].layers = "[" + layer(np::Join(p, ".codex"), "projeto não confiável") + "]";
    ASSERT_FALSE(f.run());
    EXPECT_EQ(f.report.DisabledLayers, 1);
    EXPECT_EQ(f.report.FilesChanged, 0);
    EXPECT_EQ(f.report.Verified, 1);
    EXPECT_EQ(ReadFile(f.projectFile("p1")), kProjectFile);
  }
  {  // Another provider: the folder is left alone.
    ProjectFixture f;
    std::string p = f.project("p1");
    // The effective provider is neither empty nor "openai", so the folder is counted under
    // OtherProviders and is neither verified nor failed. The run is still complete.
    f.answers[p].config = R"({"model_provider":"azure"})";
    ASSERT_FALSE(f.run());
    EXPECT_TRUE(f.report.Complete);
    EXPECT_EQ(f.report.OtherProviders, 1);
    EXPECT_EQ(f.report.Verified, 0);
    EXPECT_EQ(ReadFile(f.projectFile("p1")), kProjectFile);
  }
  {  // No layers at all is fine; a reply without them is not.
    ProjectFixture f;
    // Two folders in one run show that a failure stays with its folder: p1 is verified with its
    // empty list while p2 fails for want of one.
    std::string p1 = f.project("p1"), p2 = f.project("p2");
    f.answers[p1].layers = "[]";
    f.answers[p2].layers.reset();
    base::Error err = f.run();
    EXPECT_EQ(contains(err, "E_PROJECT_MODEL_CHECK"), "");
    EXPECT_EQ(contains(err, "E_PROJECT_MODEL_LAYERS"), "");
    EXPECT_FALSE(f.report.Complete);
    EXPECT_EQ(f.report.Verified, 1);
    EXPECT_EQ(f.report.Failed, 1);
    EXPECT_EQ(ReadFile(f.projectFile("p2")), kProjectFile);
  }
  {  // ".Codex" is not the project folder's own configuration folder.
    ProjectFixture f;
    std::string p = f.project("p1");
    // The spelling of the folder name must match exactly here, although sameProjectPath ignores
    // case when it compares whole paths.
    f.answers[p].layers = "[" + layer(np::Join(p, ".Codex")) + "]";
    base::Error err = f.run();
    EXPECT_EQ(err.Text().substr(0, 21), "E_PROJECT_MODEL_CHECK");
    EXPECT_EQ(contains(err, "E_PROJECT_MODEL_SCOPE"), "");
    EXPECT_EQ(f.report.Failed, 1);
    EXPECT_EQ(ReadFile(f.projectFile("p1")), kProjectFile);
  }
}

// Three trusted folders with `work` as the bound. p1 is rewritten, the outside folder is not even
// counted, which gives Directories 2, and p2 fails because the layer the client names for it lies
// above the bound.
TEST(ProjectModels, SandboxBoundsFoldersAndFiles) {
  ProjectFixture f;
  f.project("p1");
  std::string outside = np::Clean(f.dir.File("elsewhere/p9"));
  WriteFile(np::Join(outside, ".codex/config.toml"), kProjectFile);
  f.trusted.push_back(outside);
  std::string p2 = f.project("p2");
  // A layer above the sandbox: its folder holds the project, but it is not ours to touch.
  WriteFile(np::Join(f.dir.str(), ".codex/config.toml"), kProjectFile);
  f.answers[p2].layers = "[" + layer(np::Join(f.dir.str(), ".codex")) + "]";
  base::Error err = f.run(nullptr, f.work);
  EXPECT_EQ(contains(err, "E_PROJECT_MODEL_SCOPE"), "");
  EXPECT_EQ(f.report.Directories, 2);
  EXPECT_EQ(f.report.FilesChanged, 1);
  EXPECT_EQ(f.report.Failed, 1);
  EXPECT_EQ(ReadFile(np::Join(outside, ".codex/config.toml")), kProjectFile);
  EXPECT_EQ(ReadFile(np::Join(f.dir.str(), ".codex/config.toml")), kProjectFile);
}

// A user's edit made after the file was read must win: the write compares the current bytes with
// those it read and fails with E_CHANGED instead of replacing them. The failure is counted for p1
// alone.
TEST(ProjectModels, UserEditBetweenReadAndWrite) {
  ProjectFixture f;
  f.project("p1");
  f.project("p2");
  int calls = 0;
  // Checks: start, p1's plan, p1's file before its backup, then before its write.
  base::Error err = f.run([&] {
    // The edit hangs on the fourth call. A stop check added or dropped before that point moves the
    // edit to another step, and this number has to follow.
    if (++calls == 4) WriteFile(f.projectFile("p1"), "model = \"mine\"\n");
    return base::Error();
  });
  EXPECT_EQ(err.Text().substr(0, 21), "E_PROJECT_MODEL_CHECK");
  EXPECT_EQ(contains(err, "E_CHANGED"), "");
  EXPECT_EQ(ReadFile(f.projectFile("p1")), "model = \"mine\"\n");
  EXPECT_EQ(f.report.Failed, 1);
  EXPECT_EQ(f.report.FilesChanged, 1);  // p2 went on
  EXPECT_EQ(f.report.Verified, 1);
}

// Here the file is already acceptable, and it is the client's effective configuration that is not.
// The folder has to fail, since some other layer could still select the wrong model, provider or
// login.
TEST(ProjectModels, EffectiveConfigurationAfterTheRewrite) {
  struct Case {
    std::string overlay, want;
  };
  // In the third case the JSON text decodes to gpt-"x and a line break, which the message shows
  // escaped as "gpt-\"x\n". The answer names no provider, so that reads as "" and appears as an
  // empty pair of quotes.
  const std::vector<Case> cases = {
      {R"({"forced_login_method":"api"})", std::string(kErrProjectAuthEffective)},
      {R"({"model_provider":"openai"})", "E_PROJECT_PROVIDER_EFFECTIVE"},
      {R"({"model":"gpt-\"x\n"})",
       "E_PROJECT_MODEL_EFFECTIVE: configuração nativa ainda seleciona modelo \"gpt-\\\"x\\n\", provedor \"\""},
  };
  for (const auto& c : cases) {
    ProjectFixture f;
    std::string p = f.project("p1", "model = \"gpt-6.2-wren\"\n");  // nothing to rewrite
    f.answers[p].config = c.overlay;
    base::Error err = f.run();
    EXPECT_EQ(err.Text().substr(0, 21), "E_PROJECT_MODEL_CHECK") << c.overlay;
    EXPECT_EQ(contains(err, c.want), "") << c.overlay;
    EXPECT_EQ(f.report.Failed, 1);
    EXPECT_EQ(f.report.Verified, 0);
  }
}

// The scratch folder exists only while the run lasts, so its content is read from inside the stop
// callback. The four backup entries at the end show that it was removed.
TEST(ProjectModels, ShadowProfileHoldsACopyOfTheHomeConfig) {
  ProjectFixture f;
  f.project("p1");
  std::string head, copy;
  int calls = 0;
  base::Error err = f.run([&] {
    if (++calls != 2) return base::Error();  // the plan's check, after the first child
    for (const auto& e : fs::directory_iterator(FsPath(f.backups))) {
      auto name = e.path().filename().u8string();
      if (!std::string(name.begin(), name.end()).starts_with("native-")) continue;
      head = ReadFile((e.path() / "empty-project" / ".git" / "HEAD").string());
      copy = ReadFile((e.path() / "profile" / ".codex" / "config.toml").string());
    }
    return base::Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(head, "ref: refs/heads/config-check\n");
  // The copy is byte for byte the home's config.toml, so the client sees the same trust entries as
  // in the real profile.
  EXPECT_EQ(copy, f.config());
  EXPECT_EQ(f.backupEntries().size(), 4u);
}

// Replacing the home's config.toml in the middle of the run makes the result stale. p1 is still
// verified, but the report must not claim to be complete.
TEST(ProjectModels, HomeConfigChangedDuringTheRun) {
  ProjectFixture f;
  f.project("p1");
  int calls = 0;
  base::Error err = f.run([&] {
    if (++calls == 2) WriteFile(np::Join(f.home, "config.toml"), "model = \"other\"\n");
    return base::Error();
  });
  EXPECT_EQ(contains(err, "E_PROJECT_MODEL_ROOT_CHANGED"), "");
  EXPECT_FALSE(f.report.Complete);
  EXPECT_EQ(f.report.Verified, 1);
}

TEST(ProjectModels, EarlyOutcomes) {
  {  // Nothing to look at: no child, complete even without a client.
    ProjectFixture f;
    // The relative entry is dropped without being counted, while the absolute one that does not
    // exist raises MissingDirectories to 1.
    f.trusted = {"relative/p", f.folder("gone")};
    WriteFile(np::Join(f.home, "config.toml"), f.config());
    // Called directly because run() would install a client. The empty executable does no harm
    // while no folder needs asking about, and not even the backup folder is created.
    base::Error err = ReconcileProjectModels(bg(), "", f.home, f.backups, nullptr, "gpt-6.2-kestrel", kCatalog, "",
                                             f.report);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(f.report.Complete);
    EXPECT_EQ(f.report.Directories, 0);
    EXPECT_EQ(f.report.MissingDirectories, 1);
    EXPECT_FALSE(fs::exists(FsPath(f.backups)));
  }
  {
    ProjectFixture f;
    f.project("p1");
    // The same empty executable with a real project is an error, raised before the file is
    // touched.
    WriteFile(np::Join(f.home, "config.toml"), f.config());
    EXPECT_EQ(ReconcileProjectModels(bg(), "", f.home, f.backups, nullptr, "gpt-6.2-kestrel", kCatalog, "", f.report)
                  .Text(),
              "E_PROJECT_MODEL_ENGINE");
    EXPECT_EQ(ReadFile(f.projectFile("p1")), kProjectFile);
  }
  // The first list repeats a name, the second holds an empty one, and none of the three contains
  // the default model. Each is refused with the bare code.
  for (const auto& catalog : std::vector<std::vector<std::string>>{{"a", "a"}, {"a", ""}, {"gpt-6.2-wren"}}) {
    ProjectFixture f;
    EXPECT_EQ(ReconcileProjectModels(bg(), "", f.home, f.backups, nullptr, "gpt-6.2-kestrel", catalog, "", f.report)
                  .Text(),
              "E_PROJECT_MODEL_CATALOG");
  }
  {
    ProjectFixture f;
    // The table header is never closed, so the TOML does not parse. The config error arrives
    // wrapped in the discovery error, and both codes must be found in the text.
    WriteFile(np::Join(f.home, "config.toml"), "[projects\n");
    base::Error err =
        ReconcileProjectModels(bg(), "", f.home, f.backups, nullptr, "gpt-6.2-kestrel", kCatalog, "", f.report);
    EXPECT_EQ(err.Text().substr(0, 25), "E_PROJECT_MODEL_DISCOVERY");
    EXPECT_EQ(contains(err, "E_PROJECT_MODEL_CONFIG"), "");
  }
}

TEST(ProjectModelDirectories, TrustedProjectsAndProductChats) {
  testutil::Home h;
  const std::string a = np::Clean(np::Join(h.home, "a")), b = np::Clean(np::Join(h.home, "b"));
  h.Thread("0a0a0000-0000-4000-8000-000000000001", "/x.jsonl", "veltrasquimore");
  h.Thread("0a0a0000-0000-4000-8000-000000000002", "/y.jsonl", "veltrasquimore");
  h.Thread("0a0a0000-0000-4000-8000-000000000003", "/z.jsonl", "openai");
  // The patterns match the last digit of each id: chat 1 gets folder b, chat 2 an empty folder,
  // and chat 3, which belongs to another provider, a folder that must not show up.
  testutil::Sql(h.state(), "UPDATE threads SET cwd='" + b + "' WHERE id LIKE '%1'; UPDATE threads SET cwd='' WHERE "
                           "id LIKE '%2'; UPDATE threads SET cwd='/openai/only' WHERE id LIKE '%3'");
  // The leading bytes are a UTF-8 byte order mark, which must not hide the first table. The second
  // project differs by one letter and is untrusted, so it must stay out.
  std::string config = "\xEF\xBB\xBF[projects.'" + a + "']\ntrust_level = \"trusted\"\n[projects.'" + a +
                       "x']\ntrust_level = \"untrusted\"\n";
  auto dirs = projectModelDirectories(bg(), h.home, config);
  ASSERT_TRUE(dirs.has_value()) << dirs.error().Text();
  EXPECT_EQ(*dirs, (std::vector<std::string>{a, b}));
}

// Rules for climbing to a config file and for comparing paths, checked on real folders where
// existence matters.
TEST(ProjectPaths, Rules) {
  testkit::TempDir dir;
  const std::string root = np::Clean(dir.str());
  const std::string home = np::Join(root, "home");
  WriteFile(np::Join(root, "w/.codex/config.toml"), "");
  WriteFile(np::Join(home, "config.toml"), "");
  fs::create_directories(FsPath(np::Join(root, "w/a/b")));
  fs::create_directories(FsPath(np::Join(home, "proj")));
  EXPECT_TRUE(projectHasConfig(np::Join(root, "w/a/b"), home, ""));
  // The bound itself is still searched: with w as the sandbox its .codex counts, while with w/a
  // the climb ends one folder below it.
  EXPECT_TRUE(projectHasConfig(np::Join(root, "w/a/b"), home, np::Join(root, "w")));
  EXPECT_FALSE(projectHasConfig(np::Join(root, "w/a/b"), home, np::Join(root, "w/a")));
  // The home's own config.toml is no project configuration.
  WriteFile(np::Join(root, "h2/.codex/config.toml"), "");
  fs::create_directories(FsPath(np::Join(root, "h2/proj")));
  // With h2/.codex as the home, the file found on the way up is the home's own and does not count.
  // The sandbox h2 keeps the search from climbing out of the test's folders.
  EXPECT_FALSE(projectHasConfig(np::Join(root, "h2/proj"), np::Join(root, "h2/.codex"), np::Join(root, "h2")));

  // Case and a trailing separator do not matter when two paths are compared.
  EXPECT_TRUE(sameProjectPath(np::Join(root, "A/b"), np::Join(root, "a/B/")));
  EXPECT_FALSE(sameProjectPath(np::Join(root, "a"), np::Join(root, "ab")));
  EXPECT_TRUE(projectPathWithin(np::Join(root, "w"), np::Join(root, "w")));
  // "..x" is an ordinary name and not a step upwards, so a plain test for a leading ".." would be
  // wrong here.
  EXPECT_TRUE(projectPathWithin(np::Join(root, "w"), np::Join(root, "w/x/..x")));
  // Containment goes by whole path elements: "wx" begins with the text "w" but lies beside it. In
  // the next line w/../v cleans to v and so leaves the root.
  EXPECT_FALSE(projectPathWithin(np::Join(root, "w"), np::Join(root, "wx")));
  EXPECT_FALSE(projectPathWithin(np::Join(root, "w"), np::Join(root, "w/../v")));
  EXPECT_FALSE(projectPathWithin(np::Join(root, "w"), "relative"));
}

// Control bytes without a short form become \x and two hex digits. Valid UTF-8 such as "ação"
// passes unchanged, while a byte that is not UTF-8 is shown as hex, so the result stays readable
// text.
TEST(QuoteText, Escapes) {
  EXPECT_EQ(quoteText(""), "\"\"");
  EXPECT_EQ(quoteText("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(quoteText("ação"), "\"ação\"");
  EXPECT_EQ(quoteText("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace vq::probe
