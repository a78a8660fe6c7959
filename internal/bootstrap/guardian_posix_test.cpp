#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/bootstrap/guardian.hpp"
#include "internal/bootstrap/mutator.hpp"
#include "internal/bootstrap/mutator_posix.hpp"
#include "internal/bootstrap/mutator_sys.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::bootstrap {
namespace {

TEST(GuardianBodyPosix, AGuardianInsideTheJobRefuses) {
  testkit::TempDir dir;
  const std::string root = dir.File("state");
  auto res = reserveMutatingJournal(root);
  ASSERT_TRUE(res);
  auto job = openMutatingJobLocked();
  ASSERT_TRUE(job);
  sys::guardianChannels ch;
  ASSERT_FALSE(sys::makeGuardianChannels(*job, ch));
  ASSERT_FALSE(job->unlock());
  // The job's group is this process's own.
  const std::string jobPath = job->state()->path;
  { std::ofstream(jobPath, std::ios::trunc) << ::getpgrp(); }
  guardianRequest q;
  q.state_root = root;
  q.nonce = *guardianNonce(true, res->snapshot.bytes);
  q.snapshot = res->snapshot;
  q.job = ch.job.get();
  q.parent = ch.parent.get();
  q.decision = ch.childDecision.get();
  q.ready = ch.childReady.get();
  const std::string input = guardianEncode(q);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fwrite(input.data(), 1, input.size(), f);
  std::rewind(f);
  EXPECT_EQ(RunMutatorGuardian(f, root), kGuardianRefused);
  std::fclose(f);
  { std::ofstream(jobPath, std::ios::trunc); }
  EXPECT_FALSE(res->clear()) << "a refusal left the journal to its owner";
}

}  // namespace
}  // namespace vq::bootstrap
