/*
 * Checks the rewrite of provider names in a JSONL rollout, moving them from "openai" to
 * "veltrasquimore". The first test feeds strings to transformHistory and compares output, edits
 * and error codes. The staging tests put a plain or zstd rollout in a temporary folder, call
 * stageBeside through Staging, and compare the returned hashes and candidate path with what is on
 * disk. The last test covers the steps around a commit: the check for free space and a present
 * candidate, then the release of staged files.
 */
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

// The thread being migrated; nodeFor puts it in both id fields of the node. Records carrying
// kOther stand for a different thread, whose provider must stay as it is.
constexpr std::string_view kID = "22222222-0000-4000-8000-000000000001";
constexpr std::string_view kOther = "22222222-0000-4000-8000-000000000002";

base::Context bg() { return base::Context::Background(); }

// The provider given here is what the node claims for its header, so it has to agree with the
// HeaderLine the test writes. The default means a header still to be moved; passing
// "veltrasquimore" means one already moved.
historyNode nodeFor(std::string path, std::string_view provider = "openai") {
  historyNode n;
  n.path = std::move(path);
  n.physical = std::string(kID);
  n.header.id = std::string(kID);
  n.header.provider = std::string(provider);
  return n;
}

// Runs the transform from string to string and pairs the output with its result. On failure just
// the error comes back, so whatever was written before it is dropped.
base::Result<std::pair<std::string, TransformResult>> transform(std::string_view content, size_t buffer = 0) {
  historyNode n = nodeFor("x.jsonl");
  StringReader in(content);
  StringWriter out;
  auto r = transformHistory(bg(), in, out, n, "veltrasquimore", {}, buffer);
  if (!r) return base::Fail(r.error());
  return std::make_pair(out.out, *r);
}

TEST(HistoryStream, TransformRecords) {
  // Three edits are expected: the first header, the settings event and the last header. The kOther
  // header keeps its provider, and the lines holding nothing but a carriage return or blanks must
  // pass through unchanged.
  std::string content = HeaderLine(kID, "openai") + "\r\n  \n" + HeaderLine(kOther, "openai") +
                        // both quoted names: only the settings rewrite sees it
                        R"({"type":"event_msg","note":"\"session_meta\"","payload":{"type":"thread_settings_applied","thread_id":")" +
                        std::string(kID) + R"(","thread_settings":{"model_provider_id":"openai"}}})" "\n" +
                        HeaderLine(kID, "openai");
  auto big = transform(content);
  ASSERT_TRUE(big) << big.error().Text();
  // Passing 16 as the buffer, far shorter than a header line, must give the same output and edits
  // as passing 0.
  auto tiny = transform(content, 16);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(big->first, tiny->first);
  EXPECT_EQ(big->second.edits, tiny->second.edits);
  // The size is that of the input. The output is longer here: "veltrasquimore" has 8 characters
  // more than "openai", so three edits add 24 bytes.
  EXPECT_EQ(big->second.size, static_cast<int64_t>(content.size()));
  ASSERT_EQ(big->second.edits.size(), 3u);
  std::string want = base::ReplaceAll(content, "\"model_provider\":\"openai\"}}\n",
                                      "\"model_provider\":\"veltrasquimore\"}}\n");
  // The replacement above also changed the kOther header, because its line ends the same way. This
  // puts that one back.
  want = base::ReplaceAll(want, HeaderLine(kOther, "veltrasquimore"), HeaderLine(kOther, "openai"));
  want = base::ReplaceAll(want, "\"model_provider_id\":\"openai\"", "\"model_provider_id\":\"veltrasquimore\"");
  EXPECT_EQ(big->first, want);
  for (const auto& e : big->second.edits) {
    // Edit offsets refer to the input, not the output, and form a half-open range that includes
    // both quotes, so each range here covers 8 bytes.
    EXPECT_EQ(content.substr(e.start, e.end - e.start), "\"openai\"");
  }

  // In order: empty input, a last record with no newline, broken JSON, an array in place of an
  // object, a second header of the same thread with another provider, and a first header of
  // another thread. The error text must equal the code exactly, with nothing added.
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
  // The job is built from dir, so dir has to be declared first. The journal path lies in the same
  // folder as the rollout, so a journal created there would show up in others().
  historyJob job{bg(), dir.str(), dir.File("journal"), nullptr, nullptr};

  base::Result<StageResult> stage(const historyNode& n, bool certain = true) {
    return job.stageBeside(n, "veltrasquimore", {}, certain);
  }
  // Names in the rollouts' folder besides the rollout itself.
  std::vector<std::string> others(std::string_view rollout) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(testutil::FsPath(dir.str()))) {
      std::string name = e.path().filename().string();
      if (name != rollout) out.push_back(name);
    }
    return out;
  }
};

