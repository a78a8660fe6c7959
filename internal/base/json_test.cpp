/*
 * Exercises JsonQuote, JsonWriter and ParseJson with GoogleTest, first on fixed inputs whose exact
 * output, byte ranges or error text are spelled out, then on random input. The two halves also
 * check each other: text from the writer or JsonQuote is parsed back and compared with what went
 * in. Parse results are tested before they are dereferenced, so a failed parse does not lead to
 * reading a missing value. The random runs use fixed seeds and so repeat exactly.
 */
#include "internal/base/json.hpp"

#include "internal/base/encoding.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vq::base {
namespace {

TEST(JsonWriter, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"ação €", "\"ação €\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

TEST(JsonWriter, MemberOrderAsCalled) {
  JsonWriter w;
  // The zeros cover the integer overloads: int64_t and size_t map to long or long long types
  // depending on the platform, so both families must exist for these calls to compile
  // unambiguously.
  w.BeginObject()
      .Member("zeta", "z")
      .Member("alpha", 1)
      .MemberOmitEmpty("empty", "")
      .MemberOmitEmpty("no", false)
      .MemberOmitEmpty("zero", 0LL)
      .MemberOmitEmpty("zero_int", 0)
      .MemberOmitEmpty("zero_i64", int64_t{0})
      .MemberOmitEmpty("zero_size", size_t{0})
      .MemberOmitEmpty("size", size_t{7})
      .MemberOmitEmpty("name", std::string("n"))
      .MemberOmitEmpty("yes", true)
      .Key("list")
      .BeginArray()
      .Int(-3)
      .Uint(18446744073709551615ull)
      .Null()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("raw")
      .Raw(R"({"k":[1,2]})")
      .Member("m", std::string("<"))
      .EndObject();
  // The omitted members leave no comma behind: size follows alpha directly. 18446744073709551615
  // is 2^64 - 1, which fits Uint but not Int.
  EXPECT_EQ(w.str(),
            R"({"zeta":"z","alpha":1,"size":7,"name":"n","yes":true,"list":[-3,18446744073709551615,null,{},[]],"raw":{"k":[1,2]},"m":"\u003c"})");
}

TEST(JsonWriter, IndentLayout) {
  JsonWriter w("  ");
  w.BeginObject()
      .Member("a", 1)
      .Key("b")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .Member("c", true)
      .EndObject()
      .EndArray()
      .Key("e")
      .BeginObject()
      .EndObject()
      .Key("f")
      .BeginArray()
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    {\n      \"c\": true\n    }\n  ],\n  \"e\": {},\n  \"f\": []\n}");
  JsonWriter top("  ");
  top.BeginObject().EndObject();
  EXPECT_EQ(top.str(), "{}");
}

TEST(JsonWriter, Doubles) {
  struct Case {
    // The cases sit on both sides of the switch to exponent form: 1e20 and 1e-6 are written out in
    // full, 1e21 and 1e-7 are not. JSON has no token for NaN or infinity, hence null.
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},       {1, "1"},          {-2.5, "-2.5"},        {0.1, "0.1"},
      {1e20, "100000000000000000000"},   {1e21, "1e+21"},       {123456789.0, "123456789"},
      {1e-6, "0.000001"},                {1e-7, "1e-7"},        {1.5e-10, "1.5e-10"},
      {1.0 / 3, "0.3333333333333333"},   {std::nan(""), "null"}, {HUGE_VAL, "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.v);
    EXPECT_EQ(w.str(), c.want) << c.want;
  }
}

TEST(JsonReader, ValuesRawAndRanges) {
  const std::string doc = R"( {"a" : [1, -2.5e3, "x\"y"], "b":{"c":null}, "t":true, "n":-0} )";
  auto r = ParseJson(doc);
  ASSERT_TRUE(r) << r.error().Text();
  const JsonValue& v = *r;
  ASSERT_TRUE(v.IsObject());
  // The document starts and ends with one space, and surrounding white space belongs to no value,
  // so the range is 1 to size - 1.
  EXPECT_EQ(v.begin, 1u);
  EXPECT_EQ(v.end, doc.size() - 1);
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].first, "a");
  EXPECT_EQ(v.members[1].first, "b");
  const JsonValue* a = v.Find("a");
  ASSERT_TRUE(a && a->IsArray());
  EXPECT_EQ(a->raw, R"([1, -2.5e3, "x\"y"])");
  EXPECT_EQ(doc.substr(a->name_begin, a->name_end - a->name_begin), "\"a\"");
  EXPECT_EQ(doc.substr(a->begin, a->end - a->begin), a->raw);
  ASSERT_EQ(a->items.size(), 3u);
  EXPECT_EQ(a->items[0].AsInt64(), 1);
  EXPECT_EQ(a->items[1].raw, "-2.5e3");
  // -2.5e3 equals the integer -2500, yet AsInt64 refuses it because it judges the spelling, not
  // the value.
  EXPECT_FALSE(a->items[1].AsInt64());
  EXPECT_EQ(a->items[1].AsDouble(), -2500.0);
  EXPECT_EQ(a->items[2].string, "x\"y");
  EXPECT_EQ(a->items[2].raw, R"("x\"y")");
  EXPECT_TRUE(v.Find("b")->Find("c")->IsNull());
  EXPECT_EQ(v.Find("b")->Find("c")->raw, "null");
  EXPECT_TRUE(v.Find("t")->boolean);
  EXPECT_EQ(v.Find("n")->AsInt64(), 0);
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(a->Find("x"), nullptr);
  // Thirty digits exceed int64_t, but parsing still succeeds because the number is kept as raw
  // text; AsInt64 does the range check.
  auto big = ParseJson("123456789012345678901234567890");
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->AsInt64());
}

