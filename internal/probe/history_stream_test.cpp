#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/strings.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_io.hpp"
#include "internal/probe/history_testutil_test.hpp"

namespace vq::probe {
namespace {

namespace fs = std::filesystem;
using testutil::HeaderLine;
using testutil::SettingsLine;

constexpr std::string_view kID = "22222222-0000-4000-8000-000000000001";
constexpr std::string_view kOther = "22222222-0000-4000-8000-000000000002";

base::Context bg() { return base::Context::Background(); }

historyNode nodeFor(std::string path, std::string_view provider = "openai") {
  historyNode n;
  n.path = std::move(path);
  n.physical = std::string(kID);
  n.header.id = std::string(kID);
  n.header.provider = std::string(provider);
  return n;
}

base::Result<std::pair<std::string, TransformResult>> transform(std::string_view content, size_t buffer = 0) {
  historyNode n = nodeFor("x.jsonl");
  StringReader in(content);
  StringWriter out;
  auto r = transformHistory(bg(), in, out, n, "veltrasquimore", {}, buffer);
  if (!r) return base::Fail(r.error());
  return std::make_pair(out.out, *r);
}

TEST(HistoryStream, TransformRecords) {
  std::string content = HeaderLine(kID, "openai") + "\r\n  \n" + HeaderLine(kOther, "openai") +
                        // both quoted names: only the settings rewrite sees it
                        R"({"type":"event_msg","note":"\"session_meta\"","payload":{"type":"thread_settings_applied","thread_id":")" +
                        std::string(kID) + R"(","thread_settings":{"model_provider_id":"openai"}}})" "\n" +
                        HeaderLine(kID, "openai");
  auto big = transform(content);
  ASSERT_TRUE(big) << big.error().Text();
  auto tiny = transform(content, 16);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(big->first, tiny->first);
  EXPECT_EQ(big->second.edits, tiny->second.edits);
  EXPECT_EQ(big->second.size, static_cast<int64_t>(content.size()));
  ASSERT_EQ(big->second.edits.size(), 3u);
  std::string want = base::ReplaceAll(content, "\"model_provider\":\"openai\"}}\n",
                                      "\"model_provider\":\"veltrasquimore\"}}\n");
  want = base::ReplaceAll(want, HeaderLine(kOther, "veltrasquimore"), HeaderLine(kOther, "openai"));
  want = base::ReplaceAll(want, "\"model_provider_id\":\"openai\"", "\"model_provider_id\":\"veltrasquimore\"");
  EXPECT_EQ(big->first, want);
  for (const auto& e : big->second.edits) {
    EXPECT_EQ(content.substr(e.start, e.end - e.start), "\"openai\"");
  }

  struct Case {
    std::string content, code;
  } cases[] = {
      {"", "E_THREAD_MIGRATION_HEADER"},
      {HeaderLine(kID, "openai") + "{}", "E_THREAD_MIGRATION_FORMAT"},
      {HeaderLine(kID, "openai") + "{\"a\":\n", "E_THREAD_MIGRATION_INVALID_RECORD"},
      {HeaderLine(kID, "openai") + "[\"session_meta\"]\n", "E_THREAD_MIGRATION_FORMAT"},
      {HeaderLine(kID, "openai") + HeaderLine(kID, "othergw"), "E_THREAD_MIGRATION_HISTORY_SCOPE"},
      {HeaderLine(kOther, "openai"), "E_THREAD_MIGRATION_HISTORY_SCOPE"},
  };
  for (const auto& c : cases) {
    auto r = transform(c.content);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().Text(), c.code) << c.content;
  }
}

struct Staging {
  testkit::TempDir dir;
  std::string journal = dir.File("journal");
  std::string backup = testutil::Join(journal, "backup-1");
  historyJob job{bg(), dir.str(), journal, nullptr, nullptr};
  int prepared = 0;

  Staging() { fs::create_directories(testutil::FsPath(backup)); }
  base::Result<StageResult> stage(const historyNode& n) {
    return job.stageStream(n, "veltrasquimore", {}, [&]() -> base::Result<std::string> {
      ++prepared;
      return backup;
    }, 0);
  }
  bool staged(std::string_view kind) const {
    return fs::exists(testutil::FsPath(testutil::Join(backup, stagedName(0, kind))));
  }
};