TEST(HistoryStream, StagesBesideTheRolloutInOnePass) {
  // A 9 MiB plain file, a small compressed one and a small plain one, each
  // staged in the single pass of a moved header and in the two passes of a
  // header already moved whose body still has edits.
  std::string big = HeaderLine(kID, "openai");
  std::string filler = "{\"type\":\"response_item\",\"payload\":\"" + std::string(4096, 'x') + "\"}\n";
  while (big.size() < 9u << 20) big += filler;
  // Appended after the filler, so the second edit lies more than 9 MiB behind the first.
  big += SettingsLine(kID, "openai", "m", "m");
  std::string small = HeaderLine(kID, "openai") + SettingsLine(kID, "openai", "m", "m");
  for (int kind = 0; kind < 3; ++kind) {
    for (bool certain : {true, false}) {
      const bool compressed = kind == 1;
      std::string label = std::to_string(kind) + (certain ? " certain" : " second pass");
      // A new folder for every combination, so others() can't pick up a candidate left by the
      // previous one.
      Staging s;
      std::string content = kind == 0 ? big : small;
      std::string stored = compressed ? testutil::Compress(content) : content;
      std::string name = compressed ? "r.jsonl.zst" : "r.jsonl";
      std::string path = s.dir.Write(name, stored);
      auto r = s.stage(nodeFor(path), certain);
      ASSERT_TRUE(r) << label << ": " << r.error().Text();
      // Hashes cover the bytes as stored, compressed or not, while the size counts the decoded
      // content. For the zstd kind the two therefore describe different byte sequences.
      EXPECT_EQ(r->old_hash, safeio::Hash(stored)) << label;
      EXPECT_EQ(r->size, static_cast<int64_t>(content.size())) << label;
      ASSERT_EQ(r->edits.size(), 2u) << label;
      // Exactly one new name may appear, and it must be the candidate, in the rollout's own
      // folder.
      ASSERT_EQ(s.others(name), std::vector<std::string>{testutil::Base(r->candidate)}) << label;
      EXPECT_TRUE(safeio::IsStreamCandidateName(testutil::Base(r->candidate))) << label;
      std::string candidate = testutil::ReadFile(r->candidate);
      EXPECT_EQ(safeio::Hash(candidate), r->new_hash) << label;
      std::string decoded = compressed ? testutil::Decompress(candidate) : candidate;
      EXPECT_EQ(decoded, base::ReplaceAll(base::ReplaceAll(content, "\"model_provider\":\"openai\"",
                                                           "\"model_provider\":\"veltrasquimore\""),
                                          "\"model_provider_id\":\"openai\"",
                                          "\"model_provider_id\":\"veltrasquimore\""))
          << label;
      // Staging leaves the rollout itself untouched.
      EXPECT_EQ(testutil::ReadFile(path), stored) << label;
      // What the run wrote is proven: its hash needs no second read.
      auto proven = s.job.hashFile(r->candidate);
      ASSERT_TRUE(proven);
      EXPECT_EQ(*proven, r->new_hash);
    }
  }
}

TEST(HistoryStream, NothingToEditStagesNothing) {
  for (bool compressed : {false, true}) {
    Staging s;
    std::string name = compressed ? "r.jsonl.zst" : "r.jsonl";
    std::string content = HeaderLine(kID, "veltrasquimore");
    std::string path = s.dir.Write(name, compressed ? testutil::Compress(content) : content);
    auto r = s.stage(nodeFor(path, "veltrasquimore"), false);
    ASSERT_TRUE(r) << r.error().Text();
    // Equal hashes together with an empty candidate path are how a run reports that there was
    // nothing to change; code using the result must not expect a file then.
    EXPECT_EQ(r->old_hash, r->new_hash);
    EXPECT_TRUE(r->candidate.empty());
    EXPECT_TRUE(s.others(name).empty());
  }
}

