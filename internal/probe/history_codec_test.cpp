/*
 * Pins the exact byte-level behaviour of the history codec: what a header line decodes to, which
 * spans a rewrite replaces, and how offsets move with those edits. Inputs are literal JSON lines
 * or lines built by the shared test helpers, and the results are compared both as whole strings
 * and as edits with start, end and delta. Because edits index the old bytes, the tests cut the old
 * line at an edit to prove that it covers the quoted value. Failures are compared by their full
 * code, since the codec reports different refusals of the same call under different codes. Only
 * the header limit test touches the disk, through a temporary folder.
 */
#include <gtest/gtest.h>

#include "internal/probe/history.hpp"
#include "internal/probe/history_testutil_test.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::probe {
namespace {

using testutil::HeaderLine;
using testutil::kSampleID;
using testutil::SettingsLine;

// Differs from kSampleID, so a line built with one and checked against the other belongs to
// another chat.
constexpr std::string_view kID = "11111111-2222-4333-8444-555555555555";

std::string textOf(const base::Error& e) { return e.Text(); }

// A rewrite changes the provider value and nothing else, so the expected bytes come from replacing
// that one span in the input. Running it again on its own output must leave the bytes as they are,
// which lets a repeated migration pass over a finished file.
TEST(HistoryCodec, SampleHeaderDecodesAndRewritesInPlace) {
  std::string sample = testutil::Sample();
  std::string first = sample.substr(0, sample.find('\n') + 1);
  // The fixture's exact size, line feed included; a change to the sample shows up here before the
  // span checks.
  ASSERT_EQ(first.size(), 848u);
  auto h = decodeHeader(first);
  ASSERT_TRUE(h) << textOf(h.error());
  EXPECT_EQ(h->id, kSampleID);
  EXPECT_EQ(h->provider, "openai");
  EXPECT_EQ(h->history_mode, "paginated");
  EXPECT_FALSE(h->base);

  auto r = rewriteHistory(first, kSampleID, "openai", "veltrasquimore");
  ASSERT_TRUE(r) << textOf(r.error());
  ASSERT_EQ(r->edits.size(), 1u);
  const auto& e = r->edits[0];
  // The span includes both quotes, so the replacement has to bring its own.
  EXPECT_EQ(first.substr(e.start, e.end - e.start), "\"openai\"");
  // Quoted, the old name takes 8 bytes and the new one 16, so everything behind the value moves by
  // 8.
  EXPECT_EQ(e.delta, 8);
  std::string expected = first;
  expected.replace(e.start, e.end - e.start, "\"veltrasquimore\"");
  EXPECT_EQ(r->bytes, expected);

  // Already on the target: the same bytes and no edit.
  auto again = rewriteHistory(r->bytes, kSampleID, "veltrasquimore", "veltrasquimore");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, r->bytes);
  EXPECT_TRUE(again->edits.empty());
}

// Decoding and replacing look at the same value differently: the header gives the decoded name,
// while the edit must cover the raw spelling. Here 13 raw bytes, with the six-byte escape inside,
// give way to 16. The carriage return before the line feed has to survive.
TEST(HistoryCodec, EscapedProviderIsDecodedAndReplacedWhole) {
  std::string line = R"({"type":"session_meta","payload":{"id":")" + std::string(kID) +
                     R"(","model_provider":"op\u0065nai"}})" "\r\n";
  auto h = decodeHeader(line);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->provider, "openai");
  auto r = rewriteHistory(line, kID, "openai", "veltrasquimore");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->edits.size(), 1u);
  EXPECT_EQ(line.substr(r->edits[0].start, r->edits[0].end - r->edits[0].start), R"("op\u0065nai")");
  EXPECT_EQ(r->bytes, R"({"type":"session_meta","payload":{"id":")" + std::string(kID) +
                          R"(","model_provider":"veltrasquimore"}})" "\r\n");
}

