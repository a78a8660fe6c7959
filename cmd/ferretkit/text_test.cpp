/*
 * Checks the text helpers with tables of inputs and exact results: cleaning, entity decoding,
 * shortening, address checks and terminal escaping. The tests call the functions directly, without
 * pages or requests, and also verify the order and size of the entity table. The cases are
 * independent, so a new rule usually needs only a new row.
 */
#include <string>

#include <gtest/gtest.h>

#include "cmd/ferretkit/ferretkit.hpp"
#include "cmd/ferretkit/html.hpp"

namespace vq::reader {
namespace {

// A run may mix blanks, C0 and C1 controls and bidirectional controls and still becomes a single
// blank.
TEST(CleanTest, CollapsesSeparatorRuns) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  a  ", "a"},
      {"a \t\r\n\v\f b", "a b"},
      {"a\u00a0\u2003\u3000\u2028\u2029\u0085b", "a b"},
      {"a\x01\x1b\x7f\u0080\u009fb", "a b"},
      {"\u202ea\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069b", "a b"},
      // The direction marks are no separators: they cannot reorder the line.
      {"a\u200eb\u200fc\u061cd \u200e", "a\u200eb\u200fc\u061cd \u200e"},
      {"日本\u200bの", "日本\u200bの"},  // zero-width space is not a separator
      {"a\xffz", "a\uFFFDz"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

// Numeric references to zero, to surrogates or beyond U+10FFFF become U+FFFD, and those from 128
// to 159 may map to other characters: &#128; is the euro sign. In attribute mode a legacy name
// without a semicolon stays as it is before "=" or a letter, so ?a=1&copy=2 keeps its parameter.
TEST(HtmlUnescapeTest, NamedAndNumericReferences) {
  struct Case {
    std::string in, out;
    bool attribute = false;
  } cases[] = {
      {"a &amp; b &lt;i&gt; &quot;&#39;&apos;", "a & b <i> \"''"},
      {"&eacute;&Eacute;&ccedil;&atilde;&nbsp;", "éÉçã\u00a0"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&#233;&#xE9;&#XE9;&#0233", "éééé"},
      {"&#0;&#xD800;&#x110000;&#99999999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&#128;&#x99;&#x81;", "\u20AC\u2122\u0081"},
      {"&copy 2024 &amp &ltx", "© 2024 & <x"},  // legacy names without ";"
      {"&notit; &notin;", "¬it; ∉"},
      {"&nosuch; & &# &#x; &;", "&nosuch; & &# &#x; &;"},
      {"?a=1&copy=2&amp;b=3&lt;", "?a=1&copy=2&b=3<", true},
      {"?a=1&copyx &copy", "?a=1&copyx ©", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlUnescape(c.in, c.attribute), c.out) << c.in;
}

TEST(HtmlUnescapeTest, TableIsSortedAndComplete) {
  ASSERT_EQ(detail::kEntityCount, 2231u);
  for (size_t i = 1; i < detail::kEntityCount; ++i) {
    // The strict comparison also fails on a duplicate name. Wrapping both names in std::string
    // compares their characters.
    ASSERT_LT(std::string(detail::kEntities[i - 1].name), std::string(detail::kEntities[i].name));
  }
}

TEST(PlainTest, StripsDecodesAndCuts) {
  EXPECT_EQ(Plain("<b>Gato</b>&nbsp;<i>preto</i> &lt;b&gt;", 120), "Gato preto <b>");
  EXPECT_EQ(Plain("<a href='x'><img src=y></a> ", 120), "");
  std::string t130;  // 130 code points of two bytes each
  for (int i = 0; i < 13; ++i) t130 += "áéíóúçãõâê";
  EXPECT_EQ(Plain(t130, 130), t130);
  // The limit of 120 leaves 119 letters of two bytes, 238 bytes, followed by the ellipsis.
  EXPECT_EQ(Plain(t130, 120), t130.substr(0, 119 * 2) + "…");
  EXPECT_EQ(Plain("abc", 3), "abc");
  // Cleaning gives "a b cd", six code points; two are kept, the blank among them, and the ellipsis
  // is the third.
  EXPECT_EQ(Plain("a  b\ncd", 3), "a …");
  EXPECT_EQ(Plain("a&lrm;b&rlm;c&#x61C;d", 120), "a\u200eb\u200fc\u061cd");
}

// The last two rows test the length limit. The prefix is 20 bytes, so 2028 more make exactly 2048,
// which passes, and 2029 make 2049, which fails. A percent-encoded U+202E is accepted, while the
// raw character is refused.
TEST(DirectTest, Addresses) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://example.com/", true},
      {"HTTP://Example.COM:8080/a?b=c#d", true},
      {"http://[2001:db8::1]:80/x", true},
      {"https://例え.jp/パス", true},
      {"https://example.com/%E2%80%AE", true},
      {"", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"//example.com/", false},
      {"https:example.com", false},
      {"https:///path", false},
      {"https://user:pw@example.com/", false},
      {"https://@example.com/", false},
      {"https://exa mple.com/", false},
      {"https://example.com/<x>", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/\tx", false},
      {"https://example.com/\x1b[2J", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\u202etxt", false},
      {"https://example.com/\u200f", false},
      {"https://example.com/\u061c", false},
      {"https://example.com/\u0085", false},
      {"https://example.com/%zz", false},
      {"https://example.com:80x/", false},
      {"https://search.yahoo.co.jp/search?p=x", false},
      {"https://SEARCH.Yahoo.co.jp:443/", false},
      {"https://rdsig.yahoo.co.jp/_ylt=x/RU=aHR0cHM6Ly9leGFtcGxlLmNvbS8-/RK=2", false},
      {"https://msp.c.yimg.jp/images/x.jpg", false},
      {"https://news.yahoo.co.jp/", true},
      {"https://example.com/" + std::string(2048 - 20, 'a'), true},
      {"https://example.com/" + std::string(2048 - 19, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Direct(c.url), c.ok) << c.url;
}

// Only the escape byte itself is rewritten; the "[31m" after it stays as harmless text. U+200E
// passes through unchanged.
TEST(TerminalSafeTest, EscapesWhatATerminalWouldObey) {
  EXPECT_EQ(TerminalSafe("ok ação"), "ok ação");
  EXPECT_EQ(TerminalSafe("a\x1b[31mb\x07\x7f"), "a\\x1B[31mb\\x07\\x7F");
  EXPECT_EQ(TerminalSafe("\u202ex\u200e\u009b"), "\\u202Ex\u200e\\u009B");
}

}  // namespace
}  // namespace vq::reader