TEST(HistoryStream, StagesLargeAndCompressedFiles) {
  // A 9 MiB plain file and a small compressed one.
  std::string big = HeaderLine(kID, "openai");
  std::string filler = "{\"type\":\"response_item\",\"payload\":\"" + std::string(4096, 'x') + "\"}\n";
  while (big.size() < 9u << 20) big += filler;
  big += SettingsLine(kID, "openai", "m", "m");
  std::string small = HeaderLine(kID, "openai") + SettingsLine(kID, "openai", "m", "m");
  for (bool compressed : {false, true}) {
    Staging s;
    std::string content = compressed ? small : big;
    std::string stored = compressed ? testutil::Compress(content) : content;
    std::string path = s.dir.Write(compressed ? "r.jsonl.zst" : "r.jsonl", stored);
    auto r = s.stage(nodeFor(path));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->old_hash, safeio::Hash(stored));
    EXPECT_EQ(r->size, static_cast<int64_t>(content.size()));
    ASSERT_EQ(r->edits.size(), 2u);
    std::string candidate = testutil::ReadFile(testutil::Join(s.backup, "000000-candidate"));
    EXPECT_EQ(safeio::Hash(candidate), r->new_hash);
    std::string decoded = compressed ? testutil::Decompress(candidate) : candidate;
    EXPECT_EQ(decoded, base::ReplaceAll(base::ReplaceAll(content, "\"model_provider\":\"openai\"",
                                                         "\"model_provider\":\"veltrasquimore\""),
                                        "\"model_provider_id\":\"openai\"", "\"model_provider_id\":\"veltrasquimore\""));
    EXPECT_EQ(testutil::ReadFile(testutil::Join(s.backup, "000000-original")), stored);
  }
}

TEST(HistoryStream, NothingToEditStagesNothing) {
  Staging s;
  std::string path = s.dir.Write("r.jsonl.zst", testutil::Compress(HeaderLine(kID, "veltrasquimore")));
  auto r = s.stage(nodeFor(path, "veltrasquimore"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->old_hash, r->new_hash);
  EXPECT_EQ(s.prepared, 0);
  EXPECT_FALSE(s.staged("original"));
}

TEST(HistoryStream, RolloutChangedAfterTheFirstPass) {
  struct Case {
    std::string point, code;
    bool original;
  } cases[] = {
      {"stage.before-copy", "E_THREAD_MIGRATION_BACKUP", false},
      {"stage.before-candidate", "E_THREAD_MIGRATION_WRITE", true},
  };
  for (const auto& c : cases) {
    Staging s;
    std::string path = s.dir.Write("r.jsonl.zst", testutil::Compress(HeaderLine(kID, "openai")));
    s.job.fault = [&](std::string_view p) -> base::Error {
      if (p == c.point) testutil::WriteFile(path, testutil::Compress(HeaderLine(kID, "openai") + "{}\n"));
      return {};
    };
    auto r = s.stage(nodeFor(path));
    ASSERT_FALSE(r) << c.point;
    EXPECT_EQ(migrationCode(r.error()), c.code) << c.point;
    EXPECT_TRUE(base::Is(r.error(), safeio::ErrChanged())) << c.point << ": " << r.error().Text();
    EXPECT_FALSE(s.staged("candidate")) << c.point;
    EXPECT_EQ(s.staged("original"), c.original) << c.point;
  }
  Staging s;
  std::string path = s.dir.Write("r.jsonl.zst", testutil::Compress(HeaderLine(kID, "openai") + HeaderLine(kID, "x")));
  auto r = s.stage(nodeFor(path));
  ASSERT_FALSE(r);
  EXPECT_EQ(migrationCode(r.error()), "E_THREAD_MIGRATION_STREAM");
  EXPECT_NE(r.error().Text().find("E_THREAD_MIGRATION_HISTORY_SCOPE"), std::string::npos);
}

TEST(HistoryStream, CommitSpaceAndRelease) {
  testkit::TempDir dir;
  auto fixed = [](uint64_t v) { return [v](std::string_view) -> base::Result<uint64_t> { return v; }; };
  familyIntent rows_only;
  rows_only.dir = "backup-1";
  EXPECT_TRUE(checkHistoryCommitSpace(dir.str(), rows_only, fixed(kSpaceReserve - 1)));
  EXPECT_FALSE(checkHistoryCommitSpace(dir.str(), rows_only, fixed(kSpaceReserve)));

  familyIntent one = rows_only;
  one.files.push_back({"/x", std::string(kID), std::string(kID), "a", safeio::Hash("new"), 0, {}, {}});
  auto missing = checkHistoryCommitSpace(dir.str(), one, fixed(1ULL << 40));
  EXPECT_EQ(missing.Text().substr(0, 28), "E_THREAD_MIGRATION_CANDIDATE");
  std::string cand = dir.Write("backup-1/000000-candidate", "new");
  EXPECT_FALSE(checkHistoryCommitSpace(dir.str(), one, fixed(1ULL << 40)));

  familyIntent odd = one;
  odd.dir = "backup-x";
  dir.Write("backup-x/000000-candidate", "new");
  releaseStagedCandidates(bg(), dir.str(), odd);
  EXPECT_TRUE(fs::exists(testutil::FsPath(dir.File("backup-x/000000-candidate"))));
  releaseStagedCandidates(bg(), dir.str(), one);
  EXPECT_FALSE(fs::exists(testutil::FsPath(cand)));
}

}  // namespace
}  // namespace vq::probe