// Reading is more lenient than rewriting. With a repeated member decodeHeader takes the last
// value, but rewriteHistory refuses the line because it would have two spans to choose from.
TEST(HistoryCodec, RecordRefusals) {
  std::string dup = R"({"type":"session_meta","payload":{"id":")" + std::string(kID) +
                    R"(","model_provider":"x","model_provider":"openai"}})" "\n";
  auto h = decodeHeader(dup);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->provider, "openai");  // the last wins

  // The codes separate three kinds of refusal: text that is not JSON, a record of the wrong shape
  // or a bad argument, and a well-formed header that belongs to another chat or provider. A
  // provider that is a number counts as the last kind.
  struct Case {
    std::string name, record, id, from, to, code;
  } cases[] = {
      {"duplicate member", dup, std::string(kID), "openai", "veltrasquimore", "E_THREAD_MIGRATION_FORMAT"},
      {"no line feed", HeaderLine(kID, "openai").substr(0, HeaderLine(kID, "openai").size() - 1), std::string(kID),
       "openai", "veltrasquimore", "E_THREAD_MIGRATION_FORMAT"},
      {"bad provider id", HeaderLine(kID, "openai"), std::string(kID), "openai", "velt rasquimore",
       "E_THREAD_MIGRATION_FORMAT"},
      {"not JSON", "{\"type\":\n", std::string(kID), "openai", "veltrasquimore", "E_THREAD_MIGRATION_INVALID_RECORD"},
      {"other type", R"({"type":"event_msg","payload":{}})" "\n", std::string(kID), "openai", "veltrasquimore",
       "E_THREAD_MIGRATION_FORMAT"},
      {"other chat", HeaderLine(kSampleID, "openai"), std::string(kID), "openai", "veltrasquimore",
       "E_THREAD_MIGRATION_HISTORY_SCOPE"},
      {"other provider", HeaderLine(kID, "othergw"), std::string(kID), "openai", "veltrasquimore",
       "E_THREAD_MIGRATION_HISTORY_SCOPE"},
      {"provider not text", R"({"type":"session_meta","payload":{"id":")" + std::string(kID) +
                                R"(","model_provider":7}})" "\n",
       std::string(kID), "openai", "veltrasquimore", "E_THREAD_MIGRATION_HISTORY_SCOPE"},
  };
  for (const auto& c : cases) {
    // The record is tried unchanged, so each case has to fail for the one property its name gives.
    auto r = rewriteHistory(c.record, c.id, c.from, c.to);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(textOf(r.error()), c.code) << c.name;
  }
}

// Spans are half open and leave out the white space around the value. They count from the start of
// the whole text, also for nested members.
TEST(HistoryCodec, MemberSpans) {
  auto ok = member(R"( {"a":1, "b" : [1,{"c":"}"}] ,"z":null} )", "b");
  ASSERT_TRUE(ok);
  // The opening bracket is byte 15 and the closing one byte 27, so the end is 28. The brace inside
  // the string "}" must not close the inner object early.
  EXPECT_EQ(ok->start, 15);
  EXPECT_EQ(ok->end, 28);
  // Repeated name, trailing bytes, missing key, not an object, unterminated.
  for (std::string_view bad : {R"({"a":1,"a":2})", R"({"a":1} x)", R"({"b":1})", R"([1])", R"({"a":1)", ""}) {
    auto r = member(bad, "a");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(textOf(r.error()), "E_THREAD_MIGRATION_FORMAT") << bad;
  }
  // A key spelled with an escape matches by its decoded name.
  auto esc = member(R"({"\u0061":5})", "a");
  ASSERT_TRUE(esc);
  // The escaped key fills bytes 1 to 8 with its quotes and the colon is byte 9, so the value
  // starts at 10.
  EXPECT_EQ(esc->start, 10);
  auto nested = nestedSpan(R"({"p":{"q":{"r":"v"}}})", {"p", "q", "r"});
  ASSERT_TRUE(nested);
  // The inner offsets are added up to a position in the outer text: the three bytes of "v" with
  // its quotes are 15 to 17.
  EXPECT_EQ(nested->start, 15);
  EXPECT_EQ(nested->end, 18);
}

