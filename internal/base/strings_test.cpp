/*
 * Checks the ASCII string helpers at their edges: non-ASCII bytes, blank or empty input,
 * neighbouring separators and empty patterns.
 */
#include "internal/base/strings.hpp"

#include <gtest/gtest.h>

namespace vq::base {
namespace {

TEST(Strings, CaseAndTrim) {
  EXPECT_EQ(ToLowerAscii("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_EQ(ToUpperAscii("aBc1"), "ABC1");
  EXPECT_TRUE(EqualFoldAscii("Path", "pATH"));
  EXPECT_FALSE(EqualFoldAscii("Path", "Paths"));
  EXPECT_EQ(TrimSpace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(ContainsFold("Hello World", "o wOR"));
  EXPECT_FALSE(ContainsFold("Hello", "help"));
  EXPECT_TRUE(ContainsFold("x", ""));
}

TEST(Strings, SplitJoinReplace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // Empty text still counts as one part, unlike an empty list.
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a::b::", "::"), (V{"a", "b", ""}));
  EXPECT_EQ(JoinStrings({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(JoinStrings({}, ","), "");
  // The replacement contains the pattern, so this would not end if output were searched again.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("x.y.z", ".", ""), "xyz");
  EXPECT_EQ(ReplaceAll("abc", "", "-"), "abc");
}

}  // namespace
}  // namespace vq::base
