// Helpers of the ferretkit program tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vq::reader::testing {

// The bytes of testdata/<name>; a missing fixture fails the test.
inline std::string ReadFixture(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vq::reader::testing