// Depth comes from the input, so a validator that recursed once per bracket could run out of stack
// on this text.
TEST(HistoryCodec, ValidationHasNoNestingLimit) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_TRUE(validJson(deep));
  // Without its first bracket the text has 199999 openings for 200000 closings, so one is left
  // over.
  EXPECT_FALSE(validJson(deep.substr(1)));
  // Each entry breaks one rule of the grammar: a leading zero, a point without digits, a raw tab
  // in a string, a trailing comma, a cut literal, a second value after the first, an unknown
  // escape.
  for (std::string_view bad : {"", "01", "1.", "-", "\"\t\"", "{\"a\"}", "[1,]", "tru", "{} {}", "\"\\x\""}) {
    EXPECT_FALSE(validJson(bad)) << bad;
  }
  // White space around the value, a trailing line end and a surrogate pair written as escapes are
  // all allowed.
  for (std::string_view good : {" 0 ", "-1.5e+3", "\"\\ud83d\\ude00\"", "{\"a\":[true,false,null]}\r\n"}) {
    EXPECT_TRUE(validJson(good)) << good;
  }
}

// Shows which header members are typed. A null provider and names in another letter case are
// accepted, but an offset must be a whole number, the base an object and the id a UUID.
TEST(HistoryCodec, HeaderTyping) {
  struct Case {
    std::string payload;
    bool ok;
  } cases[] = {
      {R"("id":"X","model_provider":null)", true},
      {R"("ID":"X","Model_Provider":"p")", true},
      {R"("id":"X","history_base":{"thread_id":"t","end_byte_offset":12})", true},
      {R"("id":"X","history_base":{"thread_id":"t","end_byte_offset":1.5})", false},
      {R"("id":"X","history_base":{"thread_id":"t","end_byte_offset":"12"})", false},
      {R"("id":"X","history_base":"t")", false},
      {R"("id":"X","rollout_id":3)", false},
      {R"("id":"not-a-uuid")", false},
  };
  // Taken by copy because the placeholder "X" is replaced in the payload. The last case has no
  // placeholder and keeps its bad id.
  for (auto c : cases) {
    auto pos = c.payload.find("\"X\"");
    if (pos != std::string::npos) c.payload.replace(pos, 3, "\"" + std::string(kID) + "\"");
    auto h = decodeHeader(R"({"type":"session_meta","payload":{)" + c.payload + "}}\n");
    EXPECT_EQ(h.has_value(), c.ok) << c.payload;
    if (!h) EXPECT_EQ(textOf(h.error()), "E_THREAD_MIGRATION_HEADER");
  }
  // No line feed here: decodeHeader takes the line without one, although rewriteHistory refuses
  // it.
  auto h = decodeHeader(R"({"type":"session_meta","payload":{"id":")" + std::string(kID) +
                        R"(","history_base":{"thread_id":"t","end_byte_offset":12}}})");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->base);
  EXPECT_EQ(h->base->end_byte_offset, 12);
}

// The limit applies to the first line with its line feed, not to the file, and for compressed
// files to the unpacked text.
TEST(HistoryCodec, FirstHeaderLimits) {
  testkit::TempDir dir;
  std::string line = HeaderLine(kID, "openai", R"(,"pad":")");
  // Pad the line to exactly 4 MiB including `"}}\n` at its end.
  size_t target = 4194304;
  // Dropping the last 3 bytes, adding target - size - 1 fillers and then 4 closing bytes gives
  // exactly the target: (n - 3) + (t - n - 1) + 4 = t.
  std::string exact = line.substr(0, line.size() - 3) + std::string(target - line.size() - 1, 'x') + "\"}}\n";
  ASSERT_EQ(exact.size(), target);
  std::string over = exact;
  // Goes in before the closing quote, so the line stays valid JSON and only its length, one byte
  // too many, can be the reason for a refusal.
  over.insert(over.size() - 4, "x");

  struct Case {
    std::string name, content;
    bool ok;
  } cases[] = {
      {"a.jsonl", exact + "more\n", true},
      {"b.jsonl", over, false},
      {"c.jsonl", "", false},
      {"d.jsonl", HeaderLine(kID, "openai").substr(0, 40), false},
      {"e.jsonl.zst", testutil::Compress(HeaderLine(kID, "openai") + "{}\n"), true},
      {"f.jsonl.zst", testutil::Compress(over), false},
      {"g.jsonl.ZST", HeaderLine(kID, "openai"), true},  // upper case: plain text
      {"h.jsonl.zst", HeaderLine(kID, "openai"), false},
  };
  for (const auto& c : cases) {
    auto h = firstHeader(dir.Write(c.name, c.content));
    EXPECT_EQ(h.has_value(), c.ok) << c.name;
    if (h) {
      EXPECT_EQ(h->id, kID);
    } else {
      EXPECT_EQ(textOf(h.error()), "E_THREAD_MIGRATION_DEPENDENCY_SCAN") << c.name;
    }
  }
  auto missing = firstHeader(dir.File("none.jsonl"));
  ASSERT_FALSE(missing);
  // A missing file comes back without a family code of its own, so the check goes through
  // migrationCode, which files it under the general one.
  EXPECT_EQ(migrationCode(missing.error()), "E_THREAD_MIGRATION_NATIVE");
}

