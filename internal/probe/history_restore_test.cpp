/*
 * Checks the way back from the product provider by running the forward migration on a small home,
 * undoing it, and comparing rollouts, database rows and project files with copies taken
 * beforehand. The model tests share one fixture: it seeds three chats, install moves them forward,
 * and the move back then works from the records install left in the home's folders. Snapshots
 * therefore have to be read before install, and changes standing for the user's own work come
 * after it. The project file test follows the same pattern without a database.
 */
#include <gtest/gtest.h>

#include "internal/probe/history.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_models.hpp"
#include "internal/probe/history_projects.hpp"
#include "internal/probe/history_restore.hpp"
#include "internal/probe/history_testutil_test.hpp"

namespace vq::probe {
namespace {

using testutil::HeaderLine;
using testutil::Home;
using testutil::Query;
using testutil::ReadFile;
using testutil::SettingsLine;
using testutil::Sql;

constexpr std::string_view kA = "0a000000-0000-4000-8000-00000000000a";  // left alone by the user
constexpr std::string_view kB = "0b000000-0000-4000-8000-00000000000b";  // used on another model since
constexpr std::string_view kC = "0c000000-0000-4000-8000-00000000000c";  // on a catalog model already

base::Context bg() { return base::Context::Background(); }

// The id is part of the file name, so the same call finds a chat's rollout both when seeding it
// and when reading it back.
std::string rel(std::string_view id) {
  return "sessions/2026/12/21/rollout-2026-12-21T10-00-00-" + std::string(id) + ".jsonl";
}

// Three chats against a catalog of two models: "gpt-5.5" is not in it, so A and B get replaced,
// while C's "cat-b" is in it and stays.
struct ModelHome {
  Home h;
  const std::vector<std::string> catalog = {"cat-a", "cat-b"};

  ModelHome() {
    for (auto [id, model] : {std::pair{kA, "gpt-5.5"}, {kB, "gpt-5.5"}, {kC, "cat-b"}}) {
      std::string path = h.Rollout(rel(id), HeaderLine(id, "openai") + SettingsLine(id, "openai", model, model));
      h.Thread(id, path, "openai");
      // Thread takes no model, so the row gets its model in a second statement; row and rollout
      // must agree before install.
      Sql(h.state(), "UPDATE threads SET model='" + std::string(model) + "' WHERE id='" + std::string(id) + "'");
    }
  }
  std::string rollout(std::string_view id) const { return ReadFile(h.path(rel(id))); }
  std::string rows() const { return Query(h.state(), "SELECT id,model_provider,model FROM threads ORDER BY id"); }

  // Runs the forward path in two halves, rollouts first and then the rows' models. The second half
  // is given modelSelectionFolder, the folder the move back reads its recorded models from. It
  // returns void because ASSERT macros need that, and a failed one leaves install only, not the
  // calling test.
  void install() {
    auto sel = migrationSelection("veltrasquimore", "cat-a", catalog);
    ASSERT_TRUE(sel);
    ThreadMigrationReport moved;
    auto e = migrateLocalHistories(bg(), h.home, historyJournalFolder(h.home), "veltrasquimore", nullptr, {}, *sel,
                                   moved);
    ASSERT_FALSE(e) << e.Text() << ToJson(moved);
    ModelSelectionReport models;
    e = ReconcileThreadModels(bg(), h.home, modelSelectionFolder(h.home), "veltrasquimore", nullptr, "cat-a",
                              catalog, models);
    ASSERT_FALSE(e) << e.Text();
    // A and B go from "gpt-5.5" to "cat-a"; C is not counted.
    ASSERT_EQ(models.Changed, 2);
  }
};

// The move back gives each chat the model the reconciliation replaced, in the
// rollout and the row; a chat the user went on with under another model keeps
// it; a second run changes nothing.
TEST(HistoryRestore, ModelsGoBackWithTheProvider) {
  ModelHome m;
  const std::string a = m.rollout(kA), c = m.rollout(kC);
  const std::string rows = m.rows();
  auto none = HasRecordedMove(m.h.home);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  m.install();
  EXPECT_NE(m.rollout(kA).find("\"model\":\"cat-a\""), std::string::npos) << m.rollout(kA);
  EXPECT_EQ(Query(m.h.state(), "SELECT model FROM threads WHERE id='" + std::string(kA) + "'"), "cat-a\n");
  auto moved = HasRecordedMove(m.h.home);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);

  // The user goes on with B under the other catalog model.
  const std::string b_line = SettingsLine(kB, "veltrasquimore", "cat-b", "cat-b");
  {
    std::string path = m.h.path(rel(kB));
    testutil::WriteFile(path, m.rollout(kB) + b_line);
  }
  // The row has to change along with the rollout, since the row's model decides whether a recorded
  // chat is still given its old one.
  Sql(m.h.state(), "UPDATE threads SET model='cat-b' WHERE id='" + std::string(kB) + "'");
  const std::string b_used = m.rollout(kB);

