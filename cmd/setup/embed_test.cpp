// The setup program carries the skill bundle, and on Windows the reader
// program byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace
