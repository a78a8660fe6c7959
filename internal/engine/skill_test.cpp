/*
 * Runs the skill step on homes that a sandbox Apply has just configured, then checks the two
 * status words against the files on disk, the report and the saved installation record. Apply has
 * to come first, because the step accepts config.toml only while its hash equals the one in the
 * report. Gates that refuse or throw at a chosen call stop the step part-way and show what is
 * already on record by then. The removal tests run Remove after the step to check what it takes
 * away and what it leaves.
 */
#include "internal/engine/skill.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <fstream>

#include "buildsettings.hpp"
#include "internal/base/path.hpp"
#include "internal/engine/engine.hpp"
#include "internal/engine/prepare.hpp"
#include "internal/engine/sandbox_test.hpp"
#include "internal/environment/environment.hpp"
#include "internal/fault/fault.hpp"
#include "internal/ferretkit/skillset.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::engine {
namespace {

namespace fs = std::filesystem;
using namespace sandboxtest;

const char* kUserConfig = kPlainUserConfig;

TEST(ConfigureFerretkit, FreshInstallEnablesTheNetwork) {
  Configured c;
  const std::string before = readFile(c.file("config.toml"));
  // Precondition of the step: with a different hash it would end in skipped_changed and install
  // nothing.
  ASSERT_EQ(c.report.config_sha256, safeio::Hash(before));
  // Counted now because the step appends to this same report.
  const size_t backups = c.report.backups.size();

  auto out = ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr);
  EXPECT_EQ(out.skill, "installed");
  EXPECT_EQ(out.network, "enabled");

  auto set = ferretkit::CurrentSet();
  ASSERT_TRUE(set);
  EXPECT_TRUE(ferretkit::Pristine(c.skill(), *set));
  const std::string after = readFile(c.file("config.toml"));
  // The starting config has no such table, so the step adds it whole; the record below therefore
  // says "new-table".
  EXPECT_NE(after.find("[sandbox_workspace_write]\nnetwork_access = true\n"), std::string::npos);
  // The report's hash has to follow the write, otherwise the second run below would take the
  // step's own edit for a change by the user.
  EXPECT_EQ(c.report.config_sha256, safeio::Hash(after));
  EXPECT_TRUE(c.report.config_changed);
  // The backup of the step holds the file as Apply left it, in the
  // transaction's backup folder, sealed: that file holds the customer key.
  ASSERT_EQ(c.report.backups.size(), backups + 1);
  const std::string& backup = c.report.backups.back();
  auto held = readBackup(backup);
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->bytes, before);
  EXPECT_EQ(readFile(backup).find(kKey), std::string::npos);
  EXPECT_TRUE(base::path::native::Within(base::path::native::Join(BackupRoot(c.home), c.report.transaction), backup));

  Installation rec = c.record();
  EXPECT_TRUE(rec.owns_ferretkit);
  EXPECT_EQ(rec.workspace_network_before, "new-table");

  // A second run finds both in place and changes nothing.
  const Report kept = c.report;
  // With no intent pending, already_installed claims nothing new, and ownership stays true only
  // because the first run recorded it. The network edit comes back with an empty state, so the
  // step returns before it makes a backup or writes.
  auto again = ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr);
  EXPECT_EQ(again.skill, "already_installed");
  EXPECT_EQ(again.network, "already_enabled");
  EXPECT_EQ(c.report.backups, kept.backups);
  EXPECT_EQ(readFile(c.file("config.toml")), after);
  EXPECT_TRUE(c.record().owns_ferretkit);
}

TEST(ConfigureFerretkit, HandEditedConfigIsLeftAlone) {
  Configured c;
  // One appended comment changes no setting, yet it changes the hash. The step compares bytes, not
  // meaning, and does so before it records an intent or installs the skill.
  writeFile(c.file("config.toml"), readFile(c.file("config.toml")) + "# edited by hand\n");
  const Report kept = c.report;
  auto out = ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr);
  EXPECT_EQ(out.skill, "skipped_changed");
  EXPECT_EQ(out.network, "not_applied");
  EXPECT_FALSE(exists(c.skill()));
  EXPECT_EQ(c.report.backups, kept.backups);
  EXPECT_EQ(c.report.config_sha256, kept.config_sha256);
}

TEST(ConfigureFerretkit, SetupChecksComeFirst) {
  Configured c;
  struct Case {
    std::string name;
    // Takes the home as well as the report, since the relative path case spoils the argument and
    // not the report.
    std::function<void(Report&, std::string&)> mutate;
  };
  const std::vector<Case> cases = {
      {"empty transaction", [](Report& r, std::string&) { r.transaction.clear(); }},
      {"environment not verified", [](Report& r, std::string&) { r.environment_verified = false; }},
      {"no backups", [](Report& r, std::string&) { r.backups.clear(); }},
      {"relative home", [](Report&, std::string& h) { h = "codex-home"; }},
  };
  for (const auto& k : cases) {
    // Copies, so that one case's damage does not reach the next and each case fails for its own
    // reason alone.
    Report r = c.report;
    std::string home = c.home;
    k.mutate(r, home);
    auto out = ConfigureFerretkit(Ctx(), home, &r, nullptr);
    EXPECT_EQ(out.skill, "skipped_setup") << k.name;
    EXPECT_EQ(out.network, "not_applied") << k.name;
  }
  // A null report is tested before its fields are read, so it gives the same word instead of a
  // crash.
  auto none = ConfigureFerretkit(Ctx(), c.home, nullptr, nullptr);
  EXPECT_EQ(none.skill, "skipped_setup");
  EXPECT_FALSE(exists(c.skill()));
}

// On a fresh install that goes through, the gate is asked three times: before config.toml is read,
// after ownership is saved, and after the backup just before the write. Each block refuses from
// one of these calls on, so moving or adding a gate call in the step shifts the counts used here.
TEST(ConfigureFerretkit, GateStopsWhereItRefuses) {
  // Refusing at once: nothing is installed.
  {
    Configured c;
    auto out = ConfigureFerretkit(Ctx(), c.home, &c.report, [] { return base::NewError("E_BUSY: instalador ativo"); });
    EXPECT_EQ(out.skill, "skipped_busy");
    EXPECT_EQ(out.network, "not_applied");
    EXPECT_FALSE(exists(c.skill()));
  }
  // Refusing after the install: the fresh skill is already recorded as owned,
  // so a later removal still takes it away.
  {
    Configured c;
    const std::string before = readFile(c.file("config.toml"));
    int calls = 0;
    auto out = ConfigureFerretkit(Ctx(), c.home, &c.report, [&]() -> base::Error {
      // Call 1 passes and call 2 refuses, which is after the publish and the ownership record but
      // before the network state is saved.
      return ++calls >= 2 ? base::NewError("E_BUSY: instalador ativo") : base::Error();
    });
    EXPECT_EQ(out.skill, "installed");
    EXPECT_EQ(out.network, "skipped_busy");
    EXPECT_EQ(readFile(c.file("config.toml")), before);
    EXPECT_TRUE(c.record().owns_ferretkit);
    // The step has set this state in memory by now, but saves it only once the second gate call
    // passes.
    EXPECT_TRUE(c.record().workspace_network_before.empty());
  }
  // Refusing before the write: the backup is made, config.toml is not changed.
  {
    Configured c;
    const std::string before = readFile(c.file("config.toml"));
    const size_t backups = c.report.backups.size();
    int calls = 0;
    auto out = ConfigureFerretkit(Ctx(), c.home, &c.report, [&]() -> base::Error {
      // Calls 1 and 2 pass, call 3 refuses.
      return ++calls >= 3 ? base::NewError("E_BUSY: instalador ativo") : base::Error();
    });
    EXPECT_EQ(out.skill, "installed");
    EXPECT_EQ(out.network, "skipped_busy");
    EXPECT_EQ(readFile(c.file("config.toml")), before);
    EXPECT_EQ(c.report.backups.size(), backups + 1);
    // The earlier state is saved ahead of the write, so a stop between the two leaves a record
    // that runs ahead of the file, never a changed file without a record.
    EXPECT_EQ(c.record().workspace_network_before, "new-table");
  }
}

// Each row starts from a different user config and names the words and the recorded state it must
// lead to. An empty state means that the step changed nothing in the network setting.
TEST(ConfigureFerretkit, NetworkWords) {
  struct Case {
    std::string name;
    std::string config;
    std::string skill;
    std::string network;
    std::string state;  // recorded workspace_network_before
  };
  const std::vector<Case> cases = {
      {"already on", "[sandbox_workspace_write]\nnetwork_access = true\n", "installed", "already_enabled", ""},
      {"off", "[sandbox_workspace_write]\nnetwork_access = false # mine\n", "installed", "enabled", "false"},
      {"table without the key", "[sandbox_workspace_write]\nwritable_roots = []\n", "installed", "enabled",
       "missing"},
      {"switched off", "[[skills.config]]\nname = \"ferretkit\"\nenabled = false\n", "disabled", "not_applied", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Configured c(k.config);
    auto out = ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr);
    EXPECT_EQ(out.skill, k.skill);
    EXPECT_EQ(out.network, k.network);
    // Holds in every row: where the step wrote, the report took the new hash, and where it did
    // not, Apply's hash still fits.
    EXPECT_EQ(c.report.config_sha256, safeio::Hash(readFile(c.file("config.toml"))));
    Installation rec = c.record();
    EXPECT_EQ(rec.workspace_network_before, k.state);
    // The disabled row returns before any intent is recorded, so nothing is owned there.
    EXPECT_EQ(rec.owns_ferretkit, k.skill == "installed");
  }
}

