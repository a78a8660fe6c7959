/*
 * Tests the native client verification at three levels: pure functions over text, single steps
 * over scripted replies, and whole runs against a fake Codex executable. The whole runs share
 * NativeFixture, which lays out a user home, a scratch root and a bin folder in one temporary
 * directory, and RunNative, which installs the fake with a JSON script and then calls Native. The
 * fake logs its arguments, input and environment, so a case judges a run by the returned outcome,
 * by that log and by the files on disk. The fixture keeps the texts it wrote as members; a case
 * that replaces a file must replace the member too, because the later comparison reads both.
 */
#include "internal/probe/native.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "buildsettings.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/config/config.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/verify_schema.hpp"
#include "internal/testkit/fakecodex.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/tls.hpp"

namespace vq::probe {
namespace {

using namespace std::chrono_literals;

// A null error gives empty text, so an empty code in a table row means that the call must succeed.
std::string Code(const base::Error& err) { return err ? fault::Code(err.Text()) : ""; }

// The mode decides first, and the content only when no mode is given. Without a mode, a key member
// that is a string selects "api-key" even when it is empty or stands beside tokens, while a null
// key counts as absent. "missing" means readable but without a usable login; "unreadable" means
// broken JSON, a wrong type or an unknown mode.
TEST(LoginWords, Table) {
  struct Case {
    std::string name;
    bool exists;
    std::string bytes, want;
  };
  // The ChatGPT login needs both tokens with text in them: an access token "a" beside an empty id
  // token gives "missing", not "unreadable", because the types are right and only the content is
  // lacking.
  const std::vector<Case> cases = {
      {"no file", false, "", "missing"},
      {"not JSON", true, "{", "unreadable"},
      {"null", true, "null", "unreadable"},
      {"array", true, "[]", "unreadable"},
      {"apikey mode", true, R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-1"})", "api-key"},
      {"empty key text without mode", true, R"({"OPENAI_API_KEY":""})", "api-key"},
      {"null key without mode", true, R"({"OPENAI_API_KEY":null})", "missing"},
      {"chatgpt tokens", true, R"({"auth_mode":"chatgpt","tokens":{"access_token":"a","id_token":"i"}})", "chatgpt"},
      {"external tokens mode", true, R"({"auth_mode":"chatgptAuthTokens","tokens":{"access_token":"a","id_token":"i"}})",
       "chatgpt"},
      {"tokens without mode", true, R"({"tokens":{"access_token":"a","id_token":"i"}})", "chatgpt"},
      {"key and tokens without mode", true, R"({"OPENAI_API_KEY":"k","tokens":{"access_token":"a","id_token":"i"}})",
       "api-key"},
      {"chatgpt with an empty id token", true, R"({"auth_mode":"chatgpt","tokens":{"access_token":"a","id_token":""}})",
       "missing"},
      {"chatgpt without tokens", true, R"({"auth_mode":"chatgpt"})", "missing"},
      {"other mode", true, R"({"auth_mode":"bedrock","tokens":{"access_token":"a","id_token":"i"}})", "unreadable"},
      {"mode of another type", true, R"({"auth_mode":1})", "unreadable"},
      {"tokens of another type", true, R"({"auth_mode":"chatgpt","tokens":"a"})", "unreadable"},
      {"empty object", true, "{}", "missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(loginState(c.exists, c.bytes), c.want) << c.name;

  // The second half goes through the disk. A folder without auth.json is an ordinary "missing",
  // and the error stays unset for a login that could be read.
  testkit::TempDir dir;
  EXPECT_EQ(LoginState(dir.str()).login, "missing");
  dir.Write("auth.json", R"({"auth_mode":"apikey"})");
  auto reading = LoginState(dir.str());
  EXPECT_EQ(reading.login, "api-key");
  EXPECT_FALSE(reading.error);
  // A directory named auth.json exists but cannot be read as a file, which produces a read failure
  // on each platform without touching permissions. This case must report the error as well as the
  // word.
  std::filesystem::create_directories(dir.path() / "folder" / "auth.json");
  auto unreadable = LoginState(dir.File("folder"));
  EXPECT_EQ(unreadable.login, "unreadable");
  EXPECT_TRUE(unreadable.error);
}

TEST(ShadowAuth, CompactSortedWithoutRefreshToken) {
  // 1797840000 seconds is 2026-12-21 08:00:00 UTC. The extra 500 ms must print as ".5" with no
  // trailing zeros, and the epoch case further down must print no fraction at all.
  const base::SystemTime at{std::chrono::seconds(1797840000) + 500ms};
  // The input has its members out of order and carries a refresh token. The result must be sorted
  // at both levels and must hold an empty refresh_token: the member stays, its value does not.
  auto with_account = shadowAuth(
      R"({"tokens":{"refresh_token":"rt-keep-out-0001","id_token":"id-shadow-secret-0001",)"
      R"("access_token":"at-shadow-secret-0001","account_id":"acct-shadow-0001"},"auth_mode":"chatgpt"})",
      at);
  ASSERT_TRUE(with_account) << with_account.error().Text();
  EXPECT_EQ(*with_account,
            R"({"OPENAI_API_KEY":null,"auth_mode":"chatgpt","last_refresh":"2026-12-21T08:00:00.5Z","tokens":)"
            R"({"access_token":"at-shadow-secret-0001","account_id":"acct-shadow-0001",)"
            R"("id_token":"id-shadow-secret-0001","refresh_token":""}})");
  // The tokens are secrets from now on.
  EXPECT_EQ(fault::Scrub("x at-shadow-secret-0001 id-shadow-secret-0001 acct-shadow-0001", 2048).find("secret"),
            std::string::npos);

  // Without an account_id in the input the member is left out rather than written as null or
  // empty, and a missing auth_mode still yields "chatgpt" in the output.
  auto without = shadowAuth(R"({"tokens":{"access_token":"a","id_token":"i"}})", base::SystemTime{});
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, R"({"OPENAI_API_KEY":null,"auth_mode":"chatgpt","last_refresh":"1970-01-01T00:00:00Z",)"
                      R"("tokens":{"access_token":"a","id_token":"i","refresh_token":""}})");

  // Four inputs that cannot make a shadow login: another mode, a missing id token, no text at all,
  // and an account_id that is a number. They share one message, so a caller cannot tell them apart
  // by the error.
  for (std::string bad : {R"({"auth_mode":"apikey"})", R"({"tokens":{"access_token":"a"}})", "",
                          R"({"tokens":{"access_token":"a","id_token":"i","account_id":7}})"}) {
    auto r = shadowAuth(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "E_AUTH: login ChatGPT ainda não disponível");
  }
}

// The verdict depends on the order of events. A completion clears the errors before it, a
// turn.failed is final, and with neither at the end the last error event counts.
TEST(CLIReportedFailure, Table) {
  struct Case {
    std::string name, output, want;
  };
  // In the last row "old" is cleared by the completion after it, then "Reconnecting... 1/5" is
  // replaced by "gone", which is what gets reported. In the turn.failed row "second" wins over
  // "first", and the completion that follows does not undo it. A code prints as a number or as
  // text; any other type, such as true, leaves nothing after "code=".
  const std::vector<Case> cases = {
      {"clean turn", "{\"type\":\"turn.started\"}\n{\"type\":\"turn.completed\"}\n", ""},
      {"no output", "", ""},
      {"undecodable lines are skipped", "not json\n{\"type\":\"turn.completed\"}\n", ""},
      {"error code 429",
       "{\"type\":\"turn.started\"}\n{\"type\":\"error\",\"error\":{\"code\":429,\"message\":\"Too Many Requests\"}}\n",
       "E_CLI_FAILED_EVENT: Codex error code=429: Too Many Requests"},
      {"text code, outer message, names in any case",
       "{\"Type\":\"turn.failed\",\"MESSAGE\":\"quota\",\"Error\":{\"Code\":\"rate_limited\",\"message\":\"\"}}\n",
       "E_CLI_FAILED_EVENT: Codex turn.failed code=rate_limited: quota"},
      {"code of another type prints nothing",
       "{\"type\":\"error\",\"error\":{\"code\":true,\"message\":\"boom\"}}\n",
       "E_CLI_FAILED_EVENT: Codex error code=: boom"},
      {"blank message", "{\"type\":\"error\",\"message\":\"  \"}\n", "E_CLI_FAILED_EVENT"},
      {"turn.failed ends the turn",
       "{\"type\":\"error\",\"message\":\"first\"}\r\n{\"type\":\"turn.failed\",\"message\":\"second\"}\n"
       "{\"type\":\"turn.completed\"}\n",
       "E_CLI_FAILED_EVENT: Codex turn.failed code=: second"},
      {"an error the turn recovered from",
       "{\"type\":\"error\",\"message\":\"Reconnecting... 1/5\"}\n{\"type\":\"turn.completed\"}\n", ""},
      {"the last error with no completion after it",
       "{\"type\":\"error\",\"message\":\"old\"}\n{\"type\":\"turn.completed\"}\n"
       "{\"type\":\"error\",\"message\":\"Reconnecting... 1/5\"}\n{\"type\":\"error\",\"message\":\"gone\"}\n",
       "E_CLI_FAILED_EVENT: Codex error code=: gone"},
  };
  for (const auto& c : cases) {
    base::Error err = cliReportedFailure(c.output);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
  }
}

// Real event sequences of "exec --json" turns: the official client reports a
// stream it reconnects as an error event, and warnings as "error" items.
TEST(VerifyCLI, JudgedByHowTheTurnEnds) {
  const std::string started =
      "{\"type\":\"thread.started\",\"thread_id\":\"01a298ad-d3c7-7fd0-8805-3c525a2e92da\"}\n"
      "{\"type\":\"turn.started\"}\n";
  const std::string cut = "stream disconnected before completion: stream closed before response.completed";
  // Builds the top-level error event for a retry; reconnect(1) reads "Reconnecting... 1/5 (stream
  // disconnected ...)". It has the same event type as a fatal error, so only what follows it can
  // tell the two apart.
  auto reconnect = [&](int n) {
    return "{\"type\":\"error\",\"message\":\"Reconnecting... " + std::to_string(n) + "/5 (" + cut + ")\"}\n";
  };
  const std::string answer = "{\"type\":\"item.completed\",\"item\":{\"id\":\"item_0\",\"type\":\"agent_message\","
                             "\"text\":\"OK\"}}\n";
  const std::string completed =
      "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":12,\"cached_input_tokens\":0,"
      "\"cache_write_input_tokens\":0,\"output_tokens\":1,\"reasoning_output_tokens\":0}}\n";
  // Here "error" is the type of the nested item while the event itself is item.completed. A check
  // that looked for the word at any depth would fail a turn that in fact succeeded.
  const std::string warning =
      "{\"type\":\"item.completed\",\"item\":{\"id\":\"item_1\",\"type\":\"error\",\"message\":\"Model metadata for "
      "`gpt-6.2-kestrel` not found. Defaulting to fallback metadata; this can degrade performance and cause "
      "issues.\"}}\n";
  // Five retries, then the bare error, then turn.failed. The final message sits inside the error
  // object, which has no code, so the expected text has an empty "code=" followed by the same
  // message.
  std::string fatal = started;
  for (int n = 1; n <= 5; ++n) fatal += reconnect(n);
  fatal += "{\"type\":\"error\",\"message\":\"" + cut + "\"}\n{\"type\":\"turn.failed\",\"error\":{\"message\":\"" +
           cut + "\"}}\n";
  struct Row {
    std::string name, events;
    int exit_code;
    std::vector<std::string> want;  // in order; empty: the turn passes
    std::string record;             // what the failure record holds
  };
  // The exit status alone settles nothing: three rows exit with 0 and still fail because of their
  // last events, and one exits with 0 and no failure event but has no agent message, which gives
  // E_CLI_INCOMPLETE.
  const std::vector<Row> rows = {
      {"reconnect recovered", started + reconnect(1) + answer + completed, 0, {}, ""},
      {"warning item", started + warning + answer + completed, 0, {}, ""},
      {"reconnects exhausted", fatal, 1,
       {"E_CLI_TURN", "exit status 1", "E_CLI_FAILED_EVENT", "Codex turn.failed code=: " + cut,
        "Codex CLI não concluiu a verificação"},
       "Codex turn.failed code=: " + cut},
      {"reconnecting when the output ends", started + reconnect(1) + answer, 0,
       {"E_CLI_FAILED_EVENT: Codex error code=: Reconnecting... 1/5 (" + cut + ")"},
       "Reconnecting... 1/5"},
      {"error after the completion", started + answer + completed + reconnect(2), 0,
       {"E_CLI_FAILED_EVENT", "Reconnecting... 2/5"}, "Reconnecting... 2/5"},
      {"turn.failed at exit 0", started + "{\"type\":\"turn.failed\",\"error\":{\"message\":\"quota\"}}\n", 0,
       {"E_CLI_FAILED_EVENT", "Codex turn.failed code=: quota"}, "Codex turn.failed code=: quota"},
      {"recovered but no answer", started + reconnect(1) + completed, 0, {"E_CLI_INCOMPLETE"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir dir;
    // The event lines contain newlines and quotes, so they are quoted into a single JSON string
    // before they go into the script; pasted in raw they would break it.
    const std::string exe = testkit::InstallFakeCodex(
        dir.File("bin"), "{\"exec_stdout\":" + base::JsonQuote(row.events) +
                             ",\"exec_exit_code\":" + std::to_string(row.exit_code) + "}");
    auto collector = std::make_shared<fault::Collector>();
    // The collector travels in the context, so the records that verifyCLI leaves can be read here
    // apart from the error it returns.
    base::Context ctx = fault::WithCollector(base::Context::Background(), collector);
    base::Error err = verifyCLI(ctx, exe, dir.str(), base::CurrentEnvironment(), "gpt-6.2-kestrel");
    if (row.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
      // A recovered reconnect or a warning must leave no failure record either, not merely return
      // no error.
      EXPECT_TRUE(collector->Details().empty());
      continue;
    }
    ASSERT_TRUE(err);
    const std::string text = err.Text();
    // Each part is searched for after the end of the previous match, which checks the order in the
    // error chain and not only the presence. A part that is not found leaves the position alone,
    // so the remaining parts are still checked.
    size_t from = 0;
    for (const auto& part : row.want) {
      size_t at = text.find(part, from);
      EXPECT_NE(at, std::string::npos) << part << " in " << text;
      from = at == std::string::npos ? from : at + part.size();
    }
    const std::string records = fault::ToJson(collector->Details());
    // An empty record is found at position 0 of any text, so the row without one makes no demand
    // on the records.
    EXPECT_NE(records.find(row.record), std::string::npos) << row.record << " in " << records;
  }
}

// An app-server stand-in that answers each method with a scripted result.
class ScriptedRPC final : public migrationRPC {
 public:
  // A scripted reply is a result, so a method can be made to fail as well as to answer with JSON
  // text.
  explicit ScriptedRPC(std::map<std::string, base::Result<std::string>> replies) : replies_(std::move(replies)) {}
  base::Result<std::string> call(const base::Context&, std::string_view method,
                                 std::optional<std::string_view> params) override {
    // Recorded before the lookup, so a call to a method without a script also shows up. Absent
    // parameters are logged as "null", which keeps them distinct from an empty object.
    sent.push_back(std::string(method) + " " + std::string(params.value_or("null")));
    auto it = replies_.find(std::string(method));
    if (it == replies_.end()) return base::Fail("unexpected method");
    return it->second;
  }
  void close() override {}
  std::vector<std::string> sent;

 private:
  std::map<std::string, base::Result<std::string>> replies_;
};

// Builds a model/list reply from pairs of id and model. The cursor is inserted as raw JSON, so a
// text cursor must bring its own quotes: R"("p2")" is a string, while the default null means that
// there is no further page.
std::string ModelList(const std::vector<std::pair<std::string, std::string>>& entries, std::string cursor = "null") {
  base::JsonWriter w;
  w.BeginObject().Key("data").BeginArray();
  for (const auto& [id, model] : entries) w.BeginObject().Member("id", id).Member("model", model).EndObject();
  w.EndArray().Key("nextCursor").Raw(cursor).EndObject();
  return w.Take();
}

TEST(ReadNativeCatalog, Table) {
  // Deliberately checked in non-alphabetical form: the names must come back as m-a, m-b although
  // both this list and the first reply put m-b first.
  const std::vector<std::string> two = {"m-b", "m-a"};
  struct Case {
    std::string name, reply;
    std::optional<std::vector<std::string>> expected;
    std::string code;
  };
  // The model name is taken from "model", or from "id" when "model" is empty. A reply of the wrong
  // shape counts as holding no models and so fails on the count. The duplicate row has two entries
  // for two expected names, so the count alone would let it pass although m-b is absent.
  const std::vector<Case> cases = {
      {"exact, sorted", ModelList({{"m-b", "m-b"}, {"x", "m-a"}}), two, ""},
      {"id when model is empty", ModelList({{"m-a", ""}, {"m-b", "m-b"}}), two, ""},
      {"the five by default",
       ModelList({{"gpt-6.1-plover", ""}, {"gpt-6.1-wren", ""}, {"gpt-6-kestrel", ""}, {"gpt-6.2-wren", ""},
                  {"gpt-6.2-kestrel", ""}}),
       std::nullopt, ""},
      {"one too few", ModelList({{"m-a", "m-a"}}), two, "E_NATIVE_CATALOG_COUNT"},
      {"not a list", R"({"data":{}})", two, "E_NATIVE_CATALOG_COUNT"},
      {"not an object", "[]", two, "E_NATIVE_CATALOG_COUNT"},
      {"next page", ModelList({{"m-a", "m-a"}, {"m-b", "m-b"}}, R"("page-2")"), two, "E_NATIVE_CATALOG_PAGINATION"},
      {"empty cursor text", ModelList({{"m-a", "m-a"}, {"m-b", "m-b"}}, R"("")"), two, ""},
      {"unexpected model", ModelList({{"m-a", "m-a"}, {"m-c", "m-c"}}), two, "E_NATIVE_CATALOG_MODEL"},
      {"one twice, one missing", ModelList({{"m-a", "m-a"}, {"m-a", "m-a"}}), two, "E_NATIVE_CATALOG_DUPLICATE"},
  };
  for (const auto& c : cases) {
    ScriptedRPC rpc({{"model/list", c.reply}});
    auto names = readNativeCatalog(base::Context::Background(), rpc, c.expected);
    EXPECT_EQ(names ? "" : Code(names.error()), c.code) << c.name;
    if (names) {
      // With no expected list the reader falls back to the allowed models, so the comparison uses
      // the same default.
      std::vector<std::string> sorted = c.expected.value_or(config::AllowedModels());
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(*names, sorted) << c.name;
    }
    // Exactly one request is sent, also when the cursor names another page: a further page is an
    // error and is not fetched. Hidden models are asked for so that they take part in the
    // comparison.
    EXPECT_EQ(rpc.sent, std::vector<std::string>{R"(model/list {"includeHidden":true})"});
  }
  // A failure of the call itself must come through unchanged, without being turned into one of the
  // catalog codes.
  ScriptedRPC failing({{"model/list", base::Fail("E_RPC_CLOSED: gone")}});
  auto names = readNativeCatalog(base::Context::Background(), failing, two);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().Text(), "E_RPC_CLOSED: gone");
}

TEST(ReadChatGPTAccount, Table) {
  struct Case {
    std::string reply, code;
  };
  // Two things are required together, the type "chatgpt" and requiresOpenaiAuth set to true. A
  // null email is accepted, whereas a missing flag is refused just like a false one.
  const std::vector<Case> cases = {
      {R"({"account":{"type":"chatgpt","email":null,"planType":"plus"},"requiresOpenaiAuth":true})", ""},
      {R"({"account":{"type":"apiKey"},"requiresOpenaiAuth":true})", "E_AUTH_MODE"},
      {R"({"account":{"type":"chatgpt","email":"a@b","planType":"free"},"requiresOpenaiAuth":false})", "E_AUTH_MODE"},
      {R"({"account":null,"requiresOpenaiAuth":true})", "E_AUTH_MODE"},
      {R"({"account":{"type":"chatgpt"}})", "E_AUTH_MODE"},
  };
  for (const auto& c : cases) {
    ScriptedRPC rpc({{"account/read", c.reply}});
    EXPECT_EQ(Code(readChatGPTAccount(base::Context::Background(), rpc)), c.code) << c.reply;
    // The request must say refreshToken false, so that checking the account does not ask the
    // client to renew the user's tokens.
    EXPECT_EQ(rpc.sent, std::vector<std::string>{R"(account/read {"refreshToken":false})"});
  }
}

// True only when at least one considered result is spent and no considered result still has use
// left. Results that fail a precondition are passed over; they neither ask for another account nor
// prevent it.
TEST(NeedsAvailableAccount, Table) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // Fills in each precondition, so that the variants below break exactly one of them at a time.
  auto verified = [](std::optional<CodexUsage> usage) {
    NativeResult r;
    r.Login = "chatgpt";
    r.AccountType = "chatgpt";
    r.RateLimitsVerified = true;
    r.AuthUnchanged = true;
    r.Usage = usage;
    return r;
  };
  // Nothing remaining, a reset at 1800003600, which is one hour after now, and no ordinary use
  // allowed.
  const NativeResult spent = verified(CodexUsage{0, 1800003600, false});
  NativeResult changed = spent;
  changed.AuthUnchanged = false;
  NativeResult api_key = spent;
  api_key.Login = "api-key";
  NativeResult unverified = spent;
  unverified.RateLimitsVerified = false;
  struct Case {
    std::string name;
    std::map<std::string, NativeResult> results;
    bool want;
  };
  // A reset equal to now already counts as passed, so 1800000000 gives false, while a reset of 0
  // means that no time is known and the account still counts as spent. Missing usage means no
  // limit applies. In the row with two clients the changed one is ignored, so the spent one
  // decides alone.
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"one spent until a reset ahead", {{"cli", spent}}, true},
      {"spent and one at 25", {{"cli", spent}, {"desktop_agent", verified(CodexUsage{25, 1800003600, false})}}, false},
      {"ordinary use allowed", {{"cli", verified(CodexUsage{0, 1800003600, true})}}, false},
      {"reset already passed", {{"cli", verified(CodexUsage{0, 1800000000, false})}}, false},
      {"no reset given", {{"cli", verified(CodexUsage{0, 0, false})}}, true},
      {"unlimited credits give no usage", {{"cli", verified(std::nullopt)}}, false},
      {"auth changed is not considered", {{"cli", changed}}, false},
      {"spent beside one whose auth changed", {{"cli", spent}, {"isolated_cli", changed}}, true},
      {"other login or unverified limits", {{"cli", api_key}, {"desktop_agent", unverified}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsAvailableAccount(c.results, now), c.want) << c.name;
}

// ---------- against the fake client ----------

void WriteAll(const std::filesystem::path& p, std::string_view s) {
  // Opening an output stream does not create folders, so the parents are made first.
  std::filesystem::create_directories(p.parent_path());
  // Binary mode keeps line ends as given on Windows, which the byte comparisons and the config
  // hash rely on. The stream is a temporary, so the file is flushed and closed by the end of this
  // statement, before a child can read it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// A file that cannot be opened reads as empty text, so a deleted auth.json shows up as a mismatch
// in the comparisons rather than as an exception.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A null value removes the variable. The change applies to the whole process and is inherited by
// children started later, so a test must undo it.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  // On Windows an empty value given to _putenv_s deletes the variable, so null and "" have the
  // same effect there.
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// The built-in catalog without its last model.
std::string FourModelCatalog() {
  // Works on the text instead of writing the JSON anew, so the remaining bytes stay exactly as
  // built in.
  const std::string doc = catalog::Bytes();
  auto parsed = base::ParseJson(doc);
  const auto& models = parsed->Find("models")->items;
  // Keeps the text up to the end of the fourth model and resumes at the end of the fifth, which
  // also drops the comma between them: [a,b,c,d,e] becomes [a,b,c,d]. The indexes need a catalog
  // of at least five models, and the fifth must be the last for the result to match its
  // description.
  return doc.substr(0, models[3].end) + doc.substr(models[4].end);
}

// Used both to build auth.json and to search the results, so the leak check looks for the very
// values that the client was given.
constexpr std::string_view kAccessToken = "at-user-secret-4f1c9d2e7b";
constexpr std::string_view kIDToken = "id-user-secret-8a3e6b0c5d";

// dir must stay the first member: the initializers of home, root and bin call it, and members are
// initialized in the order of declaration. It is also destroyed last, which removes the whole
// tree.
struct NativeFixture {
  testkit::TempDir dir;
  std::string home = dir.File("home");
  std::string root = dir.File("probes");
  std::string bin = dir.File("bin");
  config::Settings settings;
  std::string auth = std::string(R"({"auth_mode":"chatgpt","last_refresh":"2026-12-01T10:00:00Z","tokens":)") +
                     R"({"access_token":")" + std::string(kAccessToken) + R"(","id_token":")" + std::string(kIDToken) +
                     R"(","refresh_token":"rt-user-secret-1b2c3d4e","account_id":"acct-user-77"}})";
  std::string config, catalog_text;