// A settings line is rewritten only for the node's own chat. Models change on the way to the new
// provider, never in the restore case, and a model on the allowed list stays.
TEST(HistoryCodec, AppliedSettings) {
  historyNode node;
  node.header.id = std::string(kID);
  auto sel = std::make_shared<historySelection>();
  sel->fallback = "gpt-6.2-kestrel";
  sel->allowed = {"gpt-6.2-kestrel", "gpt-6.2-wren"};
  node.selection = sel;

  // Provider, model and collaboration model: three edits in position order.
  std::string line = SettingsLine(kID, "openai", "gpt-5.5", "gpt-5.5");
  auto r = rewriteAppliedSettings(line, node, "veltrasquimore");
  ASSERT_TRUE(r) << textOf(r.error());
  EXPECT_EQ(r->bytes, SettingsLine(kID, "veltrasquimore", "gpt-6.2-kestrel", "gpt-6.2-kestrel"));
  ASSERT_EQ(r->edits.size(), 3u);
  // The edits follow their place in the line and not the order in which the values were decided;
  // in this line the model comes before the provider.
  EXPECT_LT(r->edits[0].start, r->edits[1].start);
  EXPECT_LT(r->edits[1].start, r->edits[2].start);
  EXPECT_EQ(line.substr(r->edits[0].start, r->edits[0].end - r->edits[0].start), "\"gpt-5.5\"");
  // Quoted, the old model takes 9 bytes and the fallback 17.
  EXPECT_EQ(r->edits[0].delta, 8);
  EXPECT_EQ(line.substr(r->edits[1].start, r->edits[1].end - r->edits[1].start), "\"openai\"");

  // The collaboration model follows only when it equals the model being replaced. With an allowed
  // main model it stays as it is, even though it is not on the list itself.
  struct Case {
    std::string name, line, target, want;
  } cases[] = {
      {"already on target: models only", SettingsLine(kID, "veltrasquimore", "gpt-5.5", "gpt-5.5"), "veltrasquimore",
       SettingsLine(kID, "veltrasquimore", "gpt-6.2-kestrel", "gpt-6.2-kestrel")},
      {"other collaboration model kept", SettingsLine(kID, "openai", "gpt-5.5", "gpt-4"), "veltrasquimore",
       SettingsLine(kID, "veltrasquimore", "gpt-6.2-kestrel", "gpt-4")},
      {"allowed model kept", SettingsLine(kID, "openai", "gpt-6.2-wren", "gpt-5.5"), "veltrasquimore",
       SettingsLine(kID, "veltrasquimore", "gpt-6.2-wren", "gpt-5.5")},
      {"restore: provider only", SettingsLine(kID, "veltrasquimore", "gpt-6.2-wren", "x"), "openai",
       SettingsLine(kID, "openai", "gpt-6.2-wren", "x")},
      {"neither side ours", SettingsLine(kID, "othergw", "m", "m"), "openai", SettingsLine(kID, "othergw", "m", "m")},
      {"other chat", SettingsLine(kSampleID, "openai", "m", "m"), "veltrasquimore",
       SettingsLine(kSampleID, "openai", "m", "m")},
  };
  for (const auto& c : cases) {
    auto got = rewriteAppliedSettings(c.line, node, c.target);
    ASSERT_TRUE(got) << c.name << ": " << textOf(got.error());
    EXPECT_EQ(got->bytes, c.want) << c.name;
  }

  // A settings record without a provider, or with null for it, is an error in both directions and
  // is not passed through unchanged.
  for (std::string bad : {std::string(R"({"type":"event_msg","payload":{"type":"thread_settings_applied","thread_id":")") +
                              std::string(kID) + R"(","thread_settings":{"model":"m"}}})" "\n",
                          std::string(R"({"type":"event_msg","payload":{"type":"thread_settings_applied","thread_id":")") +
                              std::string(kID) + R"(","thread_settings":{"model_provider_id":null}}})" "\n"}) {
    for (std::string_view target : {"veltrasquimore", "openai"}) {
      auto got = rewriteAppliedSettings(bad, node, target);
      ASSERT_FALSE(got);
      EXPECT_EQ(textOf(got.error()), "E_THREAD_MIGRATION_SETTINGS_FORMAT");
    }
  }
}

