// Decode limits, semantic equality, the scanner's ranges and the renderer.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/config/testutil_test.hpp"

namespace vq::config {
namespace {

using namespace vq::config::testing;

TEST(Decode, Limits) {
  // One "#", kMaxDocumentBytes - 2 letters and one line break add up to exactly the limit, so the
  // extra line break two checks below is the first byte over it.
  std::string exact = "#" + std::string(kMaxDocumentBytes - 2, 'a') + "\n";
  ASSERT_EQ(exact.size(), kMaxDocumentBytes);
  EXPECT_TRUE(DecodeToml(exact).has_value());
  EXPECT_EQ(ErrText(DecodeToml(exact + "\n")), kMsgTooLarge);
  // The byte 0xFF cannot occur in UTF-8, so this input is refused before the TOML parser sees it.
  EXPECT_EQ(ErrText(DecodeToml("a = \"\xff\"\n")), kMsgInvalidToml);
  // The literal is split after \xBF because the compiler would otherwise take the "a" that follows
  // as another hex digit of the escape.
  EXPECT_EQ(ErrText(DecodeToml("\xEF\xBB\xBF" "a = 1\n")), kMsgInvalidToml);
  EXPECT_EQ(ErrText(DecodeToml("a = 1\na = 2\n")), kMsgInvalidToml);
  EXPECT_EQ(ErrText(DecodeToml("[t]\n[t]\n")), kMsgInvalidToml);
  EXPECT_EQ(ErrText(DecodeToml("a = \n")), kMsgInvalidToml);
}

// Inputs on which the parser once asserted or reached an "unreachable"
// branch: each must simply be refused.
TEST(Decode, MalformedInputsAreRefused) {
  // Two kinds of fault are mixed here: headers with no name, and non-ASCII characters where the
  // grammar wants ASCII, such as a full-width equals sign in the last input.
  for (std::string bad : {"[[\n", "[\n", "[=]\n", "a = 1 \xc3\xa9\n", "\xc3\xa9 = 1\n", "a = [1,\xc3\xa9]\n",
                          "[a \xe3\x82\xa2]\n", "a \xef\xbc\x9d 1\n"}) {
    EXPECT_EQ(ErrText(DecodeToml(bad)), kMsgInvalidToml) << bad;
  }
  // The two documents differ only in the last line, a no-break space, which TOML does not count as
  // whitespace. The second shows that the same non-ASCII letter is fine inside a comment and a
  // literal string.
  EXPECT_TRUE(DecodeToml("a = 1 # \xc3\xa9\nb = '\xc3\xa9'\n\xc2\xa0\n").has_value() == false);
  EXPECT_TRUE(DecodeToml("a = 1 # \xc3\xa9\nb = '\xc3\xa9'\n").has_value());
}

// Documents the client reads: each decodes to the meaning of its TOML 1.0
// spelling.
TEST(Decode, Toml11Forms) {
  // Each pair holds the TOML 1.1 spelling first and its TOML 1.0 equivalent second. They cover
  // multi-line inline tables, trailing commas, comments inside tables, the \e and \x escapes, also
  // in keys, and times without seconds.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[mcp_servers.github]\ncommand = \"npx\"\nenv = {\n  \"GITHUB_PERSONAL_ACCESS_TOKEN\" = \"ghp_x\",\n}\n",
       "[mcp_servers.github]\ncommand = \"npx\"\nenv = { \"GITHUB_PERSONAL_ACCESS_TOKEN\" = \"ghp_x\" }\n"},
      {"env = { A = \"1\", }\n", "env = { A = \"1\" }\n"},
      {"t = { # open\n  a = 1, # first\n  # between\n  b = 2 # last\n  , # comma\n}\n", "t = { a = 1, b = 2 }\n"},
      {"t = {\n  u = {\n    v = [\n      1,\n    ],\n  },\n  w = {},\n}\n", "t = { u = { v = [1] }, w = {} }\n"},
      {"t = {\r\n  a = 1,\r\n}\r\n", "t = { a = 1 }\n"},
      {"t = {\n}\n", "t = {}\n"},
      {"prompt = \"\\e[31m\"\nname = \"caf\\xe9\"\nnul = \"\\x00\\xFF\"\n",
       "prompt = \"\\u001b[31m\"\nname = \"caf\\u00e9\"\nnul = \"\\u0000\\u00ff\"\n"},
      {"\"\\e\\x41\" = 1\n[\"\\x42\"]\nt = { \"\\x43\" = 2 }\n", "\"\\u001bA\" = 1\n[B]\nt = { C = 2 }\n"},
      {"m = \"\"\"\n\\e\\xe9\nx\"\"\"\n", "m = \"\\u001b\\u00e9\\nx\"\n"},
      {"t = 07:32\nd = 1979-05-27T07:32Z\nl = 1979-05-27 07:32\no = 1979-05-27t07:32-05:00\n",
       "t = 07:32:00\nd = 1979-05-27T07:32:00Z\nl = 1979-05-27T07:32:00\no = 1979-05-27T07:32:00-05:00\n"},
  };
  for (const auto& [doc, same] : cases) {
    auto got = DecodeToml(doc);
    ASSERT_TRUE(got.has_value()) << doc;
    EXPECT_TRUE(SemanticallyEqual(*got, MustDecode(same))) << doc;
    // The scanner must accept what the decoder accepts, or a document that decodes could not be
    // scanned for its byte ranges.
    auto scan = ScanToml(doc, true);
    EXPECT_FALSE(scan.syntax_error) << doc;
  }
}

// Forms the released TOML 1.1 (and the client) still refuse, among them the
// ones toml++'s switch for unreleased features would admit.
TEST(Decode, Toml11Refusals) {
  // Each input is close to an accepted form: { a = 1, } is fine but { a = 1,, } is not, and 07:32
  // is a valid time but 07:32.5 needs its seconds.
  for (std::string bad : {
           "\xc3\xa9 = 1\n", "t = { \xc3\xa9 = 1 }\n", "[a.\xc3\xa9]\n", "a+b = 1\n",  // bare keys
           "x = 0x1p3\n", "x = 0x1.8p1\n", "x = -0x10\n",                              // numbers
           "x = { , }\n", "x = { a = 1,, }\n", "x = {\n  a = 1\n  b = 2\n}\n",         // inline tables
           "x = { a = 1 # c }\n", "x = {\n  a = 1, # \x01\n}\n", "x = {\r a = 1 }\n",
           "x = { a = 1 }\nx.b = 2\n", "x = { a = 1 }, \n",
           "s = \"\\x4\"\n", "s = \"\\xG0\"\n", "s = \"\\X41\"\n",                     // escapes
           "t = 07:32Z\n", "t = 07:32.5\n", "t = 7:32\n", "d = 1979-05-27T07:32.5Z\n",  // times
       }) {
    EXPECT_EQ(ErrText(DecodeToml(bad)), kMsgInvalidToml) << bad;
  }
  // TOML 1.1 keeps a key, its "=" and its value on one line; the client is
  // laxer inside inline tables, but refusing these changes nothing.
  for (std::string bad : {"x = { a\n = 1 }\n", "x = { a =\n 1 }\n"}) {
    EXPECT_EQ(ErrText(DecodeToml(bad)), kMsgInvalidToml) << bad;
  }
}

TEST(Decode, TreeKinds) {
  auto t = DecodeToml(
      "s = 'x'\ni = -7\nf = 1.5\nb = true\nodt = 1979-05-27T07:32:00.5+01:30\nldt = 1979-05-27T07:32:00\n"
      "ld = 1979-05-27\nlt = 07:32:00\na = [1, 2]\nt = { x = 1 }\n");
  ASSERT_TRUE(t.has_value());
  // The lookups are dereferenced without a null check, so a key missing from the tree would crash
  // the test instead of failing one expectation.
  EXPECT_EQ(t->Find("s")->kind, TomlKind::String);
  EXPECT_EQ(t->Find("i")->integer, -7);
  EXPECT_EQ(t->Find("f")->floating, 1.5);
  EXPECT_TRUE(t->Find("b")->boolean);
  EXPECT_EQ(t->Find("odt")->kind, TomlKind::OffsetDateTime);
  // +01:30 is kept as 60 + 30 = 90 minutes, and the .5 of the seconds as 500000000 nanoseconds.
  EXPECT_EQ(t->Find("odt")->offset_minutes, 90);
  EXPECT_EQ(t->Find("odt")->time.nanosecond, 500000000u);
  EXPECT_EQ(t->Find("ldt")->kind, TomlKind::LocalDateTime);
  EXPECT_EQ(t->Find("ld")->kind, TomlKind::LocalDate);
  EXPECT_EQ(t->Find("lt")->kind, TomlKind::LocalTime);
  EXPECT_EQ(t->Find("a")->array.size(), 2u);
  EXPECT_TRUE(t->Find("t")->IsTable());
}

TEST(Equality, NanIntegerFloatAndAbsent) {
  auto a = MustDecode("x = nan\ny = [nan]\n");
  auto b = MustDecode("x = -nan\ny = [nan]\n");
  // The sign of a NaN does not count, and the rule reaches into arrays. DeepEqual refuses the same
  // pair because one NaN anywhere makes two trees differ.
  EXPECT_TRUE(SemanticallyEqual(a, b));
  EXPECT_FALSE(DeepEqual(a, b));
  EXPECT_FALSE(SemanticallyEqual(MustDecode("x = 1\n"), MustDecode("x = 1.0\n")));
  EXPECT_FALSE(SemanticallyEqual(MustDecode("x = 1\n"), MustDecode("x = 1\ny = 2\n")));
  // Dotted keys and a [t] header build the same tree, and key order has no effect because the map
  // sorts it.
  EXPECT_TRUE(SemanticallyEqual(MustDecode("t.a = 1\nt.b = 2\n"), MustDecode("[t]\nb = 2\na = 1\n")));
  // "Z" and "+00:00" both become offset 0, and the space or T between date and time is not kept.
  EXPECT_TRUE(SemanticallyEqual(MustDecode("d = 1979-05-27T07:32:00Z\n"), MustDecode("d = 1979-05-27 07:32:00+00:00\n")));
  EXPECT_FALSE(SemanticallyEqual(MustDecode("a = [1, 2]\n"), MustDecode("a = [2, 1]\n")));
}

TEST(Scan, KindsRangesAndComments) {
  const std::string d =
      "# top\n"
      "a.\"b\" = { c = [1, 'two'], d = { e = true } } # tail\n"
      "[ t . 'u' ] # header\n"
      "[[arr]]\n"
      "m = \"\"\"\nline\n\"\"\"\n"
      "dt = 1979-05-27 07:32:00Z\n";
  auto r = ScanToml(d, true);
  ASSERT_FALSE(r.syntax_error);
  // The six are the top comment, the three key-values and the two headers; comments that end a
  // line belong to their expression and are not counted.
  ASSERT_EQ(r.expressions.size(), 6u);
  EXPECT_EQ(r.expressions[0].kind, ScanKind::Comment);
  EXPECT_EQ(r.expressions[0].comment, 0u);
  const auto& kv = r.expressions[1];
  EXPECT_EQ(kv.kind, ScanKind::KeyValue);
  EXPECT_EQ(KeyTexts(kv.key), (std::vector<std::string>{"a", "b"}));
  // `text` holds the decoded key while start and end cover the raw text, so the quotes are part of
  // the range.
  EXPECT_EQ(d.substr(kv.key[1].start, kv.key[1].end - kv.key[1].start), "\"b\"");
  EXPECT_EQ(kv.value.kind, ScanValueKind::InlineTable);
  EXPECT_EQ(d[kv.value.start], '{');
  // content_end is just past the inner table's brace, before the space and the outer brace, so
  // stepping back one byte and taking three shows "} }".
  EXPECT_EQ(d.substr(kv.value.content_end - 1, 3), "} }");  // last piece is the inner table
  ASSERT_TRUE(kv.trailing_comment.has_value());
  EXPECT_EQ(d.substr(*kv.trailing_comment, 6), "# tail");
  ASSERT_EQ(kv.value.entries.size(), 2u);
  EXPECT_EQ(kv.value.entries[0].value.kind, ScanValueKind::Array);
  EXPECT_EQ(kv.value.entries[0].value.items[1].string, "two");
  EXPECT_TRUE(kv.value.entries[1].value.entries[0].value.boolean);
  EXPECT_EQ(r.expressions[2].kind, ScanKind::TableHeader);
  EXPECT_EQ(KeyTexts(r.expressions[2].key), (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(r.expressions[3].kind, ScanKind::ArrayTableHeader);
  // The line break right after the opening quotes is not part of a multi-line string, but the one
  // before the closing quotes is.
  EXPECT_EQ(r.expressions[4].value.string, "line\n");
  EXPECT_EQ(r.expressions[5].value.kind, ScanValueKind::DateTime);
  // The space between date and time does not split the value: the range covers both halves and the
  // "Z".
  EXPECT_EQ(d.substr(r.expressions[5].value.start, r.expressions[5].value.end - r.expressions[5].value.start),
            "1979-05-27 07:32:00Z");
  // Only "# top" drops out, 6 - 1 = 5; the key-value with "# tail" is still one expression.
  EXPECT_EQ(ScanToml(d, false).expressions.size(), 5u);
}

// An inline table over several lines is one expression; its comments are
// listed with it, never as expressions of their own.
TEST(Scan, MultiLineInlineTable) {
  const std::string d =
      "env = { # open\n"
      "  A = \"1\", # first\n"
      "  # between\n"
      "  B = [\n"
      "    2, # in array\n"
      "  ],\n"
      "} # tail\n"
      "next = 1\n";
  auto r = ScanToml(d, true);
  ASSERT_FALSE(r.syntax_error);
  ASSERT_EQ(r.expressions.size(), 2u);
  const auto& e = r.expressions[0];
  std::vector<std::string> comments;
  // Offsets point at the "#", so each comment's text runs from there to the next line break.
  for (size_t at : e.comments) comments.push_back(d.substr(at, d.find('\n', at) - at));
  // The list is in document order and includes the comment inside the nested array, but not "#
  // tail", which comes after the value.
  EXPECT_EQ(comments, (std::vector<std::string>{"# open", "# first", "# between", "# in array"}));
  ASSERT_TRUE(e.trailing_comment.has_value());
  EXPECT_EQ(d.substr(*e.trailing_comment, 6), "# tail");
  EXPECT_EQ(d.substr(e.value.end - 1, 2), "} ");
  // The last piece is the array of B, so content_end lies just past its bracket; the comma after
  // it is not counted.
  EXPECT_EQ(d.substr(e.value.content_end - 1, 2), "],");
  ASSERT_EQ(e.value.entries.size(), 2u);
  EXPECT_EQ(e.value.entries[1].value.items.size(), 1u);
  EXPECT_EQ(KeyTexts(r.expressions[1].key), (std::vector<std::string>{"next"}));
}

TEST(Scan, StringDecoding) {
  // k3 joins its lines to "joined here", since a backslash at a line's end removes the break and
  // the leading spaces after it. k4 ends in one apostrophe and k5 in two quotes, because up to two
  // quote characters may stand right before the closing three.
  const std::string d =
      "k1 = \"a\\tb\\u00e7\\U0001F600\"\n"
      "k2 = 'C:\\x'\n"
      "k3 = \"\"\"\\\n   joined \\\n  here\"\"\"\n"
      "k4 = '''x''''\n"
      "k5 = \"\"\"q\"\"\"\"\"\n"
      "k6 = \"\\e[0m\\x41\\xe9\"\n"
      "k7 = \"\"\"\\xFF\\e\"\"\"\n";
  auto r = ScanToml(d, false);
  ASSERT_FALSE(r.syntax_error);
  ASSERT_EQ(r.expressions.size(), 7u);
  auto tree = MustDecode(d);
  for (const auto& e : r.expressions) {
    // The expected text comes from DecodeToml, not from literals, so the test holds the scanner
    // and the decoder to the same reading of each string.
    EXPECT_EQ(e.value.string, tree.Find(e.key[0].text)->string) << e.key[0].text;
  }
}

TEST(Scan, SyntaxErrorsStopAfterLastGoodExpression) {
  // In each input "a = 1" is good and the second line is broken in its own way. The broken line
  // must give no expression at all, even where it starts well, as in "b = 1 c = 2". A lone CR is
  // not a line break.
  for (std::string bad : {"a = 1\nb = \n", "a = 1\nb = 'x\n", "a = 1\n[t\n", "a = 1\nb = 1 c = 2\n", "a = 1\nb = 1\r",
                          "a = 1\nb = [1 2]\n", "a = 1\nb = {x = 1,,}\n", "a = 1\nb = {,}\n", "a = 1\nb = {\nx = 1\ny = 2}\n",
                          "a = 1\nb = 0x1p3\n", "a = 1\nb.\xc3\xa9 = 1\n"}) {
    auto r = ScanToml(bad, true);
    EXPECT_TRUE(r.syntax_error) << bad;
    EXPECT_EQ(r.expressions.size(), 1u) << bad;
  }
}

TEST(Render, FixedLayout) {
  auto t = MustDecode(
      "z = 1\nb = \"it's\"\n\"a key\" = \"x\\ty\"\nf = 3.0\ng = 0.1\nn = nan\nni = -inf\narr = [1, { k = 'v' }]\n"
      "ctl = \"\\u0001\\u007f\"\nd = 1979-05-27T07:32:00.250-05:00\nld = 1979-05-27\n"
      "[tab]\nx = true\n[tab.sub]\ny = 2\n[only]\n[only.inner]\nk = 'v'\n[[aot]]\nn = 1\n[[aot]]\nn = 2\n");
  auto out = RenderToml(t);
  ASSERT_TRUE(out.has_value());
  // Keys come out in byte order, so 'a key' precedes arr because a space sorts before "r". Plain
  // values come first, then the sections aot, only and tab. The mixed array stays inline, the tab
  // stays raw in a literal string, and the trailing zero of .250 is gone.
  const std::string want =
      "'a key' = 'x\ty'\n"
      "arr = [1, {k = 'v'}]\n"
      "b = \"it's\"\n"
      "ctl = \"\\u0001\\u007F\"\n"
      "d = 1979-05-27T07:32:00.25-05:00\n"
      "f = 3.0\n"
      "g = 0.1\n"
      "ld = 1979-05-27\n"
      "n = nan\n"
      "ni = -inf\n"
      "z = 1\n"
      "\n"
      "[[aot]]\n"
      "n = 1\n"
      "\n"
      "[[aot]]\n"
      "n = 2\n"
      "\n"
      "[only]\n"
      "[only.inner]\n"
      "k = 'v'\n"
      "\n"
      "[tab]\n"
      "x = true\n"
      "\n"
      "[tab.sub]\n"
      "y = 2\n";
  EXPECT_EQ(*out, want);
  // This must be SemanticallyEqual: the document contains nan, so DeepEqual would fail even on a
  // perfect round trip.
  EXPECT_TRUE(SemanticallyEqual(MustDecode(*out), t));
}

// Values read from TOML 1.1 forms are written in TOML 1.0 forms only.
TEST(Render, Toml11ValuesInToml10Forms) {
  auto t = MustDecode("t = {\n  a = \"\\e\\xe9\",\n  b = 07:32,\n  \"\\x41\" = [{ k = 1, }, 2,],\n}\nd = 1979-05-27T07:32Z\n");
  auto out = RenderToml(t);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "d = 1979-05-27T07:32:00Z\n\n[t]\nA = [{k = 1}, 2]\na = \"\\u001B\xc3\xa9\"\nb = 07:32:00\n");
  EXPECT_TRUE(SemanticallyEqual(MustDecode(*out), t));
}

TEST(Render, FloatsReadBack) {
  // The values cover both ends of the double range, negative zero and numbers whose plain form is
  // short. A new TomlValue is a table by default, so `root` needs no kind.
  for (double f : {1e-7, 123456789.125, 1e22, -0.0, 5e-324, 1.7976931348623157e308}) {
    TomlValue root;
    TomlValue v;
    v.kind = TomlKind::Float;
    v.floating = f;
    root.table["f"] = v;
    auto out = RenderToml(root);
    ASSERT_TRUE(out.has_value());
    // Within these bounds the plain form must be used. The key "f" has no "e" in it, so any "e" in
    // the text would be an exponent. Zero fails the lower bound and is skipped.
    if (std::fabs(f) < 1e90 && std::fabs(f) > 1e-90) EXPECT_EQ(out->find('e'), std::string::npos) << *out;
    auto back = MustDecode(*out);
    ASSERT_TRUE(back.Find("f")) << *out;
    // The sign is compared apart from the value because -0.0 == 0.0 holds, so the next check alone
    // would miss a lost minus.
    EXPECT_EQ(std::signbit(back.Find("f")->floating), std::signbit(f));
    EXPECT_EQ(back.Find("f")->floating, f) << *out;
  }
}

}  // namespace
}  // namespace vq::config
