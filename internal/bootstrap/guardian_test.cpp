/*
 * Tests the guardian from both sides. The body tests feed it request bytes and compare its exit
 * code and what became of the journal; the form test checks which journals yield a nonce. The
 * launch tests reserve a journal, open the locked job and go through launchMutatorGuardian, or
 * through a parent program that ends without a decision. Launches that start a guardian finish by
 * waiting until no guardian is left, so none runs on into a later test.
 */
#include "internal/bootstrap/guardian.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "internal/base/process.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/bootstrap/testutil_test.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

namespace fs = std::filesystem;

using inProcess = testing::guardianInProcess;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The valid request with one change.
std::function<std::string(inProcess&)> edited(std::function<void(guardianRequest&)> change) {
  // `change` is captured by copy because the row calls it long after edited() has returned.
  return [change](inProcess& p) {
    auto q = p.request();
    change(q);
    return guardianEncode(q);
  };
}

// Inputs are functions, not strings, because each request has to be built from the handles and
// paths of its own row's fixture.
TEST(GuardianBody, RequestTable) {
  struct Row {
    const char* name;
    std::function<std::string(inProcess&)> input;
    int code;
  };
  const std::vector<Row> rows = {
      {"valid", [](inProcess& p) { return guardianEncode(p.request()); }, kGuardianCleared},
      {"exactly 65536 bytes",
       [](inProcess& p) {
         std::string t = guardianEncode(p.request());
         // Spaces after the JSON value are allowed, so only the length decides: 65536 bytes pass
         // here, and 65537 in the next row are refused.
         t.resize(kGuardianRequestLimit, ' ');
         return t;
       },
       kGuardianCleared},
      {"65537 bytes",
       [](inProcess& p) {
         std::string t = guardianEncode(p.request());
         t.resize(kGuardianRequestLimit + 1, ' ');
         return t;
       },
       kGuardianRefused},
      {"extra key",
       [](inProcess& p) {
         std::string t = guardianEncode(p.request());
         // Cuts off the closing brace and puts it back after the new key, so the document stays
         // valid JSON and only the unknown key can be the reason for the refusal.
         return t.substr(0, t.size() - 1) + ",\"extra\":1}";
       },
       kGuardianRefused},
      {"extra snapshot key",
       [](inProcess& p) {
         std::string t = guardianEncode(p.request());
         // Puts the new key inside the nested snapshot object, before "exists". This relies on the
         // encoder writing that member without spaces; if it were not found, insert would throw.
         const auto at = t.find("\"exists\":true");
         return t.insert(at, "\"size\":1,");
       },
       kGuardianRefused},
      {"trailing data", [](inProcess& p) { return guardianEncode(p.request()) + " {}"; }, kGuardianRefused},
      {"version 2", edited([](guardianRequest& q) { q.version = 2; }), kGuardianRefused},
      {"upper-case nonce", edited([](guardianRequest& q) { q.nonce = upper(q.nonce); }), kGuardianRefused},
      {"equal handles", edited([](guardianRequest& q) { q.ready = q.decision; }), kGuardianRefused},
      {"zero handle", edited([](guardianRequest& q) { q.job = 0; }), kGuardianRefused},
      {"invalid handle value", edited([](guardianRequest& q) { q.parent = ~uint64_t{0}; }), kGuardianRefused},
      {"another state folder",
       [](inProcess& p) {
         auto q = p.request();
         q.state_root = p.dir.File("other");
         return guardianEncode(q);
       },
       kGuardianRefused},
      {"journal changed since",
       [](inProcess& p) {
         // One added space leaves the journal's JSON meaning as it was, yet the file no longer
         // equals the snapshot in the request.
         p.dir.Write("state/bootstrap-mutator.pending.json", p.res.snapshot.bytes + " ");
         return guardianEncode(p.request());
       },
       kGuardianRefused},
      {"not JSON", [](inProcess&) { return std::string("version=1"); }, kGuardianRefused},
  };
  for (const auto& row : rows) {
    // A fresh fixture for each row, because a cleared row removes its journal and another row
    // alters it.
    inProcess p;
    const int code = p.run(row.input(p));
    EXPECT_EQ(code, row.code) << row.name;
    // The journal must be gone exactly when the code is kGuardianCleared.
    EXPECT_EQ(p.journalExists(), row.code != kGuardianCleared) << row.name << ": a refusal touches nothing";
  }
}

#ifdef _WIN32
TEST(GuardianBody, StateFolderInAnotherLetterCase) {
  inProcess p;
  auto q = p.request();
  // Only the folder may differ in letter case; an upper-case nonce is refused in the table above.
  q.state_root = upper(q.state_root);
  EXPECT_EQ(p.run(guardianEncode(q)), kGuardianCleared);
  EXPECT_FALSE(p.journalExists());
}
#endif

TEST(GuardianBody, JournalFormChecks) {
  const std::string nonce(48, 'c');
  EXPECT_EQ(*guardianNonce(true, mutatorJournalJSON(nonce)), nonce);
  // Bad journals: empty, an upper-case nonce, 47 characters instead of 48, another schema version,
  // another state, an unknown key right after the opening brace, and 5000 spaces without a value.
  for (const std::string& bad :
       {std::string(""), mutatorJournalJSON(upper(nonce)), mutatorJournalJSON(std::string(47, 'c')),
        std::string(R"({"schema_version":2,"state":"reserved-before-dispatch-not-yet-confirmed-complete","nonce":")") +
            nonce + "\"}",
        std::string(R"({"schema_version":1,"state":"other","nonce":")") + nonce + "\"}",
        mutatorJournalJSON(nonce).insert(1, "\"x\":1,"), std::string(5000, ' ')}) {
    auto got = guardianNonce(true, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), ErrBootstrapInstall());
  }
  // Well-formed bytes don't help when the snapshot says that the file doesn't exist.
  EXPECT_FALSE(guardianNonce(false, mutatorJournalJSON(nonce)));
}

TEST(GuardianLaunch, AbortedLaunchEndsTheGuardianWithZero) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  auto res = reserveMutatingJournal(root);
  ASSERT_TRUE(res);
  auto job = openMutatingJobLocked();
  ASSERT_TRUE(job);
  auto g = launchMutatorGuardian(base::Context::Background(), *job, root, res->snapshot, testing::GuardianArgs());
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_FALSE(g->Alive());
  // The parent takes the journal back itself, then tells the guardian.
  EXPECT_FALSE(res->clear());
  EXPECT_FALSE(g->Decision());
  // The guardian needs the launch mutex to look at the journal, so it can end only after this
  // unlock. It then finds the journal already gone, which counts as cleared, and exits with 0.
  EXPECT_FALSE(job->unlock());
  EXPECT_TRUE(testing::Eventually([&] { return g->exitCode().has_value(); }));
  EXPECT_EQ(g->exitCode(), std::optional<uint32_t>(0));
  // An ended guardian is reported as uncertain even though it exited with 0.
  EXPECT_TRUE(base::Is(g->Alive(), ErrBootstrapUpdateUncertain()));
  g->Close();
  EXPECT_TRUE(base::Is(g->Decision(), ErrBootstrapUpdateUncertain()));
  EXPECT_TRUE(testing::GuardiansGone());
}

TEST(GuardianLaunch, ARefusedRequestIsNotStarted) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  auto res = reserveMutatingJournal(root);
  ASSERT_TRUE(res);
  auto job = openMutatingJobLocked();
  ASSERT_TRUE(job);
  // The journal on disk is not the reservation: uncertain, nothing started.
  safeio::Snapshot other{true, mutatorJournalJSON(std::string(48, 'd'))};
  // The nonce of 48 times 'd' is well formed, so the launch gets past the nonce check and fails at
  // the comparison with the journal on disk.
  auto g = launchMutatorGuardian(base::Context::Background(), *job, root, other, testing::GuardianArgs());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), kMsgUpdateUncertain);
  // An ended context: not started, matching the cancellation.
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  // The snapshot is the right one this time, which leaves the cancellation as the only reason to
  // fail.
  auto c = launchMutatorGuardian(ended.ctx, *job, root, res->snapshot, testing::GuardianArgs());
  ASSERT_FALSE(c);
  EXPECT_TRUE(hasNotStartedProof(c.error()));
  EXPECT_TRUE(base::Is(c.error(), ErrBootstrapCanceled()));
  // A failed launch leaves the reservation alone; taking it back is up to the caller.
  EXPECT_TRUE(fs::exists(dir.path() / "state" / kMutatorJournalName));
}

TEST(GuardianLaunch, ParentGoneWithoutADecision) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  base::Command cmd;
  cmd.path = testkit::TestProgramPath();
  cmd.args = {"--orphan-guardian", detail::objectNameSuffix(), root};
  // The copy stands in for the setup program, whose guardian outlives it.
  cmd.keep_descendants = true;
  (void)testing::GuardianArgs();  // the local copy exists before the parent needs it
  // This returns once the parent program has ended, and that program never sends a decision; its
  // end alone has to release the guardian.
  base::ProcessResult r = base::RunProcess(base::Context::Background(), cmd);
  ASSERT_EQ(r.exit_code, 0) << r.error.Text();
  // The guardian outlives its parent and clears once the (empty) job shows it.
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(dir.path() / "state" / kMutatorJournalName); }));
  EXPECT_TRUE(testing::GuardiansGone());
  EXPECT_FALSE(AssertNoPendingMutator(root));
}

}  // namespace
}  // namespace vq::bootstrap
