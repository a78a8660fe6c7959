/*
 * Runs three functions on in-memory text and compares exact results, so no test touches a disk.
 * strictJSON is tested alone for nesting, unique names and syntax; Build gets whole auth.json
 * contents and is judged by its flags and by the bytes of After; CheckFileStorage gets config.toml
 * text. Refusals are compared as full message texts, with an empty string for success, so a table
 * row needs just an input and a wanted string. The tests share no mutable state and can run in any
 * order.
 */
#include "internal/authmigration/authmigration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vq::authmigration {
namespace {

// Owned copies of the header's string_views, matching the std::string results they are compared
// with and the want fields of the tables.
const std::string kFormat(kMsgFormat);
const std::string kStore(kMsgStore);
const std::string kPolicy(kMsgPolicy);
const std::string kMode(kMsgMode);

safeio::Snapshot File(std::string bytes) { return safeio::Snapshot{true, std::move(bytes)}; }

// An Error converts to true when it holds a failure, so success becomes an empty string and cannot
// equal one of the messages above.
std::string Text(const base::Error& err) { return err ? err.Text() : std::string(); }

// The error text of Build, or "" on success.
std::string BuildError(const std::string& bytes) {
  auto r = Build(File(bytes));
  return r ? std::string() : r.error().Text();
}

// The names are not in alphabetical order, which lets the rewrite tests show that nested objects
// keep their source order.
const char kTokens[] = R"({"id_token": "i", "access_token": "a", "refresh_token": "r", "account_id": "acc"})";

// Nested(3) is [[[]]]. The innermost array is empty, so n arrays on their own reach depth n - 1.
std::string Nested(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

TEST(StrictJson, DepthLimit) {
  // The object is depth 0 and the first array depth 1, so 128 arrays put the innermost one at
  // depth 128, the limit, and 129 put it one past.
  EXPECT_TRUE(detail::strictJSON("{\"a\": " + Nested(128) + "}"));
  EXPECT_FALSE(detail::strictJSON("{\"a\": " + Nested(129) + "}"));
  // A scalar counts as a value one level below its container.
  EXPECT_TRUE(detail::strictJSON(std::string(127, '[') + "1" + std::string(127, ']')));
  // 128 arrays take depths 0 to 127 and the 1 sits at depth 128; one more array pushes it to 129.
  EXPECT_TRUE(detail::strictJSON(std::string(128, '[') + "1" + std::string(128, ']')));
  EXPECT_FALSE(detail::strictJSON(std::string(129, '[') + "1" + std::string(129, ']')));
  // With no scalar inside, 129 arrays end at depth 128 and pass; the 130th is at depth 129.
  EXPECT_TRUE(detail::strictJSON(Nested(129)));
  EXPECT_FALSE(detail::strictJSON(Nested(130)));
}

TEST(StrictJson, RefusesDuplicatesTrailingDataAndBadSyntax) {
  // Whitespace may follow the value, a comma or a second value may not. Numbers are held to the
  // grammar, not to a range: an exponent of 400 passes although no double can hold it, while the
  // leading zero of 01 fails.
  struct Case {
    const char* doc;
    bool ok;
  } cases[] = {
      {R"({"a": 1, "b": 2})", true},
      {R"({"a": 1, "a": 2})", false},
      {R"({"a": 1, "\u0061": 2})", false},  // same name after unescaping
      {R"({"t": {"x": 1, "x": 1}})", false},
      {R"([{"x": 1}, {"x": 1}])", true},  // one name per object
      {R"({"a": 1} {"b": 2})", false},
      {"{\"a\": 1}  \r\n\t", true},
      {R"({"a": 1},)", false},
      {R"({"a": 1)", false},
      {R"({"n": 123456789012345678901234567890e400})", true},
      {R"({"n": 01})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::strictJSON(c.doc), c.ok) << c.doc;
}

TEST(Build, MissingFile) {
  // Nothing to do: After is again "no file", yet Removed stays false because it asks for a
  // deletion.
  auto r = Build(safeio::Snapshot{});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Changed);
  EXPECT_FALSE(r->After.exists);
  EXPECT_FALSE(r->Rewritten);
  EXPECT_FALSE(r->Removed);

  // A snapshot that says the file is missing but carries bytes contradicts itself, so it is
  // refused instead of being read either way.
  auto inconsistent = Build(safeio::Snapshot{false, "{}"});
  ASSERT_FALSE(inconsistent.has_value());
  EXPECT_EQ(inconsistent.error().Text(), kFormat);
}

TEST(Build, MalformedFilesAreRefused) {
  std::string big = R"({"OPENAI_API_KEY": ")" + std::string(kMaxAuthBytes, 'k') + "\"}";
  big.resize(kMaxAuthBytes + 1);
  // One message covers bad encoding, syntax, top-level type and single fields. Rows with no stored
  // key, such as a lone last_refresh, show that fields are checked even when there is nothing to
  // migrate. 2100 is divisible by 100 but not by 400, so it has no 29 February; 2400, further
  // down, has one.
  const std::string cases[] = {
      "",
      big,
      "{\"OPENAI_API_KEY\": \"\xff\"}",
      R"({"OPENAI_API_KEY": "k", "OPENAI_API_KEY": "k"})",
      R"({"tokens": {"id_token": "i", "access_token": "a", "refresh_token": "r", "id_token": "i"}})",
      R"({"OPENAI_API_KEY": "k"} x)",
      "null",
      R"(["OPENAI_API_KEY"])",
      R"("text")",
      R"({"tokens": {"id_token": "i", "access_token": null, "refresh_token": "r"}})",
      R"({"tokens": {"id_token": "i", "refresh_token": "r"}})",
      R"({"tokens": []})",
      R"({"tokens": {"id_token": "i", "access_token": "a", "refresh_token": "r", "account_id": 4}})",
      R"({"last_refresh": "yesterday"})",
      R"({"last_refresh": "2026-12-01"})",
      R"({"last_refresh": 1700000000})",
      R"({"last_refresh": "2100-02-29T00:00:00Z"})",
      R"({"last_refresh": "2026-12-01T10:20:30."})",
      R"({"OPENAI_API_KEY": 5})",
      R"({"auth_mode": true})",
      "{\"a\": " + Nested(129) + "}",
  };
  // The cut keeps failure output readable, since one row is longer than 4 MiB.
  for (const auto& c : cases) EXPECT_EQ(BuildError(c), kFormat) << c.substr(0, 120);

  // A file of exactly 4 MiB is still read.
  std::string at_limit = R"({"x": ")";
  // Seven bytes are already there and two more close the string and the object, so 4194304 - 7 - 2
  // = 4194295 letters fill the file exactly to the limit.
  at_limit += std::string(kMaxAuthBytes - at_limit.size() - 2, 'v') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxAuthBytes);
  EXPECT_EQ(BuildError(at_limit), "");
  EXPECT_EQ(BuildError("{\"a\": " + Nested(128) + "}"), "");