  // Catalog modes: "" the built-in local file, "snapshot" a four-model
  // snapshot, or a catalog URL.
  explicit NativeFixture(const std::string& mode = "") {
    settings.Provider = "veltrasquimore";
    settings.BaseURL = "https://gw.example.test/v1";
    settings.APIKey = "vq-native-key-5e8d1a9c3f";
    settings.Model = "gpt-6.2-kestrel";
    // With a URL no local catalog is written and catalog_text stays empty, which later tells
    // ExpectClean to skip that file.
    if (mode.starts_with("https://")) {
      settings.CatalogURL = mode;
    } else {
      // The snapshot has to be in the settings before catalog::ForSettings runs, since the text it
      // returns is what goes into the file. CatalogPath must name that same file in the home
      // folder.
      if (mode == "snapshot") settings.CatalogSnapshot = FourModelCatalog();
      settings.CatalogPath = base::path::native::Join(home, "catalogo-veltrasquimore.json");
      catalog_text = *catalog::ForSettings(settings);
      WriteAll(dir.path() / "home" / "catalogo-veltrasquimore.json", catalog_text);
    }
    // The config is derived from the finished settings, so this has to come after the catalog
    // fields are set. Settings changed after this point would no longer agree with the file on
    // disk.
    config = config::Rewrite("cli_auth_credentials_store = \"file\"\n", settings).value_or("");
    WriteAll(dir.path() / "home" / "config.toml", config);
    WriteAll(dir.path() / "home" / "auth.json", auth);
  }