TEST(ConfigureFerretkit, UpgradeKeepsTheRecordedOwnership) {
  Configured c;
  auto earlier = ferretkit::EarlierSet();
  ASSERT_TRUE(earlier);
  // The files are planted by the test, as if the skill had been there before this installation.
  // The folder is present, so the step records no intent, and the upgrade must not turn it into an
  // owned one.
  for (const auto& [key, bytes] : *earlier) writeFile(ferretkit::KeyPath(c.skill(), key), bytes);
  auto out = ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr);
  EXPECT_EQ(out.skill, "upgraded");
  EXPECT_EQ(out.network, "enabled");
  EXPECT_FALSE(c.record().owns_ferretkit);
}

TEST(ConfigureFerretkit, PendingRemovalIsSkipped) {
  Configured c;
  Installation rec = c.record();
  rec.pending_removal = true;
  // The step loads the record from disk, so the flag has to be saved. SaveInstallation returns an
  // error that is false on success.
  ASSERT_FALSE(SaveInstallation(c.home, rec));
  auto out = ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr);
  EXPECT_EQ(out.skill, "skipped_state");
  EXPECT_EQ(out.network, "not_applied");
  EXPECT_FALSE(exists(c.skill()));
}

TEST(ConfigureFerretkit, RemovalTakesTheOwnedSkillAway) {
  Configured c;
  ASSERT_EQ(ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr).skill, "installed");
  // A neighbouring skill under the same parent folder, to show that the removal deletes the owned
  // folder and not the whole skills tree.
  writeFile(base::path::native::Join(c.home, "skills/other/SKILL.md"), "other");
  auto removed = Remove(Ctx(), c.options());
  ASSERT_FALSE(removed.error) << removed.error.Text();
  EXPECT_FALSE(exists(c.skill()));
  EXPECT_EQ(readFile(base::path::native::Join(c.home, "skills/other/SKILL.md")), "other");
}

// The result keeps only the words; the run's collector keeps why.
TEST(ConfigureFerretkit, FailureWordsRecordTheirCause) {
  {
    Configured c;
    auto col = std::make_shared<fault::Collector>();
    auto out = ConfigureFerretkit(fault::WithCollector(Ctx(), col), c.home, &c.report,
                                  [] { return base::NewError("E_BUSY: instalador ativo"); });
    EXPECT_EQ(out.skill, "skipped_busy");
    auto details = col->Details();
    // Exactly one entry: the cause is recorded where the word is chosen and not again on the way
    // out.
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].operation, "engine.skill");
    // The code comes from the gate's own error and survives the annotation with the status word.
    EXPECT_EQ(details[0].code, "E_BUSY");
  }
  // A bug is recorded as what was thrown, not as a fault in the user's files.
  {
    Configured c;
    auto col = std::make_shared<fault::Collector>();
    // The gate throws on its first call, inside the try block of ConfigureFerretkit, so the
    // exception becomes a pair of words and does not reach the caller.
    auto out = ConfigureFerretkit(fault::WithCollector(Ctx(), col), c.home, &c.report,
                                  []() -> base::Error { throw std::out_of_range("vector::_M_range_check"); });
    EXPECT_EQ(out.skill, "skipped_internal");
    // Not "not_applied": an exception can come from any point of the step, so the catch cannot say
    // whether the network edit was made.
    EXPECT_EQ(out.network, "not_verified");
    auto details = col->Details();
    ASSERT_EQ(details.size(), 1u);
    EXPECT_NE(details[0].message.find("vector::_M_range_check"), std::string::npos) << details[0].message;
  }
}

// A network state that can no longer be put back leaves network access on,
// the removal completes, and the collector says why.
TEST(ConfigureFerretkit, RemovalRecordsAFailedNetworkRestore) {
  Configured c;
  ASSERT_EQ(ConfigureFerretkit(Ctx(), c.home, &c.report, nullptr).network, "enabled");
  std::string config = readFile(c.file("config.toml"));
  const std::string on = "network_access = true";
  // Guards the replace below, which would throw if the text were not found.
  ASSERT_NE(config.find(on), std::string::npos);
  // Still valid TOML, but a string where a boolean belongs, so the recorded state cannot be put
  // back over it. The edit also makes the file differ from what the install left, which rules out
  // restoring it whole.
  config.replace(config.find(on), on.size(), "network_access = 'yes'");
  writeFile(c.file("config.toml"), config);

  auto col = std::make_shared<fault::Collector>();
  auto removed = Remove(fault::WithCollector(Ctx(), col), c.options());
  ASSERT_FALSE(removed.error) << removed.error.Text();
  // The failed restore does not hold back the rest of the removal.
  EXPECT_TRUE(removed.report.complete);
  EXPECT_NE(readFile(c.file("config.toml")).find("network_access = 'yes'"), std::string::npos);
  auto details = col->Details();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].operation, "engine.network-restore");
  EXPECT_EQ(details[0].message, config::kMsgUnexpectedType);
}

}  // namespace
}  // namespace vq::engine
