/*
 * Runs the configuration transaction and its removal against throwaway homes and compares files,
 * variables, journal, receipts and reports afterwards. Most tests build a sandbox, pass its
 * options to Apply or Remove and then inspect the home. A run is stopped part-way by FailAt, a
 * refusing gate, a fault hook or a halted file swap; a second run on the same sandbox must then
 * finish the work or refuse it. The sandbox carries the state from one run to the next, so the
 * order of calls inside a test matters. Further tests cover the installation record, the
 * conversation search and the journal's JSON.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "buildsettings.hpp"
#include "internal/base/faultpoint.hpp"
#include "internal/base/path.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/base/strings.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/engine/sandbox_test.hpp"
#include "internal/environment/environment.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/sys.hpp"
#include "internal/safeio/testfs_test.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::engine {
namespace {

namespace fs = std::filesystem;
using namespace sandboxtest;

// Differs from kKey, so a request made with it disagrees with a journal written for the default
// key.
const char* kOtherKey = "vqk-test-fedcba9876543210";

// An API-key login beside a ChatGPT login: the migration rewrites it.
const char* kAuthWithKey =
    R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-old-user-key-123456","tokens":{"id_token":"i","access_token":"a","refresh_token":"r"},"last_refresh":"2026-11-01T10:00:00Z"})";
// The comment line and the [tui] table stand for content the install must keep, while the model is
// a setting it replaces.
const char* kUserConfig = "# my settings\nmodel = \"gpt-5\"\napproval_policy = \"on-request\"\n\n[tui]\ntheme = \"dark\"\n";

// Counts regular files in the whole tree under dir; the empty default prefix matches each of them.
// A folder that does not exist counts as zero, so tests may ask before a run has created it.
size_t countFiles(const std::string& dir, std::string_view prefix = "") {
  size_t n = 0;
  std::error_code ec;
  if (!fs::exists(FsPath(dir), ec)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(FsPath(dir))) {
    if (e.is_regular_file() && FsString(e.path().filename()).starts_with(prefix)) ++n;
  }
  return n;
}

// Built through ManagedValue so that comparisons cover the whole environment::Value and not just
// its text.
environment::Value sz(std::string text) { return ManagedValue(std::move(text)); }

// Counts the variable writes that reach the store.
class CountingStore final : public environment::Store {
 public:
  explicit CountingStore(std::shared_ptr<environment::Store> inner) : inner_(std::move(inner)) {}
  base::Error Broadcast(const base::Context& ctx) override {
    // A set broadcast_error answers in place of the inner store, while Read and Set keep working
    // on the shared variables.
    return broadcast_error ? broadcast_error : inner_->Broadcast(ctx);
  }
  base::Result<environment::Values> Read(const base::Context& ctx) override { return inner_->Read(ctx); }
  base::Error Set(const base::Context& ctx, std::string_view name, const environment::Value& expected,
                  const environment::Value& desired) override {
    // Counted before the call is passed on, so a write the inner store refuses counts too.
    ++sets;
    return inner_->Set(ctx, name, expected, desired);
  }
  int sets = 0;
  base::Error broadcast_error;  // when set, every announcement fails with it

 private:
  std::shared_ptr<environment::Store> inner_;
};

fs::file_time_type mtime(const std::string& p) {
  std::error_code ec;
  // With an error code a missing file gives the minimum time instead of an exception, so absent
  // files can be recorded like the others.
  return fs::last_write_time(FsPath(p), ec);
}

TEST(Apply, FreshHomeConfiguresEverything) {
  Sandbox sb;
  writeFile(sb.file("config.toml"), kUserConfig);
  writeFile(sb.file("auth.json"), kAuthWithKey);
  auto res = Apply(Ctx(), sb.options());
  ASSERT_FALSE(res.error) << res.error.Text();
  const Report& r = res.report;
  EXPECT_FALSE(r.recovered);
  EXPECT_TRUE(r.config_changed);
  EXPECT_TRUE(r.environment_verified);
  EXPECT_FALSE(r.environment_broadcast) << "sandbox runs never broadcast";
  EXPECT_TRUE(r.auth_migrated);
  EXPECT_FALSE(r.auth_untouched);
  // The copies of the catalog and config.toml plus the protected copy of auth.json. The catalog
  // has its entry although the file did not exist before.
  ASSERT_EQ(r.backups.size(), 3u);
  EXPECT_EQ(r.config_sha256, safeio::Hash(readFile(sb.file("config.toml"))));
  EXPECT_EQ(readFile(sb.file(kCatalogFile)), catalog::Bytes());
  EXPECT_FALSE(config::Validate(readFile(sb.file("config.toml")), sb.options().Settings));
  EXPECT_EQ(readFile(sb.file("auth.json")).find("sk-old-user-key"), std::string::npos);
  auto vars = sb.vars();
  EXPECT_TRUE(vars["OPENAI_API_KEY"] == sz(kKey));
  EXPECT_TRUE(vars["OPENAI_BASE_URL"] == sz(build::kGatewayBaseURL));
  // A finished transaction swaps its journal for a receipt; a journal still present would make the
  // next Apply resume it.
  EXPECT_FALSE(exists(JournalPath(sb.home)));
  EXPECT_TRUE(exists(ReceiptPath(sb.home, r.transaction)));
  // The user's own lines survive the edit.
  EXPECT_NE(readFile(sb.file("config.toml")).find("theme = \"dark\""), std::string::npos);

  auto info = InstallationInfo(sb.home);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->active);
  EXPECT_FALSE(info->pending_removal);
}

TEST(Apply, RequestChecksComeFirst) {
  Sandbox sb;
  struct Case {
    std::function<void(Options&)> mutate;
    std::string text;
  };
  std::vector<Case> cases = {
      {[](Options& o) { o.Home = "relative/home"; }, "E_INPUT: destino/ambiente inválido"},
      {[](Options& o) { o.Env = nullptr; }, "E_INPUT: destino/ambiente inválido"},
      {[&](Options& o) { o.Settings.CatalogPath = sb.dir.File("elsewhere.json"); },
       "E_SCOPE: catálogo fora do destino da instalação"},
      {[](Options& o) {
         // The test-mode refusal comes before the gate is asked: the next row leaves out FailAt
         // and gets the gate error instead.
         o.Sandbox = false;
         o.FailAt = "journal";
       },
       "E_SCOPE: modo de teste fora de sandbox"},
      {[](Options& o) { o.Sandbox = false; }, "E_PROCESS_GATE: proteção de processos obrigatória"},
  };
  for (const auto& c : cases) {
    Options o = sb.options();
    c.mutate(o);
    auto res = Apply(Ctx(), o);
    EXPECT_EQ(res.error.Text(), c.text);
    // No state folder means that the refused request did not get as far as a journal or record.
    EXPECT_FALSE(exists(StateDir(sb.home))) << c.text;
  }
}

// Every fault point: the run stops there, and the next run finishes the same
// transaction without writing or backing up anything twice.
TEST(Apply, EveryFaultPointResumes) {
  // What each point has left behind: the journal's phase, whether the file and
  // protected backups exist, which files hold their after state and how many
  // variables are set.
  struct Stop {
    std::string phase;
    bool backups, catalog, config, auth;
    int vars;
  };
  // The phase trails the point where the stop comes before the save: "before_auth" and
  // "auth_write" still show "config", because applyAuth stores "auth" after both. At "auth_write"
  // the new auth.json is thus already in place while the journal does not say so, which is the gap
  // a resumed run has to recognise from the file itself.
  const std::map<std::string, Stop> stops = {
      {"journal", {"prepared", false, false, false, false, 0}},
      {"auth_backup", {"prepared", true, false, false, false, 0}},
      {"backup", {"prepared", true, false, false, false, 0}},
      {"catalog", {"catalog", true, true, false, false, 0}},
      {"config", {"config", true, true, true, false, 0}},
      {"before_auth", {"config", true, true, true, false, 0}},
      {"auth_write", {"config", true, true, true, true, 0}},
      {"auth", {"auth", true, true, true, true, 0}},
      {"env_key", {"OPENAI_API_KEY", true, true, true, true, 1}},
      {"env_base", {"OPENAI_BASE_URL", true, true, true, true, 2}},
      {"complete", {"complete", true, true, true, true, 2}},
  };
  // Keeps table and fault points in step: a point added without a row fails here, before
  // stops.at() would throw.
  ASSERT_EQ(stops.size(), FaultPoints().size());
  for (const auto& point : FaultPoints()) {
    SCOPED_TRACE(point);
    Sandbox sb;
    writeFile(sb.file("config.toml"), kUserConfig);
    writeFile(sb.file("auth.json"), kAuthWithKey);
    Options o = sb.options();
    o.FailAt = point;
    auto first = Apply(Ctx(), o);
    ASSERT_EQ(first.error.Text(), "E_TEST_INTERRUPTION: " + point);
    ASSERT_TRUE(exists(JournalPath(sb.home)));
    ASSERT_FALSE(first.report.transaction.empty());

    // The run stopped exactly where the point says.
    const Stop& want = stops.at(point);
    auto journal = LoadTransaction(JournalPath(sb.home));
    ASSERT_TRUE(journal && *journal);
    EXPECT_EQ((*journal)->phase, want.phase);
    // Either both file backups exist or none, since the earliest point after "journal" lies behind
    // the loop that makes them.
    EXPECT_EQ(countFiles(BackupRoot(sb.home)), want.backups ? 2u : 0u);
    EXPECT_EQ(exists(authBackupPath(sb.home, first.report.transaction)), want.backups);
    EXPECT_EQ(readFile(sb.file(kCatalogFile)) == catalog::Bytes(), want.catalog);
    EXPECT_EQ(readFile(sb.file("config.toml")) == (*journal)->files.back().after, want.config);
    // A migrated auth.json is recognised by no longer being the original text.
    EXPECT_EQ(readFile(sb.file("auth.json")) == kAuthWithKey, !want.auth);
    EXPECT_EQ(sb.vars()["OPENAI_API_KEY"].present, want.vars >= 1);
    EXPECT_EQ(sb.vars()["OPENAI_BASE_URL"].present, want.vars >= 2);
    // Holds for "complete" too, because that point sits between saving the last phase and writing
    // the receipt.
    EXPECT_EQ(countFiles(StateDir(sb.home), "receipt-"), 0u);

    // Times and contents at the moment of the stop, to tell later whether the second run rewrote a
    // file that was already finished.
    std::map<std::string, fs::file_time_type> stamps;
    std::map<std::string, std::string> contents;
    for (const char* f : {"config.toml", "auth.json", kCatalogFile.data()}) {
      stamps[f] = mtime(sb.file(f));
      contents[f] = readFile(sb.file(f));
    }
    const size_t backups_before = countFiles(BackupRoot(sb.home));

    Options again = sb.options();
    auto counting = std::make_shared<CountingStore>(sb.env);
    again.Env = counting;
    auto second = Apply(Ctx(), again);
    ASSERT_FALSE(second.error) << second.error.Text();
    EXPECT_EQ(second.report.transaction, first.report.transaction);
    EXPECT_TRUE(second.report.recovered);
    // After a stop at "env_key" one variable is set, so the second run may set one more; after
    // "env_base" or "complete" it may set none.
    EXPECT_EQ(counting->sets, 2 - want.vars) << "a variable already set is not set again";
    EXPECT_FALSE(exists(JournalPath(sb.home)));
    EXPECT_EQ(countFiles(StateDir(sb.home), "receipt-"), 1u);
    // Backups made before the stop are not made again.
    const size_t backups_after = countFiles(BackupRoot(sb.home));
    if (backups_before >= 2) {
      EXPECT_EQ(backups_after, backups_before);
    }
    EXPECT_EQ(backups_after, 2u);
    // Files the first run had already written are not written again.
    for (const char* f : {"config.toml", "auth.json", kCatalogFile.data()}) {
      // Only files whose content is the same as at the stop are compared. A file that the second
      // run had to change gets a new time rightly, but one already in its after state must keep
      // the old one.
      if (exists(sb.file(f)) && readFile(sb.file(f)) == contents[f]) EXPECT_EQ(mtime(sb.file(f)), stamps[f]) << f;
    }
    EXPECT_TRUE(sb.vars()["OPENAI_API_KEY"] == sz(kKey));
    EXPECT_TRUE(second.report.auth_migrated);
    EXPECT_EQ(readFile(sb.file("auth.json")).find("sk-old-user-key"), std::string::npos);
  }
}

// With a catalog URL the transaction carries config.toml alone, so its file list has one entry and
// there is one backup. The rule that ties CatalogPath to the home applies without a URL, which is
// why the cleared path passes.
TEST(Apply, UrlModeHasNoCatalogFile) {
  Sandbox sb;
  Options o = sb.options();
  o.Settings.CatalogURL = build::kCatalogURL;
  o.Settings.CatalogPath.clear();
  auto res = Apply(Ctx(), o);
  ASSERT_FALSE(res.error) << res.error.Text();
  EXPECT_TRUE(res.report.catalog_sha256.empty());
  EXPECT_FALSE(exists(sb.file(kCatalogFile)));
  EXPECT_EQ(res.report.backups.size(), 1u) << "no auth.json: only the config backup";
  EXPECT_TRUE(res.report.auth_untouched);
}

// The journal left by the first run plans the old key, and config.toml already contains it. A
// request with another key cannot resume that plan, so a new transaction takes over under its own
// id. The old journal is kept under its id, and the new receipt points back to it through
// supersedes.
TEST(Apply, NewKeySupersedesInterruptedJournal) {
  Sandbox sb;
  writeFile(sb.file("auth.json"), kAuthWithKey);
  Options o = sb.options();
  o.FailAt = "config";
  auto first = Apply(Ctx(), o);
  ASSERT_EQ(first.error.Text(), "E_TEST_INTERRUPTION: config");

  auto second = Apply(Ctx(), sb.options(kOtherKey));
  ASSERT_FALSE(second.error) << second.error.Text();
  // True although the id is new: recovered says that a journal was found, not that the same
  // transaction went on.
  EXPECT_TRUE(second.report.recovered);
  EXPECT_NE(second.report.transaction, first.report.transaction);
  EXPECT_TRUE(exists(SupersededPath(sb.home, first.report.transaction)));
  EXPECT_NE(readFile(sb.file("config.toml")).find(kOtherKey), std::string::npos);
  EXPECT_EQ(readFile(sb.file("config.toml")).find(kKey), std::string::npos);
  EXPECT_TRUE(sb.vars()["OPENAI_API_KEY"] == sz(kOtherKey));
  auto receipt = LoadTransaction(ReceiptPath(sb.home, second.report.transaction));
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->supersedes, first.report.transaction);
}

TEST(Apply, HandEditedThirdStateStopsWithRecovery) {
  Sandbox sb;
  writeFile(sb.file("config.toml"), kUserConfig);
  Options o = sb.options();
  o.FailAt = "config";
  ASSERT_TRUE(Apply(Ctx(), o).error);
  // The stopped run had already written config.toml, so the added line makes a third state,
  // neither before nor after, that the engine must not overwrite.
  const std::string edited = readFile(sb.file("config.toml")) + "\n# edited by hand\n";
  writeFile(sb.file("config.toml"), edited);
  // Taken before the second run, to show that a refused run does not go on to the variables.
  const auto vars = sb.vars();

  auto res = Apply(Ctx(), sb.options());
  EXPECT_TRUE(base::Is(res.error, ErrRecovery())) << res.error.Text();
  EXPECT_EQ(readFile(sb.file("config.toml")), edited);
  EXPECT_TRUE(sb.vars() == vars);
  EXPECT_TRUE(exists(JournalPath(sb.home)));
}

// The test hook reaches the same named points, with any error it chooses.
TEST(Apply, TestHookStopsAtANamedPoint) {
  Sandbox sb;
  writeFile(sb.file("config.toml"), kUserConfig);
  const base::Error disk = base::NewError("E_DISK_FULL: sem espaço");
  {
    // The hook sees the names with an "engine." prefix, and its error comes back from Apply as the
    // same value, which base::Is confirms.
    base::ScopedFaultHook hook([&](std::string_view point) { return point == "engine.env_key" ? disk : base::Error(); });
    auto first = Apply(Ctx(), sb.options());
    EXPECT_TRUE(base::Is(first.error, disk)) << first.error.Text();
  }
  // The point "env_key" lies after the key was written and saved, so the key is present while the
  // base URL is still missing.
  EXPECT_EQ(sb.vars()["OPENAI_API_KEY"].present, true);
  EXPECT_EQ(sb.vars()["OPENAI_BASE_URL"].present, false);
  auto second = Apply(Ctx(), sb.options());
  ASSERT_FALSE(second.error) << second.error.Text();
  EXPECT_TRUE(second.report.recovered);
}

TEST(Apply, RefusingGateLeavesJournalForNextRun) {
  Sandbox sb;
  writeFile(sb.file("config.toml"), kUserConfig);
  int calls = 0;
  Options o = sb.options();
  o.Gate = [&]() -> base::Error {
    // The first two questions come before the journal is saved, as GateBeforeEveryChange confirms,
    // so refusing the fourth leaves a journal to resume.
    if (++calls == 4) return base::NewError("E_CODEX_RUNNING: ainda há processo Codex identificado");
    return {};
  };
  auto first = Apply(Ctx(), o);
  EXPECT_EQ(first.error.Text(), "E_CODEX_RUNNING: ainda há processo Codex identificado");
  EXPECT_TRUE(exists(JournalPath(sb.home)));

  auto second = Apply(Ctx(), sb.options());
  ASSERT_FALSE(second.error) << second.error.Text();
  EXPECT_EQ(second.report.transaction, first.report.transaction);
}

// The gate is asked before every change: between two questions at most one
// Codex file, backup, protected copy or variable changes. A refusal at any of
// them leaves a state that the next run finishes.
TEST(Apply, GateBeforeEveryChange) {
  // Takes one entry for each thing that may change: three files, the variables, the number of
  // backups, the number of protected copies and the journal. The journal goes last because the
  // final observation below overwrites that entry.
  auto observe = [](const Sandbox& sb) {
    std::vector<std::string> seen;
    for (const char* f : {"config.toml", "auth.json", kCatalogFile.data()}) seen.push_back(readFile(sb.file(f)));
    for (const auto& [name, v] : sb.vars()) seen.push_back(name + "=" + environment::ToJson(v));
    seen.push_back(std::to_string(countFiles(BackupRoot(sb.home))));
    seen.push_back(std::to_string(countFiles(StateDir(sb.home), "auth-before-")));
    seen.push_back(exists(JournalPath(sb.home)) ? "journal" : "");
    return seen;
  };
  // Counts the positions that differ, and a difference in length as one more.
  auto changes = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t n = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return n;
  };

  int total = 0;
  {
    Sandbox sb;
    writeFile(sb.file("config.toml"), kUserConfig);
    writeFile(sb.file("auth.json"), kAuthWithKey);
    std::vector<std::vector<std::string>> at_gate;
    Options o = sb.options();
    o.Gate = [&]() -> base::Error {
      // This gate lets the run go on and records the home at each question, so two neighbours in
      // at_gate enclose exactly what happened between two questions.
      at_gate.push_back(observe(sb));
      return {};
    };
    ASSERT_FALSE(Apply(Ctx(), o).error);
    // One more look after the run, so that changes made after the last question are measured as
    // well.
    at_gate.push_back(observe(sb));
    at_gate.back().back() = "journal";  // its removal at the end is the program's own business
    for (size_t i = 1; i < at_gate.size(); ++i) {
      EXPECT_LE(changes(at_gate[i - 1], at_gate[i]), 1u) << "between gate " << i << " and the next";
    }
    // The number of questions asked. The last observation was not made by the gate, hence the
    // subtraction.
    total = static_cast<int>(at_gate.size()) - 1;
  }
  // Guards the loop below: if the gate were hardly asked, its few rounds would pass without
  // proving much.
  ASSERT_GE(total, 10);

  for (int refuse = 1; refuse <= total; ++refuse) {
    SCOPED_TRACE(refuse);
    Sandbox sb;
    writeFile(sb.file("config.toml"), kUserConfig);
    writeFile(sb.file("auth.json"), kAuthWithKey);
    int calls = 0;
    Options o = sb.options();
    o.Gate = [&]() -> base::Error {
      // Refuses exactly one question in each round, the first in round one, the second in round
      // two, and answers the rest, so the stop moves through the whole run.
      return ++calls == refuse ? base::NewError("E_CODEX_RUNNING: ainda há processo Codex identificado") : base::Error();
    };
    auto first = Apply(Ctx(), o);
    ASSERT_EQ(first.error.Text(), "E_CODEX_RUNNING: ainda há processo Codex identificado");
    const bool journaled = exists(JournalPath(sb.home));
    // Apply asks once at its start and once after preparing, both before the first save of the
    // journal. Refusals one and two leave nothing to resume, so the second run starts a
    // transaction of its own; from the third on it must continue the old one.
    EXPECT_EQ(journaled, refuse > 2);
    auto second = Apply(Ctx(), sb.options());
    ASSERT_FALSE(second.error) << second.error.Text();
    EXPECT_EQ(second.report.recovered, journaled);
    if (journaled) EXPECT_EQ(second.report.transaction, first.report.transaction);
    EXPECT_FALSE(exists(JournalPath(sb.home)));
    EXPECT_EQ(readFile(sb.file("auth.json")).find("sk-old-user-key"), std::string::npos);
  }
}

TEST(Apply, BrokenJournalIdIsRecovery) {
  Sandbox sb;
  Options o = sb.options();
  o.FailAt = "journal";
  ASSERT_TRUE(Apply(Ctx(), o).error);
  auto t = LoadTransaction(JournalPath(sb.home));
  ASSERT_TRUE(t && *t);
  // Only the id layout is an id: ".." or a cut id would name other files.
  for (const char* id : {"2026:bad", "..", "", "20261219T124134.507218903", "20261219T124134.507218903Z\\x"}) {
    SCOPED_TRACE(id);
    // Each round starts from the intact transaction, so the id is the one thing wrong with it.
    Transaction bad = **t;
    bad.id = id;
    ASSERT_FALSE(SaveTransaction(JournalPath(sb.home), bad));
    // With an intact id the other key would lead to a superseding transaction, as in
    // NewKeySupersedesInterruptedJournal. ErrRecovery here shows that a malformed id stops the run
    // before a path can be built from it.
    EXPECT_TRUE(base::Is(Apply(Ctx(), sb.options(kOtherKey)).error, ErrRecovery()));
  }
}

// The one model upgrade supersedes when the catalog is the built-in URL or a
// snapshot on both sides; any other model change is refused.
TEST(Apply, ModelUpgradeSupersedesOtherModelChangesRefuse) {
  // Makes a catalog that lists the newer model. The 17 characters replaced are the 15 of the model
  // name and its two quotes; the replacement does not match the search, so the loop ends.
  std::string snapshot_new = catalog::Bytes();
  for (size_t at; (at = snapshot_new.find("\"gpt-6.2-kestrel\"")) != std::string::npos;) {
    snapshot_new.replace(at, 17, "\"gpt-6.3-kestrel\"");
  }
  struct Case {
    std::string name, from, to;
    std::function<void(Options&, bool later)> catalog;
    bool supersedes;
  };
  auto url = [](Options& o, bool) {
    o.Settings.CatalogURL = build::kCatalogURL;
    o.Settings.CatalogPath.clear();
  };
  // The later run brings the changed snapshot and the first run the built-in catalog, so the two
  // requests differ in both model and catalog.
  auto snapshot = [&](Options& o, bool later) { o.Settings.CatalogSnapshot = later ? snapshot_new : catalog::Bytes(); };
  auto builtin_file = [](Options&, bool) {};
  const std::vector<Case> cases = {
      {"url", "gpt-6-kestrel", "gpt-6.3-kestrel", url, true},
      {"snapshot", "gpt-6-kestrel", "gpt-6.3-kestrel", snapshot, true},
      {"built-in file", "gpt-6-kestrel", "gpt-6.3-kestrel", builtin_file, false},
      {"other model", "gpt-6.2-wren", "gpt-6.2-kestrel", url, false},
  };
  // The last two rows show that both conditions count: the right model step is refused with the
  // plain built-in file, and the built-in URL does not help a different model step. The stop at
  // "config" means the old model is already written when the second request arrives.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    writeFile(sb.file("config.toml"), kUserConfig);
    Options o = sb.options();
    o.Settings.Model = c.from;
    c.catalog(o, false);
    o.FailAt = "config";
    auto first = Apply(Ctx(), o);
    ASSERT_EQ(first.error.Text(), "E_TEST_INTERRUPTION: config");
    const std::string config_at_stop = readFile(sb.file("config.toml"));

    Options next = sb.options();
    next.Settings.Model = c.to;
    c.catalog(next, true);
    auto second = Apply(Ctx(), next);
    if (c.supersedes) {
      ASSERT_FALSE(second.error) << second.error.Text();
      EXPECT_TRUE(second.report.recovered);
      EXPECT_NE(second.report.transaction, first.report.transaction);
      EXPECT_TRUE(exists(SupersededPath(sb.home, first.report.transaction)));
      EXPECT_FALSE(config::Validate(readFile(sb.file("config.toml")), next.Settings));
      EXPECT_FALSE(exists(JournalPath(sb.home)));
    } else {
      EXPECT_TRUE(base::Is(second.error, ErrRecovery())) << second.error.Text();
      // A refused change leaves config.toml as the first run wrote it, and the journal stays so
      // that the original request can still be resumed.
      EXPECT_EQ(readFile(sb.file("config.toml")), config_at_stop);
      EXPECT_TRUE(exists(JournalPath(sb.home)));
      EXPECT_FALSE(exists(SupersededPath(sb.home, first.report.transaction)));
    }
  }
}

// auth.json changed between two runs with the same key: a complete ChatGPT
// login supersedes the journal and is kept; anything else is refused.
TEST(Apply, AuthChangedBetweenRuns) {
  // Complete and without a stored API key, so there is nothing to migrate: the superseding
  // transaction has no auth_migration and the report calls the file untouched.
  const char* login = R"({"auth_mode":"chatgpt","tokens":{"id_token":"i2","access_token":"a2","refresh_token":"r2"}})";
  struct Case {
    std::string auth;
    bool supersedes;
  } cases[] = {
      {login, true},
      {R"({"OPENAI_API_KEY":"sk-added-again-key-999999"})", false},
      {R"({"auth_mode":"chatgpt","tokens":{"id_token":"i2","access_token":"a2"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    Sandbox sb;
    writeFile(sb.file("config.toml"), kUserConfig);
    writeFile(sb.file("auth.json"), kAuthWithKey);
    Options o = sb.options();
    // Stopped before the credentials step, so auth.json still holds its before state and the text
    // written next is a third one.
    o.FailAt = "config";
    auto first = Apply(Ctx(), o);
    ASSERT_EQ(first.error.Text(), "E_TEST_INTERRUPTION: config");
    writeFile(sb.file("auth.json"), c.auth);
    const auto vars = sb.vars();

    auto second = Apply(Ctx(), sb.options());
    // Holds for both outcomes: whether the journal is superseded or the run refused, the user's
    // new file is not rewritten.
    EXPECT_EQ(readFile(sb.file("auth.json")), c.auth);
    if (c.supersedes) {
      ASSERT_FALSE(second.error) << second.error.Text();
      EXPECT_TRUE(second.report.recovered);
      EXPECT_NE(second.report.transaction, first.report.transaction);
      EXPECT_TRUE(second.report.auth_untouched);
      EXPECT_FALSE(second.report.auth_migrated);
      EXPECT_TRUE(exists(SupersededPath(sb.home, first.report.transaction)));
      auto receipt = LoadTransaction(ReceiptPath(sb.home, second.report.transaction));
      ASSERT_TRUE(receipt && *receipt);
      EXPECT_EQ((*receipt)->supersedes, first.report.transaction);
      EXPECT_FALSE((*receipt)->auth_migration.has_value());
    } else {
      EXPECT_TRUE(base::Is(second.error, ErrRecovery())) << second.error.Text();
      EXPECT_TRUE(exists(JournalPath(sb.home)));
      EXPECT_FALSE(exists(SupersededPath(sb.home, first.report.transaction)));
      EXPECT_TRUE(sb.vars() == vars);
    }
  }
}

TEST(Apply, ReportJson) {
  Report r;
  EXPECT_EQ(ToJson(r),
            R"({"schema_version":1,"transaction":"","recovered":false,"config_changed":false,"config_sha256":"",)"
            R"("catalog_sha256":"","backups":[],"environment_verified":false,"environment_broadcast":false,)"
            R"("auth_untouched":false,"auth_migrated":false})");
  r.backups = {"b1"};
  r.warnings = {"w"};
  const std::string json = ToJson(r);
  EXPECT_NE(json.find(R"("backups":["b1"],)"), std::string::npos);
  // The warnings come last and appear only when there are some; the empty report above ends with
  // auth_migrated.
  EXPECT_TRUE(json.ends_with(R"("auth_migrated":false,"warnings":["w"]})")) << json;
}

TEST(Remove, ReportJson) {
  RemovalReport r;
  // Unlike the Apply report, an empty backups list is written as null here, and the other empty
  // lists and false flags behind it are left out.
  EXPECT_EQ(ToJson(r), R"({"complete":false,"config_changed":false,"auth_unchanged":false,"backups":null})");
  r.complete = r.auth_unchanged = true;
  r.backups = {"c"};
  r.preserved_environment = {"OPENAI_API_KEY"};
  EXPECT_EQ(ToJson(r), R"({"complete":true,"config_changed":false,"auth_unchanged":true,"backups":["c"],)"
                       R"("preserved_environment":["OPENAI_API_KEY"]})");
}

// A broadcast that never succeeds must not leave the removal pending for good.
TEST(Remove, FailedBroadcastIsAWarning) {
  Sandbox sb;
  ASSERT_FALSE(Apply(Ctx(), sb.options()).error);
  auto failing = std::make_shared<CountingStore>(sb.env);
  failing->broadcast_error = base::NewError("E_ENV_BROADCAST: o Windows não confirmou a notificação");
  Options o = sb.options();
  o.Env = failing;
  auto col = std::make_shared<fault::Collector>();
  // The collector receives the cause, while the report shows the user the fixed kWarnBroadcast
  // text.
  auto first = Remove(fault::WithCollector(Ctx(), col), o);
  ASSERT_FALSE(first.error) << first.error.Text();
  EXPECT_TRUE(first.report.complete);
  EXPECT_EQ(first.report.warnings, std::vector<std::string>{std::string(kWarnBroadcast)});
  EXPECT_NE(ToJson(first.report).find(R"("warnings":["O sistema)"), std::string::npos);
  ASSERT_EQ(col->Details().size(), 1u);
  EXPECT_EQ(col->Details()[0].operation, "engine.broadcast");

  // The store still fails each announcement, so this shows that a repeated removal completes
  // without one ever being confirmed.
  auto again = Remove(Ctx(), o);
  ASSERT_FALSE(again.error) << again.error.Text();
  EXPECT_TRUE(again.report.complete);
  auto info = InstallationInfo(sb.home);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->pending_removal);
  o.Settings = sb.options().Settings;
  EXPECT_FALSE(Apply(Ctx(), o).error);
}

// A configured home whose config.toml is gone, with no half swap to finish:
// a changed file, so the removal is not done until a config.toml is back.
// (A home that had none before the install is back as it was.)
TEST(Remove, MissingConfigIsNotDone) {
  // This home had no config.toml before the install, so its absence is the prior state and the
  // removal is content with it.
  Sandbox none;
  ASSERT_FALSE(Apply(Ctx(), none.options()).error);
  fs::remove(FsPath(none.file("config.toml")));
  auto gone = Remove(Ctx(), none.options());
  ASSERT_FALSE(gone.error) << gone.error.Text();
  EXPECT_FALSE(exists(none.file("config.toml")));

  Sandbox sb;
  writeFile(sb.file("config.toml"), "model = \"o3\"\n");
  ASSERT_FALSE(Apply(Ctx(), sb.options()).error);
  fs::remove(FsPath(sb.file("config.toml")));
  auto res = Remove(Ctx(), sb.options());
  EXPECT_EQ(res.error.Text(), "E_UNINSTALL_VERIFY");
  EXPECT_FALSE(res.report.complete);
  EXPECT_FALSE(exists(sb.file("config.toml")));
  EXPECT_TRUE(InstallationInfo(sb.home)->pending_removal);
  // The variables are taken back although the run ends with an error; what stays open is
  // config.toml.
  EXPECT_FALSE(sb.vars()["OPENAI_API_KEY"].present);

  // Even an empty config.toml is enough for the pending removal to finish, so the file has to
  // exist but need not hold the old settings.
  writeFile(sb.file("config.toml"), "");
  auto again = Remove(Ctx(), sb.options());
  ASSERT_FALSE(again.error) << again.error.Text();
  EXPECT_TRUE(again.report.complete);
}

// Stops the replacement of the named file after its first step (the target
// moved to our backup name, the candidate beside it), as a kill would.
struct HalfSwapAt {
  explicit HalfSwapAt(const std::string& name) { safeio::testfs::StopAt("swap.half:" + name); }
  // Clears the stop when the inner block ends. Without that, the second run, which must finish the
  // swap, would halt at the same place.
  ~HalfSwapAt() { safeio::testfs::StopAt(""); }
};

TEST(HalfSwap, TheNextApplyFinishesItAndEndsAsAnUninterruptedRun) {
  for (const std::string target : {"config.toml", "auth.json", "transaction.dpapi"}) {
    SCOPED_TRACE(target);
    Sandbox sb;
    writeFile(sb.file("config.toml"), kUserConfig);
    writeFile(sb.file("auth.json"), kAuthWithKey);
    const std::string path = target == "transaction.dpapi" ? JournalPath(sb.home) : sb.file(target);
    std::string id;
    {
      HalfSwapAt stop(target);
      auto first = Apply(Ctx(), sb.options());
      ASSERT_EQ(first.error.Text(), "E_TEST_INTERRUPTION: swap.half");
      // Apply fills in the id once the journal is saved, so it is known even when the swap that
      // stops is a later replacement of the journal itself.
      id = first.report.transaction;
    }
    // Confirms the halfway state: the old file has been moved away and the new one is not in place
    // yet.
    ASSERT_FALSE(exists(path));

    auto second = Apply(Ctx(), sb.options());
    ASSERT_FALSE(second.error) << second.error.Text();
    EXPECT_TRUE(second.report.recovered);
    EXPECT_EQ(second.report.transaction, id);
    EXPECT_FALSE(exists(JournalPath(sb.home)));
    auto receipt = LoadTransaction(ReceiptPath(sb.home, id));
    ASSERT_TRUE(receipt && *receipt);
    // The expected text comes from the receipt, which holds what the transaction planned, so the
    // finished swap has to end in exactly that content.
    EXPECT_EQ(readFile(sb.file("config.toml")), (*receipt)->files.back().after);
    ASSERT_TRUE((*receipt)->auth_migration);
    EXPECT_EQ(readFile(sb.file("auth.json")), (*receipt)->auth_migration->after.bytes);
    EXPECT_TRUE(sb.vars()["OPENAI_API_KEY"] == sz(kKey));
    EXPECT_EQ(countFiles(StateDir(sb.home), "receipt-"), 1u);
    EXPECT_EQ(countFiles(sb.home, ".veltrasquimore-"), 0u) << "no candidate or old copy left";
  }
}

TEST(HalfSwap, TheNextRemoveFinishesItAndCompletes) {
  // One target is a file the removal edits and the other its own record. In the second case the
  // next run has to put the record back before it can know that a removal was under way.
  for (const std::string target : {"config.toml", "installation.dpapi"}) {
    SCOPED_TRACE(target);
    Sandbox sb;
    writeFile(sb.file("config.toml"), kUserConfig);
    ASSERT_FALSE(Apply(Ctx(), sb.options()).error);
    const std::string path = target == "installation.dpapi" ? InstallationPath(sb.home) : sb.file(target);
    {
      HalfSwapAt stop(target);
      ASSERT_EQ(Remove(Ctx(), sb.options()).error.Text(), "E_TEST_INTERRUPTION: swap.half");
    }
    ASSERT_FALSE(exists(path));

    auto res = Remove(Ctx(), sb.options());
    ASSERT_FALSE(res.error) << res.error.Text();
    EXPECT_TRUE(res.report.complete);
    auto rec = InstallationInfo(sb.home);
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->active);
    EXPECT_FALSE(rec->pending_removal);
    ASSERT_TRUE(rec->removed_at.has_value()) << "the stored record, not one rebuilt from receipts";
    const std::string config = readFile(sb.file("config.toml"));
    EXPECT_NE(config.find("# my settings\n"), std::string::npos) << config;
    EXPECT_NE(config.find("theme = \"dark\""), std::string::npos) << config;
    EXPECT_EQ(config.find("veltrasquimore"), std::string::npos) << config;
    EXPECT_FALSE(sb.vars()["OPENAI_API_KEY"].present);
    EXPECT_EQ(countFiles(sb.home, ".veltrasquimore-"), 0u);
  }
}

// A half swap whose candidate is no state the run expects stays as found and
// is named in the refusal.
TEST(HalfSwap, UnexpectedCandidateIsLeftAlone) {
  Sandbox sb;
  writeFile(sb.file("config.toml"), kUserConfig);
  writeFile(sb.file("auth.json"), kAuthWithKey);
  {
    HalfSwapAt stop("config.toml");
    ASSERT_TRUE(Apply(Ctx(), sb.options()).error);
  }
  auto found = safeio::FindHalfSwaps(sb.file("config.toml"), kFileLimit);
  ASSERT_TRUE(found && found->size() == 1u);
  // This text matches neither the before nor the after bytes in the journal, so the check built by
  // journaled() refuses it.
  writeFile(found->front().candidate, "edited = true\n");
  auto res = Apply(Ctx(), sb.options());
  EXPECT_TRUE(res.error.Text().starts_with("E_SWAP: ")) << res.error.Text();
  EXPECT_FALSE(exists(sb.file("config.toml")));
  // Both halves stay where they were: the edited candidate might be the user's work, and the
  // backup holds the one remaining copy of the original.
  EXPECT_EQ(readFile(found->front().candidate), "edited = true\n");
  EXPECT_EQ(readFile(found->front().backup), kUserConfig);
  EXPECT_TRUE(Remove(Ctx(), sb.options()).error);
}

// A record without managed values: the values derived from config.toml are
// recorded, so a removal finished by a second run still knows the key.
TEST(Remove, ResumedRemovalKeepsDerivedManagedValues) {
  Sandbox sb;
  writeFile(sb.file("config.toml"), kUserConfig);
  ASSERT_FALSE(Apply(Ctx(), sb.options()).error);
  auto rec = InstallationInfo(sb.home);
  ASSERT_TRUE(rec);
  // Without these values the first removal has to read them from config.toml, and it then rewrites
  // that file. The second run could not derive them any more, so they must have been saved in the
  // record in between.
  rec->environment_managed.clear();
  ASSERT_FALSE(SaveInstallation(sb.home, *rec));

  Options o = sb.options();
  o.Gate = gateOpenFor(2);  // config.toml written, the variables not yet
  ASSERT_EQ(Remove(Ctx(), o).error.Text(), "E_CODEX_RUNNING: cliente iniciado");
  auto res = Remove(Ctx(), sb.options());
  ASSERT_FALSE(res.error) << res.error.Text();
  // Had the values been lost, the variables would look like the user's own and would be listed
  // here as kept.
  EXPECT_TRUE(res.report.preserved_environment.empty());
  EXPECT_FALSE(sb.vars()["OPENAI_API_KEY"].present);
  EXPECT_FALSE(sb.vars()["OPENAI_BASE_URL"].present);
}

TEST(Remove, RestoresPriorStateAndKeepsUserChanges) {
  Sandbox sb;
  writeFile(sb.file("config.toml"), kUserConfig);
  // The empty expected value says that the variable is absent so far. It gives the user a base URL
  // of their own, which the install replaces and the removal must bring back.
  ASSERT_FALSE(sb.env->Set(Ctx(), "OPENAI_BASE_URL", {}, sz("https://api.example.org/v1")));
  auto applied = Apply(Ctx(), sb.options());
  ASSERT_FALSE(applied.error) << applied.error.Text();

  Options o = sb.options();
  bool hook_ran = false;
  o.RestoreHistory = [&]() -> base::Error {
    hook_ran = true;
    // The config.toml write comes before the hook.
    EXPECT_EQ(readFile(sb.file("config.toml")).find("veltrasquimore"), std::string::npos);
    return {};
  };
  auto res = Remove(Ctx(), o);
  ASSERT_FALSE(res.error) << res.error.Text();
  EXPECT_TRUE(hook_ran);
  EXPECT_TRUE(res.report.complete);
  EXPECT_TRUE(res.report.config_changed);
  // One more than in KeepsChangedVariableAndForeignCatalog: there the edited catalog stays in
  // place, here it is deleted.
  EXPECT_EQ(res.report.backups.size(), 2u);
  auto vars = sb.vars();
  EXPECT_FALSE(vars["OPENAI_API_KEY"].present);
  EXPECT_TRUE(vars["OPENAI_BASE_URL"] == sz("https://api.example.org/v1"));
  EXPECT_FALSE(exists(sb.file(kCatalogFile)));
  auto cfg = readFile(sb.file("config.toml"));
  EXPECT_NE(cfg.find("theme = \"dark\""), std::string::npos);
  EXPECT_EQ(cfg.find("X-Proxy-Key"), std::string::npos);
  auto info = InstallationInfo(sb.home);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->active);
  EXPECT_TRUE(info->removed_at.has_value());

  // A second removal has nothing to do.
  auto again = Remove(Ctx(), sb.options());
  ASSERT_FALSE(again.error) << again.error.Text();
  EXPECT_TRUE(again.report.complete);
  EXPECT_FALSE(again.report.config_changed);
  // Equal positions mean that the backups member found is the one written as null.
  EXPECT_EQ(ToJson(again.report).find("\"backups\":null"), ToJson(again.report).find("\"backups\""));
}

// What the removal puts back, by the values found before the first Apply.
TEST(Remove, RestorePlan) {
  // The default value, which means that the variable is absent.
  const environment::Value none;
  struct Case {
    std::string name;
    environment::Value key_before, base_before, key_after, base_after;
  } cases[] = {
      {"prior user values", sz("sk-user-prior-123456"), sz("https://api.example.org/v1"), sz("sk-user-prior-123456"),
       sz("https://api.example.org/v1")},
      {"nothing before", none, none, none, none},
      {"before key was the managed key", sz(kKey), sz("https://api.example.org/v1"), none,
       sz("https://api.example.org/v1")},
      {"before base was the gateway", sz("sk-user-prior-123456"), sz(build::kGatewayBaseURL), none, none},
  };
  // A prior value comes back unless it was already the managed one. The two variables are not
  // treated alike: a prior key equal to kKey drops only the key and the user's base URL returns,
  // but a prior base equal to the gateway drops both, even a key of the user's own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    if (c.key_before.present) ASSERT_FALSE(sb.env->Set(Ctx(), "OPENAI_API_KEY", {}, c.key_before));
    if (c.base_before.present) ASSERT_FALSE(sb.env->Set(Ctx(), "OPENAI_BASE_URL", {}, c.base_before));
    ASSERT_FALSE(Apply(Ctx(), sb.options()).error);
    auto res = Remove(Ctx(), sb.options());
    ASSERT_FALSE(res.error) << res.error.Text();
    EXPECT_TRUE(res.report.preserved_environment.empty());
    auto vars = sb.vars();
    EXPECT_TRUE(vars["OPENAI_API_KEY"] == c.key_after) << vars["OPENAI_API_KEY"].value;
    EXPECT_TRUE(vars["OPENAI_BASE_URL"] == c.base_after) << vars["OPENAI_BASE_URL"].value;
  }
}

TEST(Remove, KeepsChangedVariableAndForeignCatalog) {
  Sandbox sb;
  ASSERT_FALSE(Apply(Ctx(), sb.options()).error);
  // The user points the key elsewhere and edits the catalog.
  ASSERT_FALSE(sb.env->Set(Ctx(), "OPENAI_API_KEY", sz(kKey), sz("sk-user-own-key-000000")));
  // One extra space makes the file differ from the built-in catalog, which is enough for the
  // removal to treat it as the user's and leave it.
  writeFile(sb.file(kCatalogFile), catalog::Bytes() + " ");
  auto res = Remove(Ctx(), sb.options());
  ASSERT_FALSE(res.error) << res.error.Text();
  // The changed variable is kept and named, while the base URL, still as installed, is removed.
  // One edited variable does not hold back the other.
  EXPECT_EQ(res.report.preserved_environment, std::vector<std::string>{"OPENAI_API_KEY"});
  EXPECT_TRUE(sb.vars()["OPENAI_API_KEY"] == sz("sk-user-own-key-000000"));
  EXPECT_FALSE(sb.vars()["OPENAI_BASE_URL"].present);
  EXPECT_TRUE(exists(sb.file(kCatalogFile)));
  EXPECT_EQ(res.report.backups.size(), 1u);
}

TEST(Remove, NeverConfiguredHomeWritesNothing) {
  Sandbox sb;
  writeFile(sb.file("config.toml"), kUserConfig);
  auto res = Remove(Ctx(), sb.options());
  ASSERT_FALSE(res.error) << res.error.Text();
  EXPECT_TRUE(res.report.complete);
  EXPECT_TRUE(res.report.auth_unchanged);
  EXPECT_NE(ToJson(res.report).find("\"backups\":null"), std::string::npos);
  // A removal with nothing to undo must not even create the state folder.
  EXPECT_FALSE(exists(StateDir(sb.home)));
  EXPECT_EQ(readFile(sb.file("config.toml")), kUserConfig);
}

TEST(Remove, ConfiguredWithoutRecordDerivesManagedValues) {
  Sandbox sb;
  // Configure, then forget the record and receipts: only config.toml tells.
  ASSERT_FALSE(Apply(Ctx(), sb.options()).error);
  // Deletes record and receipts together, so InstallationInfo has to fall back on config.toml,
  // where the managed key can still be read.
  fs::remove_all(FsPath(StateDir(sb.home)));
  auto info = InstallationInfo(sb.home);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->active);
  EXPECT_TRUE(info->environment_managed["OPENAI_API_KEY"] == sz(kKey));
  EXPECT_FALSE(exists(InstallationPath(sb.home))) << "a derived record is not saved";

  auto res = Remove(Ctx(), sb.options());
  ASSERT_FALSE(res.error) << res.error.Text();
  // No prior values are known in this case, so both variables are simply removed.
  EXPECT_FALSE(sb.vars()["OPENAI_API_KEY"].present);
  EXPECT_FALSE(sb.vars()["OPENAI_BASE_URL"].present);
}

TEST(Exclusion, PendingInstallAndPendingRemovalRefuseEachOther) {
  Sandbox sb;
  Options o = sb.options();
  o.FailAt = "config";
  // The stop leaves an open journal, and that is what makes Remove refuse. Completing the install
  // below lifts it.
  ASSERT_TRUE(Apply(Ctx(), o).error);
  auto rm = Remove(Ctx(), sb.options());
  EXPECT_EQ(rm.error.Text(), "E_INSTALL_PENDING: termine a configuracao interrompida antes de remover");
  ASSERT_FALSE(Apply(Ctx(), sb.options()).error);

  Options ro = sb.options();
  // The gate closes after two answers, when the removal is already recorded as pending but the
  // variables are not yet given back.
  ro.Gate = gateOpenFor(2);
  auto stopped = Remove(Ctx(), ro);
  ASSERT_EQ(stopped.error.Text(), "E_CODEX_RUNNING: cliente iniciado");
  auto blocked = Apply(Ctx(), sb.options());
  EXPECT_EQ(blocked.error.Text(), "E_UNINSTALL_PENDING: conclua a remocao antes de reinstalar");
  // Finishing the removal lifts the block.
  ASSERT_FALSE(Remove(Ctx(), sb.options()).error);
  ASSERT_FALSE(Apply(Ctx(), sb.options()).error);
}

TEST(Installation, AgeLines) {
  Installation rec;
  const base::SystemTime t0 = *base::ParseRfc3339("2026-12-01T10:00:00Z");
  EXPECT_EQ(rec.Age(t0), "Configuracao anterior encontrada (data indisponivel).");
  rec.installed_at = t0;
  using namespace std::chrono;
  struct Case {
    nanoseconds after;
    std::string line;
  } cases[] = {
      {-seconds(1), "Configuracao anterior encontrada (relogio divergente)."},
      {seconds(59), "Configurado ha menos de 1 minuto."},
      {minutes(59) + seconds(59), "Configurado ha 59 minuto(s)."},
      {hours(1), "Configurado ha 1 hora(s)."},
      {hours(23) + minutes(59), "Configurado ha 23 hora(s)."},
      {hours(24), "Configurado ha 1 dia(s)."},
      {hours(24 * 9 + 23), "Configurado ha 9 dia(s)."},
  };
  // Each unit rounds down: 59 minutes and 59 seconds stay 59 minutes, and 9 days and 23 hours stay
  // 9 days. A record dated one second in the future reports a diverging clock instead of a
  // negative age.
  for (const auto& c : cases) EXPECT_EQ(rec.Age(t0 + c.after), c.line);
}

TEST(Installation, RecordRoundTripsWithZeroTimes) {
  Installation rec;
  rec.active = true;
  rec.installed_at = *base::ParseRfc3339("2026-12-01T10:00:00.5Z");
  rec.environment_before["OPENAI_API_KEY"] = {};
  rec.owns_ferretkit = true;
  const std::string json = ToJson(rec);
  // A time that is not set is written as the zero time of year one and read back as no value, so
  // the member stays in the JSON.
  EXPECT_NE(json.find("\"removed_at\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(json.find("workspace_network_before"), std::string::npos);
  auto back = InstallationFromJson(json);
  ASSERT_TRUE(back);
  // Comparing the rewritten text covers each written member at once, among them the half second in
  // installed_at and the empty environment value.
  EXPECT_EQ(ToJson(*back), json);
  EXPECT_FALSE(back->removed_at.has_value());
}

TEST(Conversations, FindsRolloutFilesOnly) {
  Sandbox sb;
  auto has = HasStoredConversations(sb.home);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  writeFile(sb.file("sessions/2026/12/notes.txt"), "x");
  EXPECT_FALSE(*HasStoredConversations(sb.home));
  // Archived conversations count as well, also in compressed form, while the notes file above
  // shows that lying in a conversation folder is not enough.
  writeFile(sb.file("archived_sessions/2026/11/30/rollout-1.jsonl.zst"), "x");
  EXPECT_TRUE(*HasStoredConversations(sb.home));

  // A link inside the conversation folders stops the walk.
  std::error_code ec;
  fs::create_directory_symlink(FsPath(sb.dir.File("elsewhere")), FsPath(sb.file("sessions/2026/link")), ec);
  // Creating a link can need rights that the account lacks; the check is then skipped rather than
  // failed.
  if (!ec) {
    auto linked = HasStoredConversations(sb.home);
    // The home does hold a conversation file, as just shown, yet the link turns the answer into an
    // error instead of true.
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().Text(), "E_PATH");
  }
}

TEST(Journal, JsonRoundTripIsExact) {
  Sandbox sb;
  writeFile(sb.file("auth.json"), kAuthWithKey);
  auto auth = safeio::Read(sb.file("auth.json"));
  ASSERT_TRUE(auth);
  // Calls prepare directly, so the transaction is as it stands before its first save: planned,
  // with no step done.
  auto t = prepare(Ctx(), *auth, sb.options());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->files.size(), 2u);
  EXPECT_TRUE(t->auth_migration.has_value());
  const std::string json = ToJson(*t);
  // Members in their order; the ones not yet filled are left out.
  size_t at = 0;
  for (const char* key : {"\"version\":2", "\"id\"", "\"home\"", "\"settings\":{\"Provider\"", "\"files\"",
                          "\"environment_before\"", "\"environment_after\"", "\"phase\":\"prepared\"",
                          "\"migrate_api_key\":true", "\"auth_migration\"", "\"auth_baseline\":{\"exists\":true,\"sha256\""}) {
    // Each search starts where the last one matched, so a member that moved ahead of its
    // predecessor is not found.
    size_t next = json.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  // These are filled in by later steps or by a superseding run, so a fresh transaction must leave
  // them out.
  for (const char* key : {"\"backup\"", "\"protected_backup\"", "\"supersedes\""}) {
    EXPECT_EQ(json.find(key), std::string::npos) << key;
  }
  auto back = TransactionFromJson(json);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == *t);
  EXPECT_EQ(ToJson(*back), json);
  EXPECT_TRUE(journal::ParseID(t->id).has_value());
  // The candidate of an already configured file is the file itself.
  auto again = configurationCandidate(t->files.back().after, sb.options());
  ASSERT_TRUE(again);
  // Editing a configured file again must give the same bytes. Otherwise each further Apply would
  // see a change where there is none.
  EXPECT_EQ(*again, t->files.back().after);
}

TEST(Journal, AbsentAuthFingerprintIsEmptyHash) {
  auto fp = fingerprint(safeio::Snapshot{});
  EXPECT_FALSE(fp.exists);
  // This is the SHA-256 of zero bytes, so an absent file and an empty one share the hash and only
  // the exists flag tells them apart.
  EXPECT_EQ(fp.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Journal, IntactChatGPTLogin) {
  struct Case {
    const char* json;
    bool intact;
  } cases[] = {
      {R"({"tokens":{"id_token":"i","access_token":"a","refresh_token":"r"}})", true},
      {R"({"auth_mode":"chatgpt","tokens":{"id_token":"i","access_token":"a","refresh_token":"r"}})", true},
      {R"({"auth_mode":"apikey","tokens":{"id_token":"i","access_token":"a","refresh_token":"r"}})", false},
      {R"({"tokens":{"id_token":"i","access_token":"a"}})", false},
      {R"({"tokens":{"id_token":"i","access_token":"a","refresh_token":""}})", false},
      {R"({"tokens":null})", false},
  };
  // Intact means three non-empty tokens and a mode that is either missing or "chatgpt". One empty
  // token or the mode "apikey" is enough to fail, and so is a file that does not exist.
  for (const auto& c : cases) EXPECT_EQ(intactChatGPTLogin(safeio::Snapshot{true, c.json}), c.intact) << c.json;
  EXPECT_FALSE(intactChatGPTLogin(safeio::Snapshot{}));
}

}  // namespace
}  // namespace vq::engine

namespace vq::engine {
namespace {
using namespace sandboxtest;

// Conversations that cannot go back never hold the removal up: the rest is
// done, their way back stays recorded, the next removal finishes it, and a
// new install is not refused meanwhile.
TEST(Remove, ConversationsLeftBehindKeepTheirWayBack) {
  Configured sb;
  int calls = 0;
  // Captured by reference, so that changing it between removals decides whether the same hook
  // fails or succeeds.
  base::Error outcome = base::NewError("E_THREAD_MIGRATION_UNAVAILABLE");
  Options o = sb.options();
  o.RestoreHistory = [&]() -> base::Error {
    ++calls;
    return outcome;
  };
  auto res = Remove(Ctx(), o);
  ASSERT_FALSE(res.error) << res.error.Text();
  EXPECT_TRUE(res.report.complete);
  EXPECT_TRUE(res.report.history_pending);
  EXPECT_NE(ToJson(res.report).find("\"history_pending\":true"), std::string::npos) << ToJson(res.report);
  EXPECT_FALSE(sb.vars()["OPENAI_API_KEY"].present);
  auto rec = InstallationInfo(sb.home);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->active);
  EXPECT_FALSE(rec->pending_removal);
  // The removal itself is closed, with active and pending_removal both false, and this separate
  // flag alone keeps the conversations in mind. That is why a new install is not blocked.
  EXPECT_TRUE(rec->history_pending);

  // Still without a client: asked again, still recorded, still complete.
  auto again = Remove(Ctx(), o);
  ASSERT_FALSE(again.error) << again.error.Text();
  EXPECT_TRUE(again.report.complete && again.report.history_pending);
  EXPECT_EQ(calls, 2);
  // With one, the next removal finishes only the move back.
  outcome = {};
  auto done = Remove(Ctx(), o);
  ASSERT_FALSE(done.error) << done.error.Text();
  EXPECT_FALSE(done.report.history_pending);
  // The settings went back in the first removal, so this run changes nothing but the conversations
  // and the flag.
  EXPECT_FALSE(done.report.config_changed);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(InstallationInfo(sb.home)->history_pending);
  ASSERT_FALSE(Remove(Ctx(), o).error);
  EXPECT_EQ(calls, 3) << "nothing left to move back";

  // A new install over a removal that left conversations is accepted.
  outcome = base::NewError("E_THREAD_MIGRATION_UNAVAILABLE");
  ASSERT_FALSE(Apply(Ctx(), sb.options()).error);
  ASSERT_FALSE(Remove(Ctx(), o).error);
  auto fresh = Apply(Ctx(), sb.options());
  ASSERT_FALSE(fresh.error) << fresh.error.Text();
  // The new install takes over the conversations that were left behind, so the old way back is no
  // longer waiting.
  EXPECT_FALSE(InstallationInfo(sb.home)->history_pending);
}

// A run that is ending stops at the hook: the removal stays pending.
TEST(Remove, CancelledHistoryRestoreLeavesTheRemovalPending) {
  Configured sb;
  base::ContextWithCancel run = base::WithCancel(base::Context::Background());
  Options o = sb.options();
  o.RestoreHistory = [&]() -> base::Error {
    // Cancelling inside the hook is what makes the difference: with a live context a hook error is
    // noted and the removal completes, as in the test above, but in a cancelled run the error is
    // returned.
    run.cancel();
    return base::NewError("E_THREAD_MIGRATION_CLIENT_ACTIVE");
  };
  auto res = Remove(run.ctx, o);
  EXPECT_EQ(res.error.Text(), "E_THREAD_MIGRATION_CLIENT_ACTIVE");
  EXPECT_TRUE(InstallationInfo(sb.home)->pending_removal);
  // The variables come after the hook in a removal, so they are still set when the run stops
  // there.
  EXPECT_TRUE(sb.vars()["OPENAI_API_KEY"].present);
}

}  // namespace
}  // namespace vq::engine

namespace vq::engine {
namespace {
using namespace sandboxtest;

constexpr std::string_view kUserModelConfig = "# minha config\nmodel = \"gpt-5.5\"\n\n[tui]\ntheme = \"dark\"\n";
constexpr std::string_view kKeyLogin = "{\"OPENAI_API_KEY\":\"sk-user-0123456789\",\"auth_mode\":\"apikey\"}";
constexpr std::string_view kChatGPTLogin =
    "{\"OPENAI_API_KEY\": \"sk-user-0123456789\", \"auth_mode\": \"chatgpt\", \"tokens\": {\"id_token\": \"i\", "
    "\"access_token\": \"a\", \"refresh_token\": \"r\"}}";

std::optional<std::string> maybeRead(const std::string& p) {
  // Absence becomes nullopt, so a comparison with an expected optional tells a missing file from
  // an empty one.
  return exists(p) ? std::optional<std::string>(readFile(p)) : std::nullopt;
}

bool has(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The removal gives back what the install changed in auth.json and
// config.toml where the user left it, and names what the user changed.
TEST(Remove, GivesBackLoginAndSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> config, auth;
    std::function<void(Sandbox&)> user;  // between install and removal
    std::function<void(Sandbox&, Options&)> stop;  // a first removal that stops part-way
    // An empty string in want_auth has a meaning of its own: auth.json must be gone after the
    // removal.
    std::optional<std::string> want_config, want_auth;  // nullopt: as before the install
    std::vector<std::string> not_restored;
    // False where the user edited config.toml after the install. The result is then neither the
    // old nor the installed text, so the test looks for single lines instead of comparing the
    // whole file.
    bool exact_config = true;
  };
  // A complete login made after the install. The removal must leave it in place and name auth.json
  // as not restored.
  const std::string user_auth = "{\"auth_mode\":\"chatgpt\",\"tokens\":{\"id_token\":\"i2\",\"access_token\":\"a2\","
                                "\"refresh_token\":\"r2\"}}";
  const std::vector<Case> cases = {
      {"api-key login and model", std::string(kUserModelConfig), std::string(kKeyLogin), nullptr, nullptr, {}, {}, {}},
      {"chatgpt login with a stored key", std::string(kUserModelConfig), std::string(kChatGPTLogin), nullptr, nullptr,
       {}, {}, {}},
      {"no config.toml before", std::nullopt, std::string(kKeyLogin), nullptr, nullptr, {}, {}, {}},
      {"removal stopped after config.toml", std::string(kUserModelConfig), std::string(kKeyLogin), nullptr,
       [](Sandbox&, Options& o) { o.Gate = gateOpenFor(2); }, {}, {}, {}},
      {"user logged in again", std::string(kUserModelConfig), std::string(kKeyLogin),
       [&](Sandbox& sb) { writeFile(sb.file("auth.json"), user_auth); }, nullptr, {}, user_auth, {"auth.json"}},
      {"stored key was the proxy key", std::string(kUserModelConfig),
       "{\"OPENAI_API_KEY\":\"" + std::string(kKey) + "\"}", nullptr, nullptr, {}, std::string(), {"auth.json:managed-key"}},
      {"user edited config.toml elsewhere", std::string(kUserModelConfig), std::string(kKeyLogin),
       [](Sandbox& sb) { writeFile(sb.file("config.toml"), readFile(sb.file("config.toml")) + "\n[extra]\nk = 1\n"); },
       nullptr, std::nullopt, {}, {}, false},
      {"user chose another model", std::string(kUserModelConfig), std::string(kKeyLogin),
       [](Sandbox& sb) {
         std::string c = readFile(sb.file("config.toml"));
         // Replaces the model the install wrote with one the user picked, which the removal has to
         // keep and report.
         writeFile(sb.file("config.toml"), base::ReplaceAll(c, "model = \"gpt-6.2-kestrel\"", "model = \"o3\""));
       },
       nullptr, std::nullopt, {}, {"config.toml:model"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    if (c.config) writeFile(sb.file("config.toml"), *c.config);
    if (c.auth) writeFile(sb.file("auth.json"), *c.auth);
    auto applied = Apply(Ctx(), sb.options());
    ASSERT_FALSE(applied.error) << applied.error.Text();
    // Makes sure the install really changed auth.json; without a change, getting the old text back
    // would prove nothing.
    ASSERT_NE(maybeRead(sb.file("auth.json")), c.auth);
    if (c.user) c.user(sb);
    if (c.stop) {
      Options o = sb.options();
      c.stop(sb, o);
      // The first removal has to fail here. The complete one that follows then starts from a
      // half-done state and must reach the same end as an undisturbed run.
      ASSERT_TRUE(Remove(Ctx(), o).error);
    }
    auto res = Remove(Ctx(), sb.options());
    ASSERT_FALSE(res.error) << res.error.Text();
    EXPECT_TRUE(res.report.complete && res.report.auth_unchanged);
    EXPECT_EQ(res.report.not_restored, c.not_restored) << ToJson(res.report);
    auto config = maybeRead(sb.file("config.toml"));
    if (c.exact_config) {
      // Without a wanted text the original is expected, and where there was no config.toml before,
      // that is nullopt, so the file must be gone again.
      EXPECT_EQ(config, c.want_config ? c.want_config : c.config);
    } else {
      ASSERT_TRUE(config);
      EXPECT_EQ(config->find("veltrasquimore"), std::string::npos) << *config;
      EXPECT_EQ(config->find("model_provider"), std::string::npos) << *config;
      // A model the user chose stays, here "o3"; otherwise the one from before the install
      // returns, even when another part of the file was edited.
      EXPECT_NE(config->find(has(c.not_restored, "config.toml:model") ? "model = \"o3\"" : "model = \"gpt-5.5\""),
                std::string::npos)
          << *config;
      EXPECT_NE(config->find("theme = \"dark\""), std::string::npos);
    }
    auto auth = maybeRead(sb.file("auth.json"));
    if (c.want_auth && c.want_auth->empty()) {
      EXPECT_FALSE(auth) << "the proxy key is not given back";
    } else {
      EXPECT_EQ(auth, c.want_auth ? c.want_auth : c.auth);
    }
    // Only an entry that starts with "auth.json" speaks against a restored login, be it the user's
    // new file or the withheld proxy key. "config.toml:model" concerns the other file, so the flag
    // is still expected there.
    EXPECT_EQ(res.report.auth_restored, c.not_restored.empty() || !c.not_restored[0].starts_with("auth.json"));
    EXPECT_FALSE(sb.vars()["OPENAI_API_KEY"].present);
  }
}

}  // namespace
}  // namespace vq::engine