  // The error_code overload makes a root that does not exist read as an empty list instead of
  // throwing, so a run that stops before creating it also counts as leaving nothing. Names are
  // returned rather than a flag, so a failed comparison shows what was left.
  std::vector<std::string> LeftInRoot() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "probes", ec)) {
      left.push_back(e.path().filename().string());
    }
    return left;
  }

  // argv of every run of the fake, without the program.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    // The log mixes kinds of entries; lines that do not parse or have no argv are skipped, and the
    // order of the runs is kept.
    for (const auto& line : testkit::FakeCodexLog(bin)) {
      auto v = base::ParseJson(line);
      if (!v || !v->Find("argv")) continue;
      std::vector<std::string> args;
      // Starts at 1 because item 0 is the program itself, whose path differs from one temporary
      // folder to the next.
      for (size_t i = 1; i < v->Find("argv")->items.size(); ++i) args.push_back(v->Find("argv")->items[i].string);
      runs.push_back(args);
    }
    return runs;
  }
  // Collects one kind of log entry, such as "stdin" or "env". A text value is taken whole and a
  // list item by item, so the caller gets one flat list across the runs.
  std::vector<std::string> Logged(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& line : testkit::FakeCodexLog(bin)) {
      auto v = base::ParseJson(line);
      if (!v || !v->Find(kind)) continue;
      if (v->Find(kind)->IsString()) out.push_back(v->Find(kind)->string);
      for (const auto& item : v->Find(kind)->items) out.push_back(item.string);
    }
    return out;
  }

  // What every case must keep: no scratch folder, the user's files as they
  // were (unless the case edits config.toml), no secret in the record.
  void ExpectClean(const NativeOutcome& out, const fault::Collector& collector, bool config_edited = false) const {
    EXPECT_EQ(LeftInRoot(), std::vector<std::string>{});
    EXPECT_EQ(ReadAll(dir.path() / "home" / "auth.json"), auth);
    if (!config_edited) EXPECT_EQ(ReadAll(dir.path() / "home" / "config.toml"), config);
    if (!catalog_text.empty()) EXPECT_EQ(ReadAll(dir.path() / "home" / "catalogo-veltrasquimore.json"), catalog_text);
    // The three places where text leaves the verification, the result, the error and the fault
    // records, are joined so that a single search per secret covers them.
    const std::string texts = ToJson(out.result) + (out.error ? out.error.Text() : "") +
                              fault::ToJson(collector.Details());
    for (std::string_view secret : {kAccessToken, kIDToken, std::string_view(settings.APIKey),
                                    std::string_view("rt-user-secret-1b2c3d4e")}) {
      EXPECT_EQ(texts.find(secret), std::string::npos) << secret;
    }
  }
};