  ThreadMigrationReport back;
  auto e = moveBackLocalHistories(bg(), m.h.home, nullptr, back);
  ASSERT_FALSE(e) << e.Text() << ToJson(back);
  // A alone counts: B's row now holds "cat-b" instead of the written "cat-a", and C has no
  // recorded change.
  EXPECT_EQ(back.ModelsRestored, 1);
  EXPECT_EQ(m.rollout(kA), a);
  EXPECT_EQ(m.rollout(kC), c);
  // B moves back in its provider names and nothing else, so its earlier settings line keeps the
  // "cat-a" that install wrote.
  EXPECT_EQ(m.rollout(kB), base::ReplaceAll(base::ReplaceAll(b_used, "\"model_provider\":\"veltrasquimore\"",
                                                              "\"model_provider\":\"openai\""),
                                            "\"model_provider_id\":\"veltrasquimore\"",
                                            "\"model_provider_id\":\"openai\""));
  EXPECT_EQ(m.rows(), base::ReplaceAll(rows, std::string(kB) + "|openai|gpt-5.5", std::string(kB) + "|openai|cat-b"));
  moved = HasRecordedMove(m.h.home);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);

  ThreadMigrationReport again;
  ASSERT_FALSE(moveBackLocalHistories(bg(), m.h.home, nullptr, again));
  EXPECT_EQ(again.ModelsRestored, 0);
  EXPECT_EQ(m.rollout(kA), a);
}

// A move back that stops after the rollouts moved: the rerun finds the
// rollouts done and gives the rows their models.
TEST(HistoryRestore, RowsFollowOnTheNextRun) {
  ModelHome m;
  const std::string a = m.rollout(kA);
  const std::string rows = m.rows();
  m.install();
  ThreadMigrationReport back;
  // Does the rollout half of the move back by itself, which leaves the rows with the models
  // install wrote.
  ASSERT_FALSE(migrateLocalHistories(bg(), m.h.home, historyJournalFolder(m.h.home), "openai", nullptr, {},
                                     *restoreSelection(m.h.home), back));
  EXPECT_EQ(m.rollout(kA), a);
  EXPECT_EQ(Query(m.h.state(), "SELECT model FROM threads WHERE id='" + std::string(kA) + "'"), "cat-a\n");
  ThreadMigrationReport rerun;
  ASSERT_FALSE(moveBackLocalHistories(bg(), m.h.home, nullptr, rerun));
  // Nobody used B in this test, so its row still holds "cat-a" and goes back together with A's.
  EXPECT_EQ(rerun.ModelsRestored, 2);
  EXPECT_EQ(m.rollout(kA), a);
  EXPECT_EQ(m.rows(), rows);
}

// A record that does not decode costs nothing but its models.
TEST(HistoryRestore, BrokenRecordIsSkipped) {
  ModelHome m;
  m.install();
  testutil::WriteFile(testutil::Join(testutil::Join(modelSelectionFolder(m.h.home), "selection-1"),
                                     "previous-models.json"),
                      "{not json");
  auto changes = recordedModelChanges(modelSelectionFolder(m.h.home));
  ASSERT_TRUE(changes);
  // The two real changes, A and B, are still read although a broken file lies in a folder under
  // the same root.
  EXPECT_EQ(changes->size(), 2u);
  ThreadMigrationReport back;
  ASSERT_FALSE(moveBackLocalHistories(bg(), m.h.home, nullptr, back));
  EXPECT_EQ(back.ModelsRestored, 2);
}

// Project files come back from their backups where they still hold what the
// reconciliation wrote; one the user changed since stays and is named.
TEST(HistoryRestore, ProjectFilesComeBack) {
  Home h;
  const std::string root = projectModelsFolder(h.home);
  const std::string one = testutil::Join(h.home, "p1/.codex/config.toml");
  const std::string two = testutil::Join(h.home, "p2/.codex/config.toml");
  const std::string before = "# projeto\nmodel = \"gpt-5.5\"\nmodel_provider = \"openai\"\n";
  testutil::WriteFile(one, before);
  testutil::WriteFile(two, before);
  const std::vector<std::string> catalog = {"cat-a", "cat-b"};
  for (const std::string& f : {one, two}) {
    auto changed = rewriteProjectModelFile(f, root, catalog, "cat-a", [] { return base::Error(); });
    ASSERT_TRUE(changed) << changed.error().Text();
    ASSERT_TRUE(*changed);
  }
  ASSERT_NE(ReadFile(one), before);
  // One added line is enough to make the content differ from the hash recorded at the rewrite.
  const std::string mine = ReadFile(two) + "approval_policy = \"never\"\n";
  testutil::WriteFile(two, mine);

  ProjectRestore out;
  ASSERT_FALSE(RestoreProjectFiles(bg(), h.home, nullptr, out));
  EXPECT_EQ(ReadFile(one), before);
  EXPECT_EQ(ReadFile(two), mine);
  // Paths are reported in cleaned native form, so the expected ones are cleaned before comparing.
  EXPECT_EQ(out.restored, std::vector<std::string>{base::path::native::Clean(one)});
  EXPECT_EQ(out.kept, std::vector<std::string>{base::path::native::Clean(two)});
  // Settled records go: a second removal has nothing to say.
  ProjectRestore again;
  // The record of the kept file is gone too, so it is not named a second time.
  ASSERT_FALSE(RestoreProjectFiles(bg(), h.home, nullptr, again));
  EXPECT_TRUE(again.restored.empty() && again.kept.empty());
}

}  // namespace
}  // namespace vq::probe