  // Any valid date and time passes, also outside the years the clock covers,
  // with more than nine fraction digits and with a leap second.
  for (const char* at : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59+14:00", "2400-02-29T00:00:00Z",
                         "2026-12-01T10:20:30.1234567891234z", "2026-12-01t10:20:30-03:00",
                         "2026-12-31T23:59:60Z"}) {
    EXPECT_EQ(BuildError(std::string(R"({"last_refresh": ")") + at + "\"}"), "") << at;
  }
}

TEST(Build, KeyOnlyFileIsRemoved) {
  // An API-key mode counts as something to migrate even with no key stored, and "tokens": null
  // counts as no login. With no login left to keep, the file is deleted, not rewritten as an empty
  // object.
  for (const char* doc : {R"({"OPENAI_API_KEY": "sk-test"})", R"({"auth_mode": "apikey"})",
                          R"({"auth_mode": "apikey", "OPENAI_API_KEY": "sk", "tokens": null})"}) {
    auto r = Build(File(doc));
    // The macro evaluates the streamed text only when the assertion fails, so r.error() is not
    // touched on a result that holds a value.
    ASSERT_TRUE(r.has_value()) << doc << ": " << r.error().Text();
    EXPECT_TRUE(r->Changed);
    EXPECT_TRUE(r->Removed);
    EXPECT_FALSE(r->Rewritten);
    EXPECT_FALSE(r->After.exists);
    // "No file" has to come without bytes: Build refuses a snapshot that combines the two, as the
    // MissingFile test shows.
    EXPECT_TRUE(r->After.bytes.empty());
  }
}

