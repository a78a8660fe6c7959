/*
 * Runs migrateLocalHistories on a made-up home of SQLite rows and rollout files and checks what it
 * leaves. Scenario builds the home, its Migrate starts a run, and Dump turns the state into one
 * text, so two homes can be compared by string equality. Several tests make a reference with an
 * undisturbed run, stop another run at a named fault point, run again and expect the reference's
 * dump. Leftovers lists the files that a finished run should not leave. Faults enter in two ways:
 * HistoryOptions::fault is passed to the run, while base::ScopedFaultHook works only when armed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <set>

#include "internal/base/faultpoint.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_testutil_test.hpp"

namespace vq::probe {
namespace {

namespace fs = std::filesystem;
using testutil::FsPath;
using testutil::Home;
using testutil::Query;
using testutil::ReadFile;
using testutil::SampleAs;
using testutil::Sql;

constexpr std::string_view kX = "0a000000-0000-4000-8000-00000000000a";  // the chat of the three-file family
// This and the next are the ids in the names of the family's two parent files. The headers of both
// files carry kX, and only kX has a thread row.
constexpr std::string_view kPA = "0a000000-0000-4000-8000-0000000000a1";
constexpr std::string_view kPB = "0a000000-0000-4000-8000-0000000000b2";
constexpr std::string_view kY = "0b000000-0000-4000-8000-00000000000b";  // index only
constexpr std::string_view kZ = "0c000000-0000-4000-8000-00000000000c";  // compressed
constexpr std::string_view kW = "0d000000-0000-4000-8000-00000000000d";  // archived
constexpr std::string_view kV = "0e000000-0000-4000-8000-00000000000e";  // another gateway

base::Context bg() { return base::Context::Background(); }

std::string rel(std::string_view name) {
  return "sessions/2026/12/21/rollout-2026-12-21T10-00-00-" + std::string(name) + ".jsonl";
}

// The first pattern closes the key right after model_provider, so it cannot match
// model_provider_id, which needs its own pass. Each replaced value grows by one byte.
std::string Othergw(std::string s) {
  s = base::ReplaceAll(s, "\"model_provider\":\"openai\"", "\"model_provider\":\"othergw\"");
  return base::ReplaceAll(s, "\"model_provider_id\":\"openai\"", "\"model_provider_id\":\"othergw\"");
}

// A home holding the kinds of chats a real one does.
struct Scenario {
  Home h;
  std::string journal = historyJournalFolder(h.home);

  Scenario() {
    // Builds a chain in which each file continues the one before: kPA is the root, kPB names kPA
    // as its base and kX names kPB. Each end_byte_offset is the full size of the parent, so a
    // change in a parent's length makes the child's header wrong until it is rewritten.
    std::string a = SampleAs(kX);
    std::string pa = h.Rollout(rel(kPA), a);
    std::string b = testutil::HeaderLine(kX, "openai",
                                         ",\"history_base\":{\"thread_id\":\"" + std::string(kPA) +
                                             "\",\"end_byte_offset\":" + std::to_string(a.size()) + "}") +
                    "{\"type\":\"event_msg\",\"payload\":{}}\n";
    h.Rollout(rel(kPB), b);
    std::string c = testutil::HeaderLine(kX, "openai",
                                         ",\"history_base\":{\"thread_id\":\"" + std::string(kPB) +
                                             "\",\"end_byte_offset\":" + std::to_string(b.size()) + "}") +
                    testutil::SettingsLine(kX, "openai", "gpt-5.5", "gpt-5.5");
    std::string pc = h.Rollout(rel(kX), c);
    h.Thread(kX, pc, "openai", "paginated", false, "família");
    h.Turn(kPA, "t1", 848, 10136);
    h.Turn(kPA, "t2", 10136, 15298);
    h.Cursor(kPA, 15298, 10136);
    h.Turn(kX, "t3", 0, static_cast<int64_t>(c.size()));
    h.Cursor(kX, static_cast<int64_t>(c.size()));

    // A row whose file does not exist; it accounts for MissingLocal being 1 in the round trip.
    h.Thread(kY, h.path(rel(kY)), "openai");

    // Only the .zst file is on disk while the row names the plain .jsonl path, so a run has to
    // find the compressed twin.
    h.Rollout(rel(kZ) + ".zst", testutil::Compress(SampleAs(kZ)));
    h.Thread(kZ, h.path(rel(kZ)), "openai");
    h.Turn(kZ, "t1", 848, 10136);
    h.Cursor(kZ, 15298);

    std::string w = "archived_sessions/rollout-2026-12-20T10-00-00-" + std::string(kW) + ".jsonl";
    h.Thread(kW, h.Rollout(w, SampleAs(kW)), "openai", "paginated", true);
    h.Cursor(kW, 15298);

    h.Thread(kV, h.Rollout(rel(kV), Othergw(SampleAs(kV))), "othergw");
    h.Turn(kV, "t1", 849, 10138);  // line boundaries: "othergw" is one byte longer
  }

  // Everything a migration may change, with the home's path taken out.
  std::string Dump() const {
    std::string out = Query(h.state(), "SELECT id,model_provider,rollout_path,archived FROM threads ORDER BY id") +
                      Query(h.hist(), "SELECT thread_id,turn_id,rollout_byte_offset,rollout_end_byte_offset "
                                      "FROM thread_turns ORDER BY 1,2") +
                      Query(h.hist(), "SELECT * FROM thread_history_projection_state ORDER BY 1");
    // A map orders the files by path, since directory iteration has no fixed order and two dumps
    // must match byte for byte.
    std::map<std::string, std::string> files;
    for (std::string_view top : {"sessions", "archived_sessions"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(FsPath(h.path(top)), ec); !ec && it != fs::end(it); ++it) {
        if (!it->is_regular_file()) continue;
        std::string p = it->path().string();
        std::string bytes = ReadFile(p);
        // Hashes the decompressed text, because the same text may compress to other bytes; the
        // prefix still tells a compressed file from a plain one.
        if (p.ends_with(".zst")) bytes = "zst:" + testutil::Decompress(bytes);
        files[p] = safeio::Hash(bytes);
      }
    }
    for (std::string_view folder : {"origins", "physical-origins"}) {
      // With an error_code, a folder that does not exist yet gives an empty loop instead of an
      // exception.
      std::error_code ec;
      for (auto it = fs::directory_iterator(FsPath(testutil::Join(journal, folder)), ec); !ec && it != fs::end(it);
           ++it) {
        files[it->path().string()] = ReadFile(it->path().string());
      }
    }
    for (const auto& [k, v] : files) out += k + "=" + v + "\n";
    // Each Scenario has its own home path; without this, the dumps of two scenarios would differ
    // in their paths alone.
    return base::ReplaceAll(out, h.home, "<HOME>");
  }

  base::Error Migrate(std::string_view target, ThreadMigrationReport& report, HistoryOptions options = {},
                      std::shared_ptr<const historySelection> selection = nullptr) {
    return migrateLocalHistories(bg(), h.home, journal, target, nullptr, options, std::move(selection), report);
  }
};

TEST(HistoryMigration, InstallThenRemovalRoundTrip) {
  Scenario s;
  std::string start = s.Dump();

  ThreadMigrationReport install;
  auto e = s.Migrate("veltrasquimore", install);
  ASSERT_FALSE(e) << e.Text() << "\n" << ToJson(install);
  EXPECT_TRUE(install.Complete);
  // Five thread rows but six files: kPA and kPB add two files without rows, and kY is a row
  // without a file. The row of kY is still migrated, which gives it two entries below.
  EXPECT_EQ(install.Discovered, 5);
  EXPECT_EQ(install.Migrated, 5);
  EXPECT_EQ(install.MissingLocal, 1);
  EXPECT_EQ(install.PhysicalFiles, 6);
  EXPECT_EQ(install.VerifiedProviders, 5);
  EXPECT_EQ(install.Failed, 0);
  EXPECT_EQ(install.BackupDirectory, s.journal);
  std::vector<std::string> y_entries;
  for (const auto& en : install.Entries) {
    if (en.ID == kY) y_entries.push_back(en.Status);
  }
  EXPECT_EQ(y_entries, (std::vector<std::string>{"migrated", "index_only_missing_local_history"}));
  // Only the named values moved.
  EXPECT_EQ(Query(s.h.state(), "SELECT DISTINCT model_provider FROM threads"), "veltrasquimore\n");
  std::string a = ReadFile(s.h.path(rel(kPA)));
  EXPECT_EQ(a, base::ReplaceAll(base::ReplaceAll(SampleAs(kX), "\"model_provider\":\"openai\"",
                                                 "\"model_provider\":\"veltrasquimore\""),
                                "\"model_provider_id\":\"openai\"", "\"model_provider_id\":\"veltrasquimore\""));
  // The new name is 8 bytes longer than openai (14 against 6). One renamed value lies before
  // offset 848 and the other between 848 and 10136, so 848 becomes 856, 10136 becomes 10152 and
  // 15298 becomes 15314.
  EXPECT_EQ(Query(s.h.hist(), "SELECT rollout_byte_offset,rollout_end_byte_offset FROM thread_turns WHERE "
                              "thread_id='" + std::string(kPA) + "' ORDER BY turn_id"),
            "856|10152\n10152|15314\n");
  EXPECT_EQ(Query(s.h.hist(), "SELECT next_rollout_byte_offset,items_revision_byte_offset FROM "
                              "thread_history_projection_state WHERE thread_id='" + std::string(kPA) + "'"),
            "15314|10152\n");
  // The child's base offset moved with every edit of its parent.
  EXPECT_NE(ReadFile(s.h.path(rel(kPB))).find("\"end_byte_offset\":15314}"), std::string::npos);
  // The receipt keeps the provider kV had before the install, which differs from the openai that
  // the removal below names as its target.
  EXPECT_EQ(ReadFile(testutil::Join(s.journal, "origins/" + std::string(kV) + ".json")),
            "{\"ID\":\"" + std::string(kV) + "\",\"Provider\":\"othergw\",\"Header\":\"othergw\"}");
  EXPECT_TRUE(fs::exists(FsPath(testutil::Join(s.journal, "physical-origins/" + std::string(kPA) + ".json"))));
  EXPECT_FALSE(fs::exists(FsPath(testutil::Join(s.journal, "pending-family.json"))));

  // A second install finds nothing to do.
  std::string installed = s.Dump();
  ThreadMigrationReport again;
  auto again_err = s.Migrate("veltrasquimore", again);
  ASSERT_FALSE(again_err) << again_err.Text() << "\n" << ToJson(again);
  EXPECT_EQ(again.Migrated, 0);
  EXPECT_EQ(again.AlreadyConfigured, 5);
  EXPECT_EQ(s.Dump(), installed);

  ThreadMigrationReport removal;
  e = s.Migrate("openai", removal);
  ASSERT_FALSE(e) << e.Text() << "\n" << ToJson(removal);
  EXPECT_EQ(removal.Migrated, 5);
  EXPECT_EQ(removal.VerifiedProviders, 0);
  // Dump covers the receipt folders too, so this also proves that the receipts are gone and that
  // kV is back at othergw although the target was openai.
  EXPECT_EQ(s.Dump(), start);
}

// Files under the home that a finished run may leave: the client's own and
// the migration's kept state (origins and the ledger of proven files; no
// copy of any conversation). Anything else is a leftover.
std::vector<std::string> Leftovers(const Scenario& s) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(FsPath(s.h.home)); it != fs::end(it); ++it) {
    if (it->is_directory() && !it->is_symlink()) continue;
    std::string p = it->path().string();
    std::string name = it->path().filename().string();
    std::string parent = it->path().parent_path().filename().string();
    // For JSON files the parent folder counts: the same id.json elsewhere, or a name in the
    // origins folders that is no history id, is reported. The 5 is the length of .json.
    bool kept = name.ends_with(".sqlite") || name.ends_with(".sqlite-wal") || name.ends_with(".sqlite-shm") ||
                ((name.ends_with(".jsonl") || name.ends_with(".jsonl.zst")) && name.starts_with("rollout-")) ||
                ((parent == "origins" || parent == "physical-origins") && name.ends_with(".json") &&
                 matchHistoryID(name.substr(0, name.size() - 5))) ||
                (parent == "history-v1" && name == kDoneLedger);
    if (!kept) out.push_back(base::ReplaceAll(p, s.h.home, "<HOME>"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The home as it is, copied aside and put back: the disk at a kill.
void CopyTree(const std::string& from, const std::string& to) {
  // Without this, files that exist only in the destination would survive the copy, and a restored
  // home would mix two states of the disk.
  fs::remove_all(FsPath(to));
  fs::copy(FsPath(from), FsPath(to), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// A run of the install stopped at the first reach of `point`: its journal stays.
void StopAt(Scenario& s, std::string_view point) {
  HistoryOptions crash;
  crash.fault = [point](std::string_view p) -> base::Error {
    return p == point ? base::NewError("parada simulada") : base::Error();
  };
  ThreadMigrationReport first;
  // A fatal failure here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // end the test as well.
  ASSERT_TRUE(s.Migrate("veltrasquimore", first, crash)) << point;
}

// The family journal a stopped run left.
familyIntent PendingFamily(const Scenario& s) {
  // Dereferences the decoded result directly, so call it only while a well-formed
  // pending-family.json exists.
  return *decodeFamily(ReadFile(testutil::Join(s.journal, "pending-family.json")));
}

// The stops lie on both sides of the commit. Up to commit.after-receipts the journal is still
// pending, so the second run recovers one transaction; at driver.after-commit there is nothing
// left to recover, hence 0. The end state has to be the same in each case.
TEST(HistoryMigration, CrashAtEachCommitBoundaryIsFinishedByTheNextRun) {
  Scenario reference;
  ThreadMigrationReport ref;
  ASSERT_FALSE(reference.Migrate("veltrasquimore", ref));
  std::string want = reference.Dump();

  struct Case {
    std::string point;
    int64_t recovered;
  } cases[] = {
      {"commit.before-begin", 1}, {"commit.before-replace", 1}, {"commit.after-replace", 1},
      {"commit.after-commit", 1}, {"commit.after-receipts", 1}, {"driver.after-commit", 0},
  };
  for (const auto& c : cases) {
    Scenario s;
    HistoryOptions crash;
    bool hit = false;
    crash.fault = [&](std::string_view p) -> base::Error {
      // Fires once, even if the point is reached again. The flag also lets the test assert below
      // that the point was reached at all, so a renamed point cannot pass unnoticed.
      if (p != c.point || hit) return {};
      hit = true;
      return base::NewError("parada simulada");
    };
    ThreadMigrationReport first;
    auto e = s.Migrate("veltrasquimore", first, crash);
    ASSERT_TRUE(hit) << c.point;
    ASSERT_TRUE(e) << c.point;
    ThreadMigrationReport second;
    auto e2 = s.Migrate("veltrasquimore", second);
    ASSERT_FALSE(e2) << c.point << ": " << e2.Text();
    EXPECT_EQ(second.RecoveredTransactions, c.recovered) << c.point;
    EXPECT_TRUE(second.Complete) << c.point;
    EXPECT_EQ(s.Dump(), want) << c.point;
    EXPECT_EQ(Leftovers(s), std::vector<std::string>{}) << c.point;
  }
}

// A kill at a file call: the disk as it was at that moment (no way out of
// the stopped run cleaned anything) is finished by the next run, which leaves
// the same history and nothing of any name behind. Install and removal.
TEST(HistoryMigration, KillAtFileCallsLeavesNothingBehind) {
  for (std::string_view target : {"veltrasquimore", "openai"}) {
    const bool removal = target == "openai";
    // A removal runs on an installed home.
    auto prepared = [&](Scenario& s) {
      ThreadMigrationReport r;
      return removal ? s.Migrate("veltrasquimore", r) : base::Error();
    };
    Scenario reference;
    ASSERT_FALSE(prepared(reference));
    ThreadMigrationReport ref;
    ASSERT_FALSE(reference.Migrate(target, ref));
    const std::string want = reference.Dump();
    ASSERT_EQ(Leftovers(reference), std::vector<std::string>{});

    // Every point of one run, in order, by name and occurrence.
    std::vector<std::pair<std::string, int>> points;
    {
      Scenario s;
      ASSERT_FALSE(prepared(s));
      // Numbers each name from 1, so a pair with 3 means the third reach of that point. The later
      // runs find the same moment again only if a run on an equal home reaches its points in the
      // same order.
      std::map<std::string, int> seen;
      auto note = [&](std::string_view p) -> base::Error {
        points.push_back({std::string(p), ++seen[std::string(p)]});
        return {};
      };
      base::ScopedFaultHook hook(note);
      if (!hook.armed()) GTEST_SKIP() << "fault points are armed only in the test build";
      HistoryOptions o;
      o.fault = note;
      ThreadMigrationReport r;
      ASSERT_FALSE(s.Migrate(target, r, o));
    }
    ASSERT_GT(points.size(), 10u);
    // A spread of the points: every history point and every file kind, and
    // every seventh of the rest.
    std::vector<std::pair<std::string, int>> chosen;
    std::set<std::string> kinds;
    for (size_t i = 0; i < points.size(); ++i) {
      std::string kind = points[i].first.substr(0, points[i].first.find(':'));
      // The insert runs for each point, so the first of each kind is taken wherever it lies; i % 7
      // adds indexes 0, 7, 14 and so on.
      if (kinds.insert(kind).second || i % 7 == 0) chosen.push_back(points[i]);
    }
    for (const auto& [point, occurrence] : chosen) {
      const std::string label = std::string(target) + " " + point + " #" + std::to_string(occurrence);
      Scenario s;
      ASSERT_FALSE(prepared(s));
      testkit::TempDir aside;
      const std::string snapshot = aside.File("home");
      std::map<std::string, int> seen;
      bool killed = false;
      auto kill = [&](std::string_view p) -> base::Error {
        // Once killed, each later point fails too, so the stopped run gets past no further fault
        // point while it unwinds.
        if (killed) return base::NewError("parada simulada");
        // The count goes up only for the chosen name, as the left test short-circuits. For
        // occurrence 3 the first two reaches return no error and the third kills.
        if (std::string(p) != point || ++seen[std::string(p)] != occurrence) return {};
        killed = true;
        // The copy is taken before the error is returned, while the run is still inside the call;
        // what its error handling then deletes is missing from s but kept in the snapshot.
        CopyTree(s.h.home, snapshot);
        return base::NewError("parada simulada");
      };
      {
        base::ScopedFaultHook hook(kill);
        HistoryOptions o;
        o.fault = kill;
        ThreadMigrationReport first;
        (void)s.Migrate(target, first, o);
      }
      ASSERT_TRUE(killed) << label;
      // Puts the disk back as it was at the kill, undoing what the first run did on its way out.
      CopyTree(snapshot, s.h.home);
      ThreadMigrationReport second;
      auto e = s.Migrate(target, second);
      EXPECT_FALSE(e) << label << ": " << e.Text() << "\n" << ToJson(second);
      EXPECT_EQ(second.Failed, 0) << label;
      EXPECT_EQ(s.Dump(), want) << label;
      EXPECT_EQ(Leftovers(s), std::vector<std::string>{}) << label;
    }
  }
}

// A journal of an earlier build, which staged whole copies in a backup
// folder, is finished by this one: before any file was replaced, and with
// the first file already replaced. Its folder goes afterwards.
TEST(HistoryMigration, EarlierBuildsJournalIsFinished) {
  Scenario reference;
  ThreadMigrationReport ref;
  ASSERT_FALSE(reference.Migrate("veltrasquimore", ref));
  const std::string want = reference.Dump();
  for (bool replaced : {false, true}) {
    Scenario s;
    // The code below rewrites the journal of this stop into the earlier form: the candidates move
    // from beside the rollouts into backup-4242, and the candidate and provider values are
    // cleared. At this point no rollout has been replaced yet.
    ASSERT_NO_FATAL_FAILURE(StopAt(s, "commit.before-begin"));
    const std::string pending = testutil::Join(s.journal, "pending-family.json");
    familyIntent intent = PendingFamily(s);
    intent.version = kStagedFamily;
    intent.dir = "backup-4242";
    const std::string dir = testutil::Join(s.journal, intent.dir);
    std::string first_candidate;
    for (auto& f : intent.files) {
      if (f.old_hash == f.new_hash) continue;
      testutil::WriteFile(testutil::Join(dir, stagedName(f.number, "original")), ReadFile(f.path));
      testutil::WriteFile(testutil::Join(dir, stagedName(f.number, "candidate")), ReadFile(f.candidate));
      // Despite its name this holds the path of the first changed rollout. Only that file equals
      // it, so with replaced set one file gets its new content and the others stay old.
      if (first_candidate.empty()) first_candidate = f.path;
      if (replaced && first_candidate == f.path) testutil::WriteFile(f.path, ReadFile(f.candidate));
      // Has to come after the copies above, which read the candidate's bytes for the staged file
      // and for the replaced rollout.
      fs::remove(FsPath(f.candidate));
      f.candidate.clear();
      f.provider.clear();
    }
    testutil::WriteFile(testutil::Join(dir, kUncommittedMarker), "");
    const std::string bytes = familyJson(intent);
    ASSERT_EQ(bytes.find("Candidate"), std::string::npos);
    testutil::WriteFile(testutil::Join(dir, "family.json"), bytes);
    testutil::WriteFile(pending, bytes);

    ThreadMigrationReport second;
    auto e = s.Migrate("veltrasquimore", second);
    ASSERT_FALSE(e) << replaced << ": " << e.Text();
    EXPECT_EQ(second.RecoveredTransactions, 1) << replaced;
    EXPECT_EQ(s.Dump(), want) << replaced;
    EXPECT_EQ(Leftovers(s), std::vector<std::string>{}) << replaced;
  }
}

// A replay that cannot go on (the user wrote to the family's last file after
// its first was replaced) gives the first its old bytes back from the file
// kept beside it, then the family is planned afresh.
TEST(HistoryMigration, AbandonedReplayPutsTheKeptFileBack) {
  Scenario s;
  const std::string pa = s.h.path(rel(kPA)), px = s.h.path(rel(kX));
  const std::string before = ReadFile(pa);
  HistoryOptions crash;
  // The point may be reached for other files first; the comparison makes sure the run stops only
  // once kPA itself has new content.
  crash.fault = [&](std::string_view p) -> base::Error {
    return p == "commit.after-replace" && ReadFile(pa) != before ? base::NewError("parada simulada") : base::Error();
  };
  ThreadMigrationReport first;
  ASSERT_TRUE(s.Migrate("veltrasquimore", first, crash));
  ASSERT_NE(ReadFile(pa), before);
  // Changes the last file of the family behind the journal's back, so its content is neither the
  // old nor the new one planned there.
  testutil::WriteFile(px, ReadFile(px) + "{\"type\":\"event_msg\",\"payload\":{}}\n");

  // Stopped at the first plan after the replay: the replay's work alone.
  HistoryOptions stop;
  // Without this stop the second run would go on to migrate the family again, and the restored
  // bytes of kPA could not be seen.
  stop.fault = [](std::string_view p) -> base::Error {
    return p == "stage.before-candidate" ? base::NewError("parada simulada") : base::Error();
  };
  ThreadMigrationReport second;
  ASSERT_TRUE(s.Migrate("veltrasquimore", second, stop));
  EXPECT_EQ(second.RecoveredTransactions, 1);
  EXPECT_EQ(ReadFile(pa), before);
  EXPECT_FALSE(fs::exists(FsPath(testutil::Join(s.journal, "pending-family.json"))));

  ThreadMigrationReport third;
  auto e = s.Migrate("veltrasquimore", third);
  ASSERT_FALSE(e) << e.Text() << "\n" << ToJson(third);
  EXPECT_EQ(third.Failed, 0);
  // No reference dump fits here, since kX has one more line; the check is that no row is left on
  // another provider.
  EXPECT_EQ(Query(s.h.state(), "SELECT count(*) FROM threads WHERE model_provider<>'veltrasquimore'"), "0\n");
  EXPECT_EQ(Leftovers(s), std::vector<std::string>{});
}

// A rerun finds every rollout in the ledger as the install left it and reads
// none of them; a file the client wrote to since is read again.
TEST(HistoryMigration, RerunReadsOnlyWhatChanged) {
  Scenario s;
  ThreadMigrationReport install;
  ASSERT_FALSE(s.Migrate("veltrasquimore", install));
  ASSERT_TRUE(fs::exists(FsPath(testutil::Join(s.journal, kDoneLedger))));
  const std::string px = s.h.path(rel(kX));
  // The added line names no provider, so the rerun must read the file again yet count nothing as
  // migrated.
  testutil::WriteFile(px, ReadFile(px) + "{\"type\":\"event_msg\",\"payload\":{}}\n");
  std::vector<std::string> read;
  base::ScopedFaultHook hook([&](std::string_view p) -> base::Error {
    if (p == "safeio.stream.after-stat") read.push_back("x");
    return {};
  });
  if (!hook.armed()) GTEST_SKIP() << "fault points are armed only in the test build";
  ThreadMigrationReport again;
  auto e = s.Migrate("veltrasquimore", again);
  ASSERT_FALSE(e) << e.Text().substr(0, 2000) << ToJson(again).substr(0, 3000);
  EXPECT_EQ(again.Migrated, 0);
  EXPECT_EQ(read.size(), 1u);  // the one file written since
  // Moving away forgets the ledger.
  ThreadMigrationReport removal;
  ASSERT_FALSE(s.Migrate("openai", removal));
  EXPECT_FALSE(fs::exists(FsPath(testutil::Join(s.journal, kDoneLedger))));
  EXPECT_EQ(Leftovers(s), std::vector<std::string>{});
}

// A candidate beside a rollout that is gone or changed before anything
// moved: the journal goes and the family moves afresh.
TEST(HistoryMigration, LostCandidateBeforeAnythingMovedIsPlannedAgain) {
  Scenario reference;
  ThreadMigrationReport ref;
  ASSERT_FALSE(reference.Migrate("veltrasquimore", ref));
  for (bool gone : {false, true}) {
    Scenario s;
    ASSERT_NO_FATAL_FAILURE(StopAt(s, "commit.before-begin"));
    auto intent = PendingFamily(s);
    for (auto& f : intent.files) {
      if (f.candidate.empty()) continue;
      // Spoils each candidate in one of two ways, deleted or overwritten. The rollouts still hold
      // their original bytes at commit.before-begin, so nothing has to be undone.
      if (gone) {
        fs::remove(FsPath(f.candidate));
      } else {
        testutil::WriteFile(f.candidate, "{}\n");
      }
    }
    ThreadMigrationReport second;
    auto e = s.Migrate("veltrasquimore", second);
    ASSERT_FALSE(e) << gone << ": " << e.Text();
    EXPECT_EQ(second.RecoveredTransactions, 1) << gone;
    EXPECT_EQ(s.Dump(), reference.Dump()) << gone;
    EXPECT_EQ(Leftovers(s), std::vector<std::string>{}) << gone;
  }
}

// Windows' ReplaceFileW can stop half way: the rollout moved to the kept
// name and the candidate not yet under the rollout's. The next run moves the
// candidate in and finishes the family.
TEST(HistoryMigration, ReplacementStoppedHalfWayIsFinished) {
  Scenario reference;
  ThreadMigrationReport ref;
  ASSERT_FALSE(reference.Migrate("veltrasquimore", ref));
  Scenario s;
  ASSERT_NO_FATAL_FAILURE(StopAt(s, "commit.before-replace"));
  auto intent = PendingFamily(s);
  int halves = 0;
  for (const auto& f : intent.files) {
    if (f.candidate.empty()) continue;
    // Makes the half state for each changed file: its path is gone, its old bytes sit under
    // keepName and the candidate is still waiting.
    fs::rename(FsPath(f.path), FsPath(keepName(f)));
    halves++;
  }
  ASSERT_GT(halves, 0);
  ThreadMigrationReport second;
  auto e = s.Migrate("veltrasquimore", second);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(second.RecoveredTransactions, 1);
  EXPECT_EQ(s.Dump(), reference.Dump());
  EXPECT_EQ(Leftovers(s), std::vector<std::string>{});
}

// Each case stops an install before its first replacement, spoils the journal or the state it
// describes, and expects the next run to refuse instead of guessing. The expected code is looked
// for inside the error text, which begins with the same recovery prefix in each case.
TEST(HistoryMigration, ReplayRefusals) {
  struct Case {
    std::string name;
    std::function<void(Scenario&)> spoil;
    std::string code;
  } cases[] = {
      {"a candidate outside its rollout's folder",
       [](Scenario& s) {
         std::string p = testutil::Join(s.journal, "pending-family.json");
         auto intent = *decodeFamily(ReadFile(p));
         for (auto& f : intent.files) {
           if (!f.candidate.empty()) f.candidate = testutil::Join(s.journal, testutil::Base(f.candidate));
         }
         testutil::WriteFile(p, familyJson(intent));
       },
       "E_THREAD_MIGRATION_INVALID_JOURNAL"},
      {"a swap stopped half way whose candidate changed since",
       [](Scenario& s) {
         auto intent = PendingFamily(s);
         for (const auto& f : intent.files) {
           if (f.candidate.empty()) continue;
           fs::rename(FsPath(f.path), FsPath(keepName(f)));
           // With the rollout already moved to its kept name, the candidate is what would take its
           // place, but its bytes are no longer those the journal was written for.
           testutil::WriteFile(f.candidate, "{}\n");
         }
       },
       "E_THREAD_MIGRATION_CONFLICT"},
      {"receipt outside the origin folders",
       [](Scenario& s) {
         std::string p = testutil::Join(s.journal, "pending-family.json");
         auto intent = *decodeFamily(ReadFile(p));
         ASSERT_FALSE(intent.receipts.empty());
         std::string sep(1, base::path::kSeparator);
         // The path still begins with origins but climbs out through .., so a test of the prefix
         // alone would accept it.
         intent.receipts[0].rel = "origins" + sep + ".." + sep + intent.receipts[0].rel;
         testutil::WriteFile(p, familyJson(intent));
       },
       "E_THREAD_MIGRATION_INVALID_JOURNAL"},
      {"a row changed by someone else",
       [](Scenario& s) { Sql(s.h.state(), "UPDATE threads SET model_provider='outro' WHERE id='" + std::string(kW) + "'"); },
       "E_THREAD_MIGRATION_CONFLICT"},
      {"not JSON",
       [](Scenario& s) { testutil::WriteFile(testutil::Join(s.journal, "pending-family.json"), "{"); },
       "E_THREAD_MIGRATION_INVALID_JOURNAL"},
  };
  for (const auto& c : cases) {
    Scenario s;
    ASSERT_NO_FATAL_FAILURE(StopAt(s, "commit.before-begin"));
    c.spoil(s);
    ThreadMigrationReport second;
    auto e = s.Migrate("veltrasquimore", second);
    ASSERT_TRUE(e) << c.name;
    // 38 is the length of the prefix with its colon and space.
    EXPECT_EQ(e.Text().substr(0, 38), "E_THREAD_MIGRATION_RECOVERY_REQUIRED: ") << c.name;
    EXPECT_NE(e.Text().find(c.code), std::string::npos) << c.name << ": " << e.Text();
    // The refused journal stays in place, so a later run still meets it.
    EXPECT_TRUE(fs::exists(FsPath(testutil::Join(s.journal, "pending-family.json")))) << c.name;
  }
}

}  // namespace
}  // namespace vq::probe