TEST(HistoryStream, RolloutChangedAfterTheFirstPass) {
  for (bool compressed : {false, true}) {
    Staging s;
    std::string name = compressed ? "r.jsonl.zst" : "r.jsonl";
    // Large enough to stream when plain.
    std::string body = HeaderLine(kID, "veltrasquimore") + SettingsLine(kID, "openai", "m", "m");
    std::string filler = "{\"type\":\"response_item\",\"payload\":\"" + std::string(4096, 'x') + "\"}\n";
    if (!compressed) {
      while (body.size() < 9u << 20) body += filler;
    }
    auto store = [&](const std::string& c) { return compressed ? testutil::Compress(c) : c; };
    std::string path = s.dir.Write(name, store(body));
    // Rewrites the rollout with one more record at the point named "stage.before-candidate", then
    // returns an empty error so that the run carries on and has to notice the change itself.
    s.job.fault = [&](std::string_view p) -> base::Error {
      if (p == "stage.before-candidate") testutil::WriteFile(path, store(body + "{}\n"));
      return {};
    };
    auto r = s.stage(nodeFor(path, "veltrasquimore"), false);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(migrationCode(r.error()), "E_THREAD_MIGRATION_WRITE") << name;
    // The outer code says that the write failed, and the wrapped cause stays reachable through
    // base::Is. No partly written candidate may remain in the folder.
    EXPECT_TRUE(base::Is(r.error(), safeio::ErrChanged())) << name << ": " << r.error().Text();
    EXPECT_TRUE(s.others(name).empty()) << name;
  }
  Staging s;
  // Two headers of one thread disagree on the provider. In a compressed rollout the outer code is
  // the STREAM one, and the scope code that transformHistory gave is found in the text.
  std::string path = s.dir.Write("r.jsonl.zst", testutil::Compress(HeaderLine(kID, "openai") + HeaderLine(kID, "x")));
  auto r = s.stage(nodeFor(path), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(migrationCode(r.error()), "E_THREAD_MIGRATION_STREAM");
  EXPECT_NE(r.error().Text().find("E_THREAD_MIGRATION_HISTORY_SCOPE"), std::string::npos);
}

TEST(HistoryStream, CommitSpaceAndRelease) {
  testkit::TempDir dir;
  // Stands in for the free space query: it ignores the path and reports v bytes.
  auto fixed = [](uint64_t v) { return [v](std::string_view) -> base::Result<uint64_t> { return v; }; };
  familyIntent rows_only;
  rows_only.version = kStagedFamily;
  rows_only.dir = "backup-1";
  // A returned error converts to true, so EXPECT_TRUE means refused. The limit is inclusive: one
  // byte below kSpaceReserve fails, exactly kSpaceReserve passes.
  EXPECT_TRUE(checkHistoryCommitSpace(dir.str(), rows_only, fixed(kSpaceReserve - 1)));
  EXPECT_FALSE(checkHistoryCommitSpace(dir.str(), rows_only, fixed(kSpaceReserve)));

  // Whole copies in a backup folder, as earlier builds staged them.
  familyIntent one = rows_only;
  one.files.push_back({"/x", std::string(kID), std::string(kID), "a", safeio::Hash("new"), 0, {}, {}});
  // With 1 TiB reported free, space can't be the cause, so the refusal must come from the absent
  // candidate. The code is 28 characters long and more text may follow it.
  auto missing = checkHistoryCommitSpace(dir.str(), one, fixed(1ULL << 40));
  EXPECT_EQ(missing.Text().substr(0, 28), "E_THREAD_MIGRATION_CANDIDATE");
  std::string cand = dir.Write("backup-1/000000-candidate", "new");
  EXPECT_FALSE(checkHistoryCommitSpace(dir.str(), one, fixed(1ULL << 40)));

  // The same entry under "backup-x" must survive the release, while the one under "backup-1" is
  // deleted.
  familyIntent odd = one;
  odd.dir = "backup-x";
  dir.Write("backup-x/000000-candidate", "new");
  releaseStagedCandidates(bg(), dir.str(), odd);
  EXPECT_TRUE(fs::exists(testutil::FsPath(dir.File("backup-x/000000-candidate"))));
  releaseStagedCandidates(bg(), dir.str(), one);
  EXPECT_FALSE(fs::exists(testutil::FsPath(cand)));

  // Beside the rollout: the candidate only has to exist (it is renamed in),
  // and the release takes it and the kept file, nothing else.
  familyIntent beside;
  beside.files.push_back({dir.File("r.jsonl"), std::string(kID), std::string(kID), "a", safeio::Hash("new"), 0, {}, {},
                          dir.File(".veltrasquimore-17.tmp"), "veltrasquimore"});
  dir.Write("r.jsonl", "old");
  EXPECT_EQ(migrationCode(checkHistoryCommitSpace(dir.str(), beside, fixed(1ULL << 40))),
            "E_THREAD_MIGRATION_CANDIDATE");
  dir.Write(".veltrasquimore-17.tmp", "new");
  EXPECT_FALSE(checkHistoryCommitSpace(dir.str(), beside, fixed(1ULL << 40)));
  // A candidate that is present doesn't lift the space limit.
  EXPECT_TRUE(checkHistoryCommitSpace(dir.str(), beside, fixed(kSpaceReserve - 1)));
  std::string kept = keepName(beside.files[0]);
  testutil::WriteFile(kept, "old");
  // A neighbour with a similar name that the intent doesn't list, so the release has to leave it
  // alone.
  dir.Write(".veltrasquimore-18.tmp", "another run's");
  releaseStagedCandidates(bg(), dir.str(), beside);
  EXPECT_FALSE(fs::exists(testutil::FsPath(kept)));
  EXPECT_FALSE(fs::exists(testutil::FsPath(dir.File(".veltrasquimore-17.tmp"))));
  EXPECT_TRUE(fs::exists(testutil::FsPath(dir.File(".veltrasquimore-18.tmp"))));
  EXPECT_TRUE(fs::exists(testutil::FsPath(dir.File("r.jsonl"))));
}

}  // namespace
}  // namespace vq::probe