TEST(Build, ApiKeyModeWithLoginIsRewritten) {
  // The key is null here, so the mode alone triggers the migration.
  const std::string doc = std::string(R"({"auth_mode": "apikey", "OPENAI_API_KEY": null, "tokens": )") + kTokens +
                          R"(, "last_refresh": "2026-12-01T10:20:30.123456789Z", "zeta": [ ], "alpha": { } })";
  auto r = Build(File(doc));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Changed);
  EXPECT_TRUE(r->Rewritten);
  EXPECT_FALSE(r->Removed);
  EXPECT_TRUE(r->After.exists);
  // Both auth_mode and the null key are gone. Top-level members are sorted by name, indented by
  // two spaces and followed by a final newline, while the members of tokens keep their source
  // order. Spaces inside empty containers vanish.
  EXPECT_EQ(r->After.bytes,
            "{\n"
            "  \"alpha\": {},\n"
            "  \"last_refresh\": \"2026-12-01T10:20:30.123456789Z\",\n"
            "  \"tokens\": {\n"
            "    \"id_token\": \"i\",\n"
            "    \"access_token\": \"a\",\n"
            "    \"refresh_token\": \"r\",\n"
            "    \"account_id\": \"acc\"\n"
            "  },\n"
            "  \"zeta\": []\n"
            "}\n");
  // The result is itself a migrated file: nothing more to do.
  auto again = Build(r->After);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->Changed);
}

TEST(Build, ChatGptModeKeepsTheModeAndDropsTheKey) {
  const std::string doc =
      std::string(R"({"OPENAI_API_KEY": "sk-x", "auth_mode": "chatgpt", "tokens": )") + kTokens + "}";
  auto r = Build(File(doc));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Rewritten);
  // Only the key goes. The chatgpt mode describes the login that stays, unlike apikey, which the
  // rewrite drops.
  EXPECT_EQ(r->After.bytes.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_NE(r->After.bytes.find("\"auth_mode\": \"chatgpt\""), std::string::npos);
}

TEST(Build, RewriteKeepsValueTextButEscapesHtmlCharacters) {
  const std::string doc = std::string("{\"OPENAI_API_KEY\":\"k\",\"tokens\":") + kTokens +
                          ",\"n\":[1.50E+3,-0,12345678901234567890123],"
                          "\"s\":\"a<b>&c \\u003C \\/ \\n \xE2\x80\xA8 \xE2\x80\xA9 \xC3\xA9\","
                          "\"k<\\\\\":{\"in<ner\":true}}";
  auto r = Build(File(doc));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->After.bytes,
            "{\n"
            "  \"k\\u003c\\\\\": {\n"
            "    \"in\\u003cner\": true\n"
            "  },\n"
            "  \"n\": [\n"
            "    1.50E+3,\n"
            "    -0,\n"
            "    12345678901234567890123\n"
            "  ],\n"
            "  \"s\": \"a\\u003cb\\u003e\\u0026c \\u003C \\/ \\n \\u2028 \\u2029 \xC3\xA9\",\n"
            "  \"tokens\": {\n"
            "    \"id_token\": \"i\",\n"
            "    \"access_token\": \"a\",\n"
            "    \"refresh_token\": \"r\",\n"
            "    \"account_id\": \"acc\"\n"
            "  }\n"
            "}\n");
}

TEST(Build, NoMigrationNeeded) {
  // An unknown auth_mode passes here because no key is stored; the same mode next to a key is
  // refused in the next test.
  const std::string cases[] = {
      std::string(R"({"auth_mode": "chatgpt", "OPENAI_API_KEY": null, "tokens": )") + kTokens + "}",
      std::string(R"({"tokens": )") + kTokens + "}",
      R"({"auth_mode": "somethingelse"})",
      "{}",
  };
  for (const auto& doc : cases) {
    auto r = Build(File(doc));
    ASSERT_TRUE(r.has_value()) << doc << ": " << r.error().Text();
    EXPECT_FALSE(r->Changed) << doc;
    EXPECT_FALSE(r->Rewritten || r->Removed);
    EXPECT_TRUE(r->After.exists);
    // Byte for byte the input: sorting and indentation are applied only when the file is
    // rewritten.
    EXPECT_EQ(r->After.bytes, doc);
  }
}

TEST(Build, OtherLoginMethodsAreRefused) {
  // Another method's credential blocks the migration when it is present and not null, so {}, []
  // and 0 block it too. An empty auth_mode is likewise not the same as a null one and is refused.
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"auth_mode": "somethingelse", "OPENAI_API_KEY": "k"})", kMode},
      {R"({"auth_mode": "", "OPENAI_API_KEY": "k"})", kMode},
      {R"({"auth_mode": null, "OPENAI_API_KEY": "k"})", ""},
      {R"({"OPENAI_API_KEY": "k", "bedrock_api_key": "b"})", kMode},
      {R"({"OPENAI_API_KEY": "k", "bedrock_api_key": null})", ""},
      {R"({"OPENAI_API_KEY": "k", "agent_identity": {}})", kMode},
      {R"({"auth_mode": "apikey", "personal_access_token": 0})", kMode},
      {R"({"OPENAI_API_KEY": "k", "bedrock_access_keys": []})", kMode},
      // Without a key nothing is migrated, so nothing is refused.
      {R"({"auth_mode": "chatgpt", "bedrock_api_key": "b"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildError(c.doc), c.want) << c.doc;
}

TEST(CheckFileStorage, Cases) {
  // The store is judged before the login method, so keyring together with api gives the store
  // message. The store name must be exactly "file", case included. An empty profile selects none,
  // which is why profiles = 5 passes there; a named profile that is not found as a table gives the
  // store message. Settings inside a profile count only while it is selected.
  struct Case {
    std::string toml;
    std::string want;
  } cases[] = {
      {"", ""},
      {"model = \"gpt-6.2-kestrel\"\n", ""},
      {"cli_auth_credentials_store = \"file\"\n", ""},
      {"cli_auth_credentials_store = \"keyring\"\n", kStore},
      {"cli_auth_credentials_store = \"auto\"\n", kStore},
      {"cli_auth_credentials_store = \"ephemeral\"\n", kStore},
      {"cli_auth_credentials_store = \"File\"\n", kStore},
      {"cli_auth_credentials_store = 1\n", kFormat},
      {"forced_login_method = \"api\"\n", kPolicy},
      {"forced_login_method = \"chatgpt\"\n", ""},
      {"forced_login_method = 3\n", kFormat},
      {"cli_auth_credentials_store = \"keyring\"\nforced_login_method = \"api\"\n", kStore},
      {"profile = 1\n", kFormat},
      {"profile = \"\"\nprofiles = 5\n", ""},
      {"profile = \"work\"\n", kStore},
      {"profile = \"work\"\nprofiles = 5\n", kStore},
      {"profile = \"work\"\n[profiles]\nwork = \"x\"\n", kStore},
      {"profile = \"work\"\n[profiles.work]\nmodel = \"m\"\n", ""},
      {"profile = \"work\"\n[profiles.work]\nforced_login_method = \"api\"\n", kPolicy},
      {"profile = \"work\"\n[profiles.work]\ncli_auth_credentials_store = \"keyring\"\n", kStore},
      {"profile = \"work\"\n[profiles.work]\ncli_auth_credentials_store = false\n", kFormat},
      {"[profiles.work]\nforced_login_method = \"api\"\n", ""},  // not selected
      {"\xEF\xBB\xBF" "forced_login_method = \"api\"\n", kPolicy},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB", kFormat},  // too short to be a mark: judged as text
      {"this is = = not toml\n", kFormat},
      {"a = 1\na = 2\n", kFormat},
  };
  // A leading UTF-8 byte order mark does not hide the setting behind it, and alone it equals an
  // empty file.
  for (const auto& c : cases) EXPECT_EQ(Text(CheckFileStorage(c.toml)), c.want) << c.toml;
}

}  // namespace
}  // namespace vq::authmigration
