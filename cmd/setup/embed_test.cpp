// The setup program carries the skill bundle, and on Windows the reader
// program byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/embeddedkey/embeddedkey.hpp"

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SetupProgram, CarriesTheSkill) {
  const std::string setup = slurp(VQ_SETUP_EXE);
  ASSERT_FALSE(setup.empty());
  const std::string skill = slurp(VQ_SKILL_MD);
  ASSERT_FALSE(skill.empty());
  EXPECT_NE(setup.find(skill), std::string::npos);
#ifdef _WIN32
  const std::string reader = slurp(VQ_READER_EXE);
  ASSERT_GT(reader.size(), 2u);
  ASSERT_EQ(reader.substr(0, 2), "MZ");
  EXPECT_NE(setup.find(reader), std::string::npos) << "the reader is embedded byte for byte";
#endif
}

// The maker's tooling stamps the copy at its one begin marker, followed by
// the unstamped image and its line feed.
TEST(SetupProgram, HoldsOneKeySlot) {
  using namespace vq::embeddedkey;
  const std::string setup = slurp(VQ_SETUP_EXE);
  const std::string empty = emptySlot();
  const std::string begin = empty.substr(0, kBeginMarkerBytes);
  const size_t at = setup.find(begin);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(setup.find(begin, at + 1), std::string::npos);
  EXPECT_EQ(setup.find(empty.substr(kSlotBytes - kEndMarkerBytes)), at + kSlotBytes - kEndMarkerBytes);
  EXPECT_EQ(setup.substr(at, kSlotBytes + 1), empty + "\n");
}

}  // namespace
