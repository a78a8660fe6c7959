/*
 * Runs the reconciliation against a temporary home with a real SQLite file and checks the report,
 * the rows and the backup. The chat helper sets up a row, reconcile calls the function with a
 * fixed provider and default, and the hook lets a test step in inside the open transaction. The
 * cases cover the choice of rows, the refused inputs, and the rollback after a changed row or a
 * cancelled context.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/probe/history_models.hpp"
#include "internal/probe/history_sqlite.hpp"
#include "internal/probe/history_testutil_test.hpp"

namespace vq::probe {
namespace {

namespace fs = std::filesystem;
using testutil::Home;
using testutil::Query;
using testutil::Sql;

constexpr std::string_view kA = "0a0a0000-0000-4000-8000-000000000001";
constexpr std::string_view kB = "0a0a0000-0000-4000-8000-000000000002";
const std::vector<std::string> kCatalog = {"gpt-6.2-kestrel", "gpt-6.2-wren"};

base::Context bg() { return base::Context::Background(); }

// The model is set by a second statement so that NULL and an empty string can both be stored. It
// is pasted between quotes, so it must not contain a quote itself.
void chat(Home& h, std::string_view id, std::string_view provider, std::optional<std::string> model) {
  h.Thread(id, "/x.jsonl", provider);
  Sql(h.state(), "UPDATE threads SET model=" + (model ? "'" + *model + "'" : std::string("NULL")) + " WHERE id='" +
                     std::string(id) + "'");
}

struct Run {
  ModelSelectionReport report;
  base::Error err;
};

// No stop callback is passed, so only the context can interrupt a run made through this helper.
Run reconcile(Home& h, const std::vector<std::string>& catalog = kCatalog, ModelHook hook = nullptr,
              const base::Context& ctx = bg()) {
  Run r;
  r.err = reconcileThreadModels(ctx, h.home, h.path("backups/veltrasquimore/model-selection-v1"), "veltrasquimore",
                                nullptr, "gpt-6.2-kestrel", catalog, r.report, hook);
  return r;
}

TEST(HistoryModels, ChangesOnlyProductChatsOutsideTheCatalog) {
  Home h;
  // The higher id goes in first; the backup below still lists kA before kB because the rows are
  // read in id order.
  chat(h, kB, "veltrasquimore", "gpt-5.5");
  chat(h, kA, "veltrasquimore", "");
  chat(h, "0a0a0000-0000-4000-8000-000000000003", "veltrasquimore", "gpt-6.2-wren");
  chat(h, "0a0a0000-0000-4000-8000-000000000004", "veltrasquimore", std::nullopt);
  chat(h, "0a0a0000-0000-4000-8000-000000000005", "openai", "gpt-5.5");
  auto r = reconcile(h);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.report.Complete);
  // The five rows split into 2 changed, 1 valid, 1 inherited and 1 of another provider.
  EXPECT_EQ(r.report.Discovered, 5);
  EXPECT_EQ(r.report.Changed, 2);
  EXPECT_EQ(r.report.AlreadyValid, 1);
  EXPECT_EQ(r.report.InheritedDefault, 1);
  EXPECT_EQ(r.report.OtherProviders, 1);
  EXPECT_EQ(Query(h.state(), "SELECT model FROM threads ORDER BY id"),
            "gpt-6.2-kestrel\ngpt-6.2-kestrel\ngpt-6.2-wren\nNULL\ngpt-5.5\n");
  EXPECT_EQ(testutil::ReadFile(r.report.Backup),
            "{\"Version\":1,\"Provider\":\"veltrasquimore\",\"Default\":\"gpt-6.2-kestrel\",\"Changes\":[{\"ID\":\"" +
                std::string(kA) + "\",\"Before\":\"\"},{\"ID\":\"" + std::string(kB) + "\",\"Before\":\"gpt-5.5\"}]}");
  // Nothing left to change: no new backup folder.
  auto again = reconcile(h);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.report.Changed, 0);
  EXPECT_TRUE(again.report.Backup.empty());
}

TEST(HistoryModels, Refusals) {
  {
    testkit::TempDir dir;
    ModelSelectionReport report;
    // The folder holds no database, so the run completes with nothing discovered.
    auto e = reconcileThreadModels(bg(), dir.str(), dir.File("b"), "veltrasquimore", nullptr, "a", {"a"}, report,
                                   nullptr);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_TRUE(report.Complete);
    EXPECT_EQ(report.Discovered, 0);
  }
  std::vector<std::string> many;
  // 257 slugs are one over the limit of 256; dropping the last one below reaches the limit
  // exactly, which is accepted.
  for (int i = 0; i < 257; ++i) many.push_back("m" + std::to_string(i));
  many[0] = "gpt-6.2-kestrel";
  Home h;
  EXPECT_EQ(reconcile(h, many).err.Text(), "E_MODEL_SELECTION_CATALOG: CATALOG");
  many.pop_back();
  EXPECT_FALSE(reconcile(h, many).err);
  EXPECT_EQ(reconcile(h, {"gpt-6.2-kestrel", std::string(1025, 'x')}).err.Text(), "E_MODEL_SELECTION_CATALOG: CATALOG");
  // A slug of blanks is empty once trimmed.
  EXPECT_EQ(reconcile(h, {"gpt-6.2-kestrel", " "}).err.Text(), "E_MODEL_SELECTION_CATALOG: CATALOG");

  chat(h, "not-a-chat-id", "veltrasquimore", "gpt-5.5");
  auto bad = reconcile(h);
  EXPECT_EQ(bad.err.Text(), "E_MODEL_SELECTION_CHAT_ID: CHAT_ID");
  // The id is refused during the read, before a backup folder is made.
  EXPECT_FALSE(fs::exists(testutil::FsPath(h.path("backups"))));
  // With a model from the catalog the same odd id is no longer looked at, so the run passes.
  Sql(h.state(), "UPDATE threads SET model='gpt-6.2-wren'");
  EXPECT_FALSE(reconcile(h).err);
}

TEST(HistoryModels, ConcurrentChangeRollsBackAndKeepsTheBackup) {
  Home h;
  chat(h, kA, "veltrasquimore", "gpt-5.5");
  chat(h, kB, "veltrasquimore", "gpt-5.5");
  // The hook runs before each update. The first call changes kB while kA is being updated, so the
  // later UPDATE of kB, which expects "gpt-5.5", matches no row.
  auto r = reconcile(h, kCatalog, [](Database& db, std::string_view) {
    base::Error e = db.Exec("UPDATE threads SET model='other' WHERE id='" + std::string(kB) + "'");
    EXPECT_FALSE(e);
  });
  EXPECT_EQ(r.err.Text(), "E_MODEL_SELECTION_CONCURRENT_CHANGE: CONCURRENT_CHANGE");
  EXPECT_FALSE(r.report.Complete);
  EXPECT_EQ(r.report.Changed, 0);
  // Both the update of kA and the hook's own write are undone, since they share the connection and
  // its transaction.
  EXPECT_EQ(Query(h.state(), "SELECT model FROM threads ORDER BY id"), "gpt-5.5\ngpt-5.5\n");
  EXPECT_TRUE(fs::exists(testutil::FsPath(r.report.Backup)));

  auto cancelled = base::WithCancel(bg());
  // The context is cancelled after the check for the first change, so that update still runs and
  // the check before the second one stops the run.
  auto c = reconcile(h, kCatalog, [&](Database&, std::string_view) { cancelled.cancel(); }, cancelled.ctx);
  EXPECT_EQ(migrationCode(c.err), "E_THREAD_MIGRATION_NATIVE");
  // The code alone is 31 characters long; the text of the cause after it is not compared.
  EXPECT_EQ(c.err.Text().substr(0, 31), "E_MODEL_SELECTION_CLIENT_ACTIVE");
  EXPECT_EQ(Query(h.state(), "SELECT model FROM threads ORDER BY id"), "gpt-5.5\ngpt-5.5\n");
}

}  // namespace
}  // namespace vq::probe