TEST(JsonReader, StringEscapes) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"("\u0061\/\b\f\n\r\t\\")", "a/\b\f\n\r\t\\"},
      {R"("\u00e7\u20AC")", "ç€"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"ação\"", "ação"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.doc);
    ASSERT_TRUE(r) << c.doc << ": " << r.error().Text();
    EXPECT_EQ(r->string, c.want) << c.doc;
  }
}

TEST(JsonReader, RefusesMalformed) {
  const std::string deep_ok = std::string(64, '[') + std::string(64, ']');
  const std::string too_deep = std::string(65, '[') + std::string(65, ']');
  struct Case {
    std::string doc;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"   ", "only space"},
      {"{\"a\":1,}", "trailing comma in object"},
      {"[1,]", "trailing comma in array"},
      {"[1 2]", "missing comma"},
      {"01", "leading zero"},
      {"-", "lone minus"},
      {"1.", "no fraction digits"},
      {".5", "no integer part"},
      {"1e", "no exponent digits"},
      {"+1", "plus sign"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"[1] // c", "comment"},
      {"/* c */ 1", "comment before"},
      {"{'a':1}", "single quotes"},
      {"{a:1}", "bare name"},
      {"\"a\tb\"", "raw tab in string"},
      {"\"a\nb\"", "raw newline in string"},
      {"\"\\x\"", "bad escape"},
      {"\"\\u12\"", "short unicode escape"},
      {"\"abc", "unterminated"},
      {"tru", "short literal"},
      {"nul", "short literal"},
      {"{\"a\" 1}", "missing colon"},
      {"{\"a\":1} x", "trailing data"},
      {"1 2", "two values"},
      {"{} {}", "two objects"},
      {"\"a\xff\"", "invalid UTF-8"},
      {"\"\xc0\xaf\"", "overlong UTF-8"},
      {"{\"a\":1,\"a\":2}", "duplicate"},
      {R"({"a":1,"\u0061":2})", "duplicate after unescaping"},
      {R"({"x":{"b":1,"b":1}})", "nested duplicate"},
      {too_deep, "depth over limit"},
      {std::string("[1]\0", 4), "NUL after value"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.doc);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().Text().rfind("json: ", 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Text().find(" at offset "), std::string::npos) << r.error().Text();
  }
  EXPECT_TRUE(ParseJson(deep_ok));
  // The object uses one level of the default 64 itself: 1 + 63 arrays reach the limit and pass, 1
  // + 64 make 65 and fail.
  EXPECT_TRUE(ParseJson("{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}"));
  EXPECT_FALSE(ParseJson("{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}"));
}

TEST(JsonReader, ErrorOffsetAndOptions) {
  auto dup = ParseJson(R"({"a":1, "a":2})");
  ASSERT_FALSE(dup);
  // Offset 8 is the opening quote of the second name, just after the space at 7.
  EXPECT_EQ(dup.error().Text(), "json: duplicate member name \"a\" at offset 8");
  auto trail = ParseJson("[1] x");
  ASSERT_FALSE(trail);
  EXPECT_EQ(trail.error().Text(), "json: invalid character after top-level value at offset 4");

  JsonParseOptions lax;
  lax.refuse_duplicates = false;
  lax.allow_trailing = true;
  lax.allow_invalid_utf8 = true;
  // The object below uses one level, [[1]] uses both since a number adds none, and [[[1]]] needs a
  // third.
  lax.max_depth = 2;
  auto r = ParseJson("{\"a\":1,\"a\":\"\xff\"} junk", lax);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->members.size(), 2u);
  EXPECT_EQ(r->members[1].second.string, "\xef\xbf\xbd");
  EXPECT_TRUE(ParseJson("[[1]]", lax));
  EXPECT_FALSE(ParseJson("[[[1]]]", lax));

  JsonParseOptions no_lone;
  no_lone.refuse_lone_surrogates = true;
  // The last document has the surrogate in a member name, so the option must cover names as well
  // as values.
  for (const char* doc : {R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"({"\udbff": 1})"}) {
    EXPECT_FALSE(ParseJson(doc, no_lone)) << doc;
  }
  auto pair = ParseJson(R"("\ud83d\ude00")", no_lone);
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->string, "\xf0\x9f\x98\x80");
}