// An offset moves by the sum of the deltas of the edits that end at or before it. Between the
// edits 30 becomes 38; behind both, 100 becomes 100 + 8 - 2 = 106.
TEST(HistoryCodec, OffsetRule) {
  std::vector<histEdit> edits = {{10, 18, 8}, {30, 40, -2}};
  struct Case {
    int64_t in;
    int64_t out;
    std::string code;
  } cases[] = {
      {0, 0, ""},   {10, 10, ""}, {18, 26, ""}, {11, 0, "E_THREAD_MIGRATION_OFFSET_IN_METADATA"},
      {17, 0, "E_THREAD_MIGRATION_OFFSET_IN_METADATA"}, {30, 38, ""}, {40, 46, ""}, {100, 106, ""},
      {101, 0, "E_THREAD_MIGRATION_OFFSET_RANGE"}, {-1, 0, "E_THREAD_MIGRATION_OFFSET_RANGE"},
  };
  for (const auto& c : cases) {
    auto r = shiftOffset(c.in, 100, edits);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(textOf(r.error()), c.code) << c.in;
    }
  }
}

// The patterns match the whole text, so even a trailing line feed is refused. Letter case is
// accepted in ids and in the extension, and rolloutFileID returns the id as spelled.
TEST(HistoryCodec, PatternsAndCodes) {
  EXPECT_TRUE(matchHistoryName("veltrasquimore"));
  EXPECT_FALSE(matchHistoryName(std::string(101, 'a')));
  EXPECT_FALSE(matchHistoryName("a b"));
  EXPECT_TRUE(matchHistoryID("ABCDEF01-2345-6789-abcd-ef0123456789"));
  EXPECT_FALSE(matchHistoryID("ABCDEF01-2345-6789-abcd-ef0123456789\n"));
  EXPECT_TRUE(matchBackupDir("backup-0123"));
  EXPECT_FALSE(matchBackupDir("backup-"));
  EXPECT_EQ(rolloutFileID("rollout-2026-01a29ab7-D261-7a71-858f-d16cb437ae10.JSONL.zst"),
            "01a29ab7-D261-7a71-858f-d16cb437ae10");
  EXPECT_EQ(rolloutFileID("rollout.jsonl"), "");

  // No error gives an empty code, and an error from outside the family gets the general one. Once
  // familyError wraps it, the family's code leads and the inner code no longer shows.
  EXPECT_EQ(migrationCode({}), "");
  EXPECT_EQ(migrationCode(base::NewError("E_PATH: caminho")), "E_THREAD_MIGRATION_NATIVE");
  EXPECT_EQ(migrationCode(base::NewError("sem código")), "E_THREAD_MIGRATION_NATIVE");
  EXPECT_EQ(migrationCode(familyError("READ", base::NewError("E_READ: x"))), "E_THREAD_MIGRATION_READ");
  EXPECT_EQ(familyError("READ", base::NewError("falhou")).Text(), "E_THREAD_MIGRATION_READ: falhou");
  EXPECT_EQ(familyError("HEADER").Text(), "E_THREAD_MIGRATION_HEADER");
}

}  // namespace
}  // namespace vq::probe
