/*
 * Pins the exact results of the text conversions, mostly with tables of input and expected output.
 * Malformed input gets as much attention as valid input, because the two groups differ: the
 * Unicode functions must replace bad units and continue, while the base64 and hex decoders must
 * refuse. Non-ASCII text is written as byte escapes, so the expected bytes do not depend on the
 * source encoding.
 */
#include "internal/base/encoding.hpp"

#include <gtest/gtest.h>

namespace vq::base {
namespace {

TEST(Utf8, ValidityAndCount) {
  struct Case {
    std::string s;
    bool valid;
    size_t runes;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"a\xc3\xa7\xc3\xa3o", true, 4},               // "ação"
      {"\xe2\x82\xac", true, 1},                     // U+20AC
      {"\xf0\x9f\x98\x80", true, 1},                 // U+1F600
      {"\xc0\xaf", false, 2},                        // overlong '/'
      {"\xed\xa0\x80", false, 3},                    // encoded surrogate
      {"\xf4\x90\x80\x80", false, 4},                // beyond U+10FFFF
      {"\xe2\x82", false, 2},                        // truncated
      {"a\xff" "b", false, 3},
  };
  // The invalid rows show that a malformed sequence is not counted as one character: the three
  // bytes of an encoded surrogate count as three.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.s), c.valid) << c.s;
    EXPECT_EQ(CountRunes(c.s), c.runes) << c.s;
  }
  // The truncated two-byte tail yields two replacement characters, one for each byte.
  EXPECT_EQ(ToValidUtf8("a\xff" "b\xe2\x82"), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, ClipAtCharacterBoundary) {
  const std::string s = "ab\xc3\xa7\xf0\x9f\x98\x80z";  // a b ç 😀 z  (1+1+2+4+1 bytes)
  EXPECT_EQ(ClipUtf8(s, 0), "");
  EXPECT_EQ(ClipUtf8(s, 2), "ab");
  // Limit 3 falls inside the two-byte character and limit 7 inside the four-byte one; both must
  // fall back to the previous boundary.
  EXPECT_EQ(ClipUtf8(s, 3), "ab");
  EXPECT_EQ(ClipUtf8(s, 4), "ab\xc3\xa7");
  EXPECT_EQ(ClipUtf8(s, 7), "ab\xc3\xa7");
  EXPECT_EQ(ClipUtf8(s, 8), "ab\xc3\xa7\xf0\x9f\x98\x80");
  EXPECT_EQ(ClipUtf8(s, 100), s);
  // Invalid bytes count as one-byte units.
  EXPECT_EQ(ClipUtf8("a\xff\xfe", 2), "a\xff");
}

TEST(Utf16, RoundTripWithAstralCharacters) {
  const std::string s = "C:\\Usu\xc3\xa1rios\\\xf0\x9f\x98\x80\xf0\x90\x90\xb7!";
  std::u16string u = Utf8ToUtf16(s);
  const std::u16string want = u"C:\\Usu\u00e1rios\\\U0001F600\U00010437!";
  EXPECT_EQ(u, want);
  // Twelve units up to the second backslash, two surrogate pairs and the final '!' make 17, so the
  // first pair sits at indexes 12 and 13.
  EXPECT_EQ(u.size(), 17u);
  EXPECT_EQ(u[12], 0xD83D);
  EXPECT_EQ(u[13], 0xDE00);
  EXPECT_EQ(Utf16ToUtf8(u), s);
}

TEST(Utf16, InvalidInputBecomesReplacement) {
  EXPECT_EQ(Utf8ToUtf16("a\xff"), u"a\uFFFD");
  // The trailing zero ends the array when it is converted to a string view, and is not part of the
  // text.
  const char16_t lone_high[] = {u'x', 0xD800, u'y', 0};
  const char16_t lone_low[] = {0xDC00, 0};
  const char16_t reversed[] = {0xDE00, 0xD83D, 0};
  EXPECT_EQ(Utf16ToUtf8(lone_high), "x\xef\xbf\xbdy");
  EXPECT_EQ(Utf16ToUtf8(lone_low), "\xef\xbf\xbd");
  // In reversed order neither half has a partner, so each is replaced separately.
  EXPECT_EQ(Utf16ToUtf8(reversed), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Base64, EncodeDecode) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  // Lengths 0 to 6 cover every remainder modulo three twice. The last row starts with a zero byte,
  // so it needs an explicit length, and its text uses both '/' and '+'.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto d = Base64Decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.bytes);
  }
}

TEST(Base64, StrictDecodeRefuses) {
  // Covers wrong lengths, padding before the end, characters after '=', whitespace and the
  // URL-style signs '-' and '_'.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm=v", "Zm9v\n", " Zm9v", "Zm9-", "Zm9_",
                          "Zh==",  // non-canonical trailing bits
                          "Zm9=",  // non-canonical trailing bits
                          "===="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(HexLower(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(*HexDecode("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(*HexDecode(""), "");
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  // The length is even, so it is the 'x' that gets this refused: a "0x" prefix is not skipped.
  EXPECT_FALSE(HexDecode("0x"));
}

}  // namespace
}  // namespace vq::base