TEST(JsonReader, RoundTripsWriterOutput) {
  JsonWriter w("  ");
  w.BeginObject().Member("s", "<\xe2\x80\xa8\x01\"").Member("d", 0.1).Key("l").BeginArray().Bool(false).EndArray().EndObject();
  auto r = ParseJson(w.str());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Find("s")->string, "<\xe2\x80\xa8\x01\"");
  EXPECT_EQ(r->Find("d")->AsDouble(), 0.1);
  EXPECT_EQ(r->Find("l")->items.size(), 1u);
}

// Whatever bytes go in, the quoted form is valid JSON that reads back as the
// bytes with each invalid one replaced by U+FFFD.
TEST(JsonWriter, QuoteReadsBack) {
  std::mt19937 rng(7);
  // Five bytes hold the longest piece, four bytes, plus its terminator. The last four pieces are
  // invalid or cut-off UTF-8. Appending stops at the terminator, so s holds no NUL.
  const char pieces[][5] = {"a", "<", "&", "\\", "\"", "\x01", "\x1f", "\x7f", "\xc3\xa7", "\xe2\x80\xa8",
                            "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80", "\xe2\x82"};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) s += pieces[rng() % std::size(pieces)];
    const std::string q = JsonQuote(s);
    auto r = ParseJson(q);
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
    // ToValidUtf8 supplies the expected text, so it has to agree with the writer on one U+FFFD per
    // bad byte.
    ASSERT_EQ(r->string, ToValidUtf8(s)) << q;
    ASSERT_EQ(q.find_first_of("<>&"), std::string::npos) << q;
  }
}

// Mutated inputs must give a value or an error, never a crash or a throw, and
// any parsed value's ranges must lie inside the document.
void CheckRanges(const JsonValue& v, const std::string& doc) {
  // The bounds come first since substr throws when begin is past the end, and end - begin would
  // wrap if the two were reversed. A failed ASSERT returns from this call alone; outer calls go
  // on, but the test is marked failed.
  ASSERT_LE(v.begin, v.end);
  ASSERT_LE(v.end, doc.size());
  ASSERT_EQ(v.raw, std::string_view(doc).substr(v.begin, v.end - v.begin));
  for (const auto& i : v.items) CheckRanges(i, doc);
  for (const auto& [k, m] : v.members) {
    ASSERT_LT(m.name_begin, m.name_end);
    ASSERT_LE(m.name_end, m.begin);
    CheckRanges(m, doc);
  }
}

TEST(JsonReader, MutatedInputsNeverCrash) {
  const std::string seeds[] = {
      R"({"a":[1,2.5e-3,{"b":"\u00e7\ud83d\ude00"}],"c":null,"d":true})",
      R"([[[[{"x":"<>&"}]]]],"")",
      "\"\xc3\xa7\xf0\x9f\x98\x80\"",
  };
  const char alphabet[] = "{}[]\",:\\u0123456789abcdefeE+-.tnl \t\n\x00\x80\xbf\xc3\xed\xf0\xff";
  std::mt19937 rng(12345);
  int parsed = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string doc = seeds[iter % 3];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // pos may equal the size, which is valid for an insertion at the end; the other two edits
      // skip that case. erase cuts short a count that runs past the end.
      size_t pos = doc.empty() ? 0 : rng() % (doc.size() + 1);
      // sizeof counts the NUL inside the alphabet as well as the terminator; the - 1 drops just
      // the terminator.
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: if (pos < doc.size()) doc[pos] = c; break;
        case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        case 2: if (pos < doc.size()) doc.erase(pos, 1 + rng() % 3); break;
      }
    }
    for (bool lax : {false, true}) {
      JsonParseOptions o;
      o.allow_invalid_utf8 = lax;
      o.allow_trailing = lax;
      o.refuse_duplicates = !lax;
      auto r = ParseJson(doc, o);
      if (r) {
        ++parsed;
        CheckRanges(*r, doc);
      } else {
        ASSERT_EQ(r.error().Text().rfind("json: ", 0), 0u);
      }
    }
  }
  // Guards against a run in which nothing parses and CheckRanges is never reached.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace vq::base
