/*
 * Writes this process's own group id into the job's state file, so that the guardian finds itself
 * inside the group it has to watch, and expects a refusal with the journal still in place.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "internal/bootstrap/guardian.hpp"
#include "internal/bootstrap/mutator_posix.hpp"
#include "internal/bootstrap/testutil_test.hpp"

namespace vq::bootstrap {
namespace {

TEST(GuardianBodyPosix, AGuardianInsideTheJobRefuses) {
  testing::guardianInProcess p;
  // The job's group is this process's own.
  const std::string jobPath = p.job.state()->path;
  { std::ofstream(jobPath, std::ios::trunc) << ::getpgrp(); }
  EXPECT_EQ(p.run(guardianEncode(p.request())), kGuardianRefused);
  { std::ofstream(jobPath, std::ios::trunc); }
  EXPECT_TRUE(p.journalExists()) << "a refusal touches nothing";
}

}  // namespace
}  // namespace vq::bootstrap