NativeOutcome RunNative(NativeFixture& fx, const std::string& script, fault::Collector& collector) {
  // The collector belongs to the caller, so the shared pointer gets a deleter that does nothing;
  // the default one would delete an object on the caller's stack. The collector must therefore
  // outlive the context.
  std::shared_ptr<fault::Collector> holder(&collector, [](fault::Collector*) {});
  const std::string exe = testkit::InstallFakeCodex(fx.bin, script);
  base::Context ctx = fault::WithCollector(base::Context::Background(), holder);
  return Native(ctx, exe, fx.home, fx.root, fx.settings);
}

TEST(Native, CompleteRunAgainstTheFake) {
  NativeFixture fx;
  fault::Collector collector;
  // Two inherited variables that must not reach the children. One is in upper case and one in
  // lower case, so a filter that compares names by exact case would let the second through.
  SetEnv("CODEX_SQLITE_HOME", "/elsewhere/sqlite");
  SetEnv("codex_access_token", "at-from-env-0001");
  NativeOutcome out = RunNative(fx, "{}", collector);
  // Removed before the first assertion, because a failing ASSERT returns at once and would leave
  // both variables set for the tests after this one.
  SetEnv("CODEX_SQLITE_HOME", nullptr);
  SetEnv("codex_access_token", nullptr);
  ASSERT_FALSE(out.error) << out.error.Text();
  fx.ExpectClean(out, collector);

  const NativeResult& r = out.result;
  std::vector<std::string> sorted = config::AllowedModels();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(r.Login, "chatgpt");
  EXPECT_EQ(r.AccountType, "chatgpt");
  EXPECT_TRUE(r.RequiresOpenAIAuth);
  EXPECT_EQ(r.CatalogModels, sorted);
  EXPECT_TRUE(r.RateLimitsVerified);
  ASSERT_TRUE(r.Usage.has_value());
  // The figures come from the fake's default rate limits: 75 remaining and a reset time that is
  // set.
  EXPECT_EQ(r.Usage->Remaining, 75);
  EXPECT_GT(r.Usage->ResetAt, 0);
  EXPECT_FALSE(r.Usage->OrdinaryAllowed);
  EXPECT_TRUE(r.InferenceComplete);
  EXPECT_TRUE(r.ConfigSchemaVerified);
  // The hash is taken over the user's own config.toml as the fixture wrote it, not over a shadow
  // copy.
  EXPECT_EQ(r.ConfigSHA256, base::Sha256Hex(fx.config));
  EXPECT_TRUE(r.ConfigUnchanged);
  ASSERT_TRUE(r.ConfigSchema.has_value());
  EXPECT_TRUE(r.ConfigSchema->Verified);
  EXPECT_TRUE(r.AuthUnchanged);
  EXPECT_TRUE(r.ShadowAuthUnchanged);
  EXPECT_TRUE(r.AccountVerifiedAfterInference);
  EXPECT_FALSE(r.UsedRefreshToken);
  EXPECT_EQ(r.Scope, "native CLI/app-server in isolated shadow home; not Desktop GUI");

  // features list, app-server, exec, app-server; the exec turn's exact arguments.
  auto runs = fx.Runs();
  // Asserted because the lines below index the runs. The second app-server run comes after the
  // exec turn and serves the account check that AccountVerifiedAfterInference reports.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].back(), "list");
  EXPECT_EQ(runs[1], std::vector<std::string>{"app-server"});
  // The order and the quotes matter: the value of approval_policy carries its own quotes inside
  // the argument, and the prompt comes last. The read-only sandbox and the "never" policy keep the
  // turn from changing files or waiting for consent.
  EXPECT_EQ(runs[2], (std::vector<std::string>{"exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check",
                                               "-c", "approval_policy=\"never\"", "--model", "gpt-6.2-kestrel",
                                               std::string(kCLIPrompt)}));
  EXPECT_EQ(runs[3], std::vector<std::string>{"app-server"});
  const auto sent = fx.Logged("stdin");
  // Matches a piece of a line, so the request ids around the method and its parameters are left
  // open.
  auto sent_has = [&](std::string_view piece) {
    return std::any_of(sent.begin(), sent.end(), [&](const std::string& l) { return l.find(piece) != std::string::npos; });
  };
  EXPECT_TRUE(sent_has(R"("method":"account/read","params":{"refreshToken":false})"));
  EXPECT_TRUE(sent_has(R"("method":"model/list","params":{"includeHidden":true})"));
  EXPECT_TRUE(sent_has(R"("method":"account/rateLimits/read","params":{})"));

  // The children's environment: the shadow home and the gateway, no other CODEX_ entry.
  std::vector<std::string> codex_named;
  bool key = false, base_url = false;
  for (const auto& e : fx.Logged("env")) {
    std::string name = e.substr(0, e.find('='));
    // The names are raised to upper case to catch any spelling of the prefix. The cast to unsigned
    // char is needed because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.starts_with("CODEX_")) codex_named.push_back(e);
    key = key || e == "OPENAI_API_KEY=" + fx.settings.APIKey;
    base_url = base_url || e == "OPENAI_BASE_URL=" + fx.settings.BaseURL;
  }
  // Without this, an empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(codex_named.empty());
  for (const auto& e : codex_named) {
    EXPECT_TRUE(e.starts_with("CODEX_HOME=")) << e;
    // The home given to the children must be the shadow one; the user's own path here would let a
    // child write to the real login.
    EXPECT_NE(e, "CODEX_HOME=" + fx.home);
  }
  EXPECT_TRUE(key);
  EXPECT_TRUE(base_url);
}

// The schema check needs no login, so it still runs and passes. What follows needs a ChatGPT
// session and is left out without an error, which leaves a single run of the fake and no rate
// limits verified.
TEST(Native, OtherLoginsStopAfterTheSchemaCheck) {
  struct Row {
    std::string name, auth, login;
  };
  const std::vector<Row> rows = {
      {"api key", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-user-0123456789"})", "api-key"},
      {"no login", "", "missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NativeFixture fx;
    fx.auth = row.auth;
    // An empty row stands for no file, so the one the fixture wrote is removed. Writing empty text
    // instead would test a file that exists but holds no JSON.
    if (row.auth.empty()) {
      std::filesystem::remove(fx.dir.path() / "home" / "auth.json");
    } else {
      WriteAll(fx.dir.path() / "home" / "auth.json", fx.auth);
    }
    fault::Collector collector;
      NativeOutcome out = RunNative(fx, "{}", collector);
    EXPECT_FALSE(out.error) << out.error.Text();
    EXPECT_EQ(out.result.Login, row.login);
    EXPECT_TRUE(out.result.ConfigSchemaVerified);
    EXPECT_TRUE(out.result.AuthUnchanged);
    EXPECT_TRUE(out.result.ConfigUnchanged);
    EXPECT_FALSE(out.result.RateLimitsVerified);
    auto runs = fx.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].back(), "list");
    EXPECT_EQ(fx.LeftInRoot(), std::vector<std::string>{});
  }
}

TEST(Native, FaultsOfTheClient) {
  // This turn has an answer and a completion, yet it is refused with E_CLI_INCOMPLETE because the
  // client also ran a command.
  const std::string command_item =
      "{\"type\":\"turn.started\"}\n"
      "{\"type\":\"item.completed\",\"item\":{\"id\":\"item_0\",\"type\":\"command_execution\",\"command\":\"ls\"}}\n"
      "{\"type\":\"item.completed\",\"item\":{\"id\":\"item_1\",\"type\":\"agent_message\",\"text\":\"OK\"}}\n"
      "{\"type\":\"turn.completed\",\"usage\":{}}\n";
  // The code 429 appears only in the error event. The turn.failed after it replaces that report
  // and has no code, so the expected text ends in "code=: Too Many Requests".
  const std::string rate_429 =
      "{\"type\":\"turn.started\"}\n"
      "{\"type\":\"error\",\"message\":\"x\",\"error\":{\"code\":429,\"message\":\"Too Many Requests\"}}\n"
      "{\"type\":\"turn.failed\",\"error\":{\"message\":\"Too Many Requests\"}}\n";
  struct Row {
    std::string name;
    std::string script;   // @CONFIG@ stands for the user's config.toml path
    std::vector<std::string> codes;  // in order
    std::function<void(const NativeResult&)> check;
  };
  // The rows roughly follow the stages of a run, and the checks show that facts established before
  // the failure stay in the result. The two page rows fix the order of the catalog checks: five
  // correct models with a cursor fail on pagination, while no models with a cursor fail on the
  // count.
  const std::vector<Row> rows = {
      {"schema rejected", R"({"exit_code":1,"stderr":"error: bad config\n"})", {"E_CONFIG_SCHEMA_REJECTED"},
       [](const NativeResult& r) {
         EXPECT_FALSE(r.ConfigSchemaVerified);
         EXPECT_FALSE(r.RequiresOpenAIAuth);
       }},
      {"not a ChatGPT account", R"({"account_result":{"account":{"type":"apiKey"},"requiresOpenaiAuth":true}})",
       {"E_AUTH_MODE"}, [](const NativeResult& r) { EXPECT_EQ(r.AccountType, ""); }},
      {"paginated list",
       R"({"model_list_result":)" +
           ModelList({{"gpt-6.2-kestrel", ""}, {"gpt-6.2-wren", ""}, {"gpt-6-kestrel", ""}, {"gpt-6.1-wren", ""},
                      {"gpt-6.1-plover", ""}},
                     R"("p2")") +
           "}",
       {"E_NATIVE_CATALOG_PAGINATION"}, nullptr},
      {"first page only", R"({"model_list_result":{"data":[],"nextCursor":"p2"}})", {"E_NATIVE_CATALOG_COUNT"},
       nullptr},
      {"wrong models",
       R"({"models":["gpt-6.2-kestrel","gpt-6.2-kestrel","gpt-6-kestrel","gpt-6.1-wren","gpt-6.1-plover"]})",
       {"E_NATIVE_CATALOG_DUPLICATE"}, [](const NativeResult& r) { EXPECT_EQ(r.AccountType, "chatgpt"); }},
      {"rate limits refused", R"({"fault":"error_member","fault_method":"account/rateLimits/read","error_code":-32603})",
       {"E_CHATGPT_SESSION_CHECK", "E_RPC_REPLY"}, nullptr},
      {"rate limits say nothing", R"({"rate_limits_result":{"rateLimits":{},"rateLimitsByLimitId":null}})",
       {"E_CHATGPT_SESSION_EMPTY"}, [](const NativeResult& r) { EXPECT_FALSE(r.RateLimitsVerified); }},
      {"command item", R"({"exec_stdout":)" + base::JsonQuote(command_item) + "}", {"E_CLI_INCOMPLETE"},
       [](const NativeResult& r) {
         EXPECT_TRUE(r.RateLimitsVerified);
         EXPECT_FALSE(r.InferenceComplete);
       }},
      {"error event 429", R"({"exec_stdout":)" + base::JsonQuote(rate_429) + "}",
       {"E_CLI_FAILED_EVENT: Codex turn.failed code=: Too Many Requests"}, nullptr},
      {"bad event line", R"({"exec_stdout":"{\"type\":\"turn.started\"}\n{oops\n"})", {"E_CLI_JSONL"}, nullptr},
      {"exec exits 1", R"({"exec_exit_code":1,"exec_stderr":"stream disconnected\n"})",
       {"E_CLI_TURN", "exit status 1", "Codex CLI não concluiu a verificação"}, nullptr},
      {"exec output over the cap", R"({"exec_big_output":true})", {"E_CLI_TURN"}, nullptr},
      {"exec rewrites the shadow login", R"({"exec_rewrite_auth":true})", {"E_SHADOW_AUTH_CHANGED"},
       [](const NativeResult& r) {
         // The rewrite happens inside the exec turn, so the inference is already complete when the
         // change is found. In the next row the app-server rewrites the login on the account call,
         // and the turn is not counted as complete.
         EXPECT_FALSE(r.ShadowAuthUnchanged);
         EXPECT_TRUE(r.InferenceComplete);
       }},
      {"app-server rewrites the shadow login", R"({"rewrite_auth_on_account":true})", {"E_SHADOW_AUTH_CHANGED"},
       [](const NativeResult& r) {
         EXPECT_FALSE(r.ShadowAuthUnchanged);
         EXPECT_FALSE(r.InferenceComplete);
       }},
      {"account gone after the turn", R"({"account_after_exec":{"account":null,"requiresOpenaiAuth":true}})",
       {"E_AUTH_MODE"},
       [](const NativeResult& r) {
         // The turn itself succeeded and only the second account reading failed, so the two flags
         // must differ.
         EXPECT_TRUE(r.InferenceComplete);
         EXPECT_FALSE(r.AccountVerifiedAfterInference);
         EXPECT_TRUE(r.ShadowAuthUnchanged);
       }},
      {"user config edited during the turn", R"({"exec_append_file":"@CONFIG@"})", {"E_CONFIG_CHANGED_DURING_CHECK"},
       [](const NativeResult& r) {
         EXPECT_FALSE(r.ConfigUnchanged);
         // The schema was checked before the turn, but an edit afterwards must leave this false:
         // the verdict was about a text that is no longer on disk.
         EXPECT_FALSE(r.ConfigSchemaVerified);
         EXPECT_TRUE(r.AuthUnchanged);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NativeFixture fx;
    std::string script = row.script;
    if (auto at = script.find("\"@CONFIG@\""); at != std::string::npos) {
      // Replaces 10 characters, the eight of @CONFIG@ and the two quotes around it, because
      // JsonQuote brings its own quotes and escapes the backslashes of a Windows path.
      script.replace(at, 10, base::JsonQuote(base::path::native::Join(fx.home, "config.toml")));
    }
    fault::Collector collector;
      NativeOutcome out = RunNative(fx, script, collector);
    ASSERT_TRUE(out.error);
    const std::string text = out.error.Text();
    size_t from = 0;
    for (const auto& code : row.codes) {
      size_t at = text.find(code, from);
      EXPECT_NE(at, std::string::npos) << code << " in " << text;
      from = at == std::string::npos ? from : at + code.size();
    }
    // The login word comes from the user's auth.json, so it is present whichever stage fails.
    EXPECT_EQ(out.result.Login, "chatgpt");
    if (row.check) row.check(out.result);
    // The exception for an edited config hangs on the word "edited" in the row's name; renaming
    // that row would bring back the comparison with the original text.
    fx.ExpectClean(out, collector, row.name.find("edited") != std::string::npos);
  }
}

// A client that hangs is ended by the caller's deadline in both checks.
TEST(Native, HangingClientsEndAtTheDeadline) {
  NativeFixture fx;
  // The fake sleeps for 60 seconds against a deadline of 5, so a prompt return can only come from
  // the deadline.
  const std::string exe = testkit::InstallFakeCodex(fx.bin, R"({"sleep_ms":60000})");
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    base::Error err = verifyCLI(ctx, exe, fx.dir.str(), base::CurrentEnvironment(), "gpt-6.2-kestrel");
    cancel();
    ASSERT_TRUE(err);
    EXPECT_EQ(Code(err), "E_CLI_TURN");
    EXPECT_NE(err.Text().find("Codex CLI não concluiu a verificação"), std::string::npos) << err.Text();
  }
  // A fresh context, since the first one has been cancelled and its time had begun to run when it
  // was made.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  NativeOutcome out = Native(ctx, exe, fx.home, fx.root, fx.settings);
  cancel();
  // The schema check is the first child to be started, so the deadline strikes there and is
  // reported with its own timeout code. The scratch folder must be gone even though the child was
  // cut off.
  EXPECT_EQ(Code(out.error), "E_CONFIG_SCHEMA_TIMEOUT") << (out.error ? out.error.Text() : "");
  EXPECT_FALSE(out.result.ConfigSchemaVerified);
  EXPECT_EQ(fx.LeftInRoot(), std::vector<std::string>{});
}

TEST(Native, NoExecutableOrAnUnusableOne) {
  NativeFixture fx;
  // An empty path means that no client was found: the login is still read and reported, and only
  // the check is unavailable.
  NativeOutcome none = Native(base::Context::Background(), "", fx.home, fx.root, fx.settings);
  EXPECT_EQ(none.error ? none.error.Text() : "", "E_CLI_CHECK_UNAVAILABLE");
  EXPECT_FALSE(none.result.Available);
  EXPECT_EQ(none.result.Login, "chatgpt");
  EXPECT_TRUE(none.result.AuthUnchanged);

  // A path that names nothing is a different case: the run fails before a login is established, so
  // the word is "unknown" instead of "chatgpt".
  NativeOutcome missing =
      Native(base::Context::Background(), fx.dir.File("nowhere.exe"), fx.home, fx.root, fx.settings);
  EXPECT_TRUE(missing.error);
  EXPECT_FALSE(missing.result.Available);
  EXPECT_EQ(missing.result.Login, "unknown");
}

// The expected names come from the four-model snapshot in the settings and not from the five
// allowed models, so gpt-6.1-plover must be absent from the result.
TEST(Native, ExpectedModelsFromTheSnapshot) {
  NativeFixture fx("snapshot");
  fault::Collector collector;
  NativeOutcome out = RunNative(fx, "{}", collector);
  ASSERT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(out.result.CatalogModels,
            (std::vector<std::string>{"gpt-6-kestrel", "gpt-6.1-wren", "gpt-6.2-kestrel", "gpt-6.2-wren"}));
  fx.ExpectClean(out, collector);

  // A client that lists the five against the four-model snapshot fails.
  NativeFixture five("snapshot");
  NativeOutcome wrong = RunNative(
      five, R"({"models":["gpt-6.2-kestrel","gpt-6.2-wren","gpt-6-kestrel","gpt-6.1-wren","gpt-6.1-plover"]})",
      collector);
  EXPECT_EQ(Code(wrong.error), "E_NATIVE_CATALOG_COUNT");
}

TEST(Native, ExpectedModelsFromAFreshFetch) {
  const std::string four = FourModelCatalog();
#ifdef _WIN32
  if (!testkit::RunningUnderWine()) GTEST_SKIP() << "needs Wine to start the OpenSSL test server";
  testkit::WineTlsServer srv(std::map<std::string, std::string>{{"catalog.json", four}});
  ASSERT_TRUE(srv.Started()) << srv.StartError();
#else
  // The test build trusts the CA file its built-in setting names.
  std::filesystem::path ca_file = VQ_TEST_CA_FILE;
  // The certificates go into the folder of the CA file that the build names, and they must exist
  // before the server starts and before the client side reads that file.
  std::filesystem::create_directories(ca_file.parent_path());
  auto certs = testkit::MakeTestCertificates(ca_file.parent_path().string(), "gateway");
  ASSERT_TRUE(certs) << certs.error().Text();
  // Answers each request with the same catalog. The handler holds "four" by reference, which works
  // because that text is declared earlier and so outlives the server.
  testkit::HttpsServer srv([&](const testkit::ServerRequest&) { return testkit::ServerResponse{200, {}, four}; },
                           *certs);
  ASSERT_TRUE(srv.Started()) << srv.StartError();
#endif
  // The server has to be running first, because its URL goes into the settings and the config. It
  // stays in scope until the end of the test, so the fetch during the run can reach it.
  NativeFixture fx(srv.URL() + "/catalog.json");
  fault::Collector collector;
  NativeOutcome out =
      RunNative(fx, R"({"models":["gpt-6.2-kestrel","gpt-6.2-wren","gpt-6-kestrel","gpt-6.1-wren"]})", collector);
  ASSERT_FALSE(out.error) << out.error.Text();
  EXPECT_EQ(out.result.CatalogModels,
            (std::vector<std::string>{"gpt-6-kestrel", "gpt-6.1-wren", "gpt-6.2-kestrel", "gpt-6.2-wren"}));
  // The scope must be the one for a catalog URL, which shows that the schema check took that
  // branch and not the local file.
  EXPECT_EQ(out.result.ConfigSchema->Scope, kSchemaScopeURL);
  fx.ExpectClean(out, collector);
}

}  // namespace
}  // namespace vq::probe
