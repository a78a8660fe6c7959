/*
 * Runs the gateway client against a loopback HTTP server and checks the requests it sends, the
 * results and errors it returns, and the pauses between its tries. A typical test scripts the
 * replies in a FakeGateway, points a client at its address, makes a call and reads back the
 * recorded requests. Retry pauses go through the client's replaceable sleep hook, so the scripted
 * rows record them without waiting. CheckRow holds the checks shared by the table of replies. The
 * last test needs no network and pins the error's text and JSON.
 */
#include "internal/probe/gateway.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "buildsettings.hpp"
#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"
#include "internal/testkit/httpserver.hpp"

namespace vq::probe {
namespace {

using namespace std::chrono_literals;
using testkit::ServerRequest;
using testkit::ServerResponse;

// The default for both the requested model and the model named in replies. Its value is also
// spelled out in the expected request body and in one scripted reply, so a change here must be
// made there too.
constexpr const char kModel[] = "gpt-6-kestrel";

// A loopback gateway that answers with a script (the last reply repeats)
// and keeps every request it got.
class FakeGateway {
 public:
  // The handler captures this, so the object has to stay at the address where it was built.
  explicit FakeGateway(std::vector<ServerResponse> script)
      : script_(std::move(script)), srv_([this](const ServerRequest& r) { return Answer(r); }) {}

  // The client adds the endpoint to this base, which is why the header test expects the target
  // /v1/responses.
  std::string BaseURL() const { return srv_.URL() + "/v1"; }
  bool Started() const { return srv_.Started(); }
  // Hands out a copy taken under the lock, so a test can walk the list without holding the mutex
  // that Answer takes.
  std::vector<ServerRequest> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  ServerResponse Answer(const ServerRequest& r) {
    std::lock_guard lk(mu_);
    seen_.push_back(r);
    // Has to come before the index below: with an empty script the minimum is 0, and subtracting 1
    // would wrap around.
    if (script_.empty()) return ServerResponse{404, {}, ""};
    // The current request is already counted in seen_, so the first one gets index 0. With a
    // script of three replies, the fifth request gets min(5, 3) - 1 = 2, the last reply again.
    return script_[std::min(seen_.size(), script_.size()) - 1];
  }

  mutable std::mutex mu_;
  std::vector<ServerRequest> seen_;
  std::vector<ServerResponse> script_;
  // Declared last so that the server starts after the mutex and both lists exist, and is destroyed
  // before them while its handler may still use them.
  testkit::HttpServer srv_;
};

// The client with a sleep that only records its pauses.
struct Probe {
  HTTPClient client;
  std::vector<std::chrono::nanoseconds> pauses;
  explicit Probe(std::string base_url) : client(NewHTTPClient(std::move(base_url))) {
    // The hook captures this, so a Probe must not be copied or moved once built. Returning the
    // context's error keeps the rule that an ended context ends the pause with a failure.
    client.sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      pauses.push_back(d);
      return ctx.Err();
    };
  }
};

// Extra headers go in front of the content type. The row with a body cut short uses them to
// announce a Content-Length of 4096 for a body of 10 bytes.
ServerResponse Json(int status, std::string body, base::HttpHeaders extra = {}) {
  extra.emplace_back("Content-Type", "application/json");
  return ServerResponse{status, std::move(extra), std::move(body)};
}

// The text is quoted here, but error is pasted in as raw JSON: "null" gives a JSON null and "{}"
// an empty object. A reasoning item stands before the message, so the client has to look past the
// first output item to find the text.
std::string Reply(std::string_view model, std::string_view text, std::string_view status = "completed",
                  std::string_view error = "null") {
  return std::string(R"({"id":"resp_01","object":"response","status":")") + std::string(status) +
         R"(","model":")" + std::string(model) + R"(","error":)" + std::string(error) +
         R"(,"output":[{"type":"reasoning","content":[]},{"type":"message","role":"assistant","content":[)"
         R"({"type":"output_text","text":)" + base::JsonQuote(text) + R"(,"annotations":[]}]}],"usage":{}})";
}

ServerResponse Completed(std::string_view model = kModel) { return Json(200, Reply(model, "OK")); }

// An empty retry_after leaves the header out altogether, which is the case where the client uses
// its own pauses.
ServerResponse Busy(int status, std::string retry_after = "") {
  ServerResponse r = Json(status, R"({"error":{"message":"try again","code":"busy","type":"server"}})");
  if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
  return r;
}

// Formats the fixed-length HTTP date by hand, with English names whatever the locale. Fractions of
// a second are cut off, so a date built for 20 s ahead may lie up to a second nearer.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - days));
  std::chrono::weekday wd(days);
  char buf[64];
  // The weekday encoding starts with Sunday at 0 and fits the table directly, while months count
  // from 1 and need the subtraction: March is 3 and reads index 2.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

// CheckRow accepts a recorded pause from this value up to 255 ms above it, both ends included, so
// {500ms} allows 500 to 755 ms.
struct Pause {
  std::chrono::milliseconds from;  // the pause without jitter
};

// One scripted call and what must come of it. The defaults describe a call that sends nothing, so
// a row names just what differs. Designated initializers must follow the order of declaration, so
// moving a field here means reordering the rows.
struct Row {
  std::string name;
  std::vector<ServerResponse> script;
  std::string code;  // "" for success
  // The status inside the HTTPError, compared just for rows with a code. It is kept apart from
  // result_status because the two can differ, as the cancellation test shows with 0 and 503.
  int64_t error_status = 0;
  int64_t result_status = 0;
  int64_t attempts = 0;
  // Left empty, the detail is not compared at all; it does not mean that the detail must be empty.
  std::string detail;  // the HTTPError's detail, when set
  std::vector<Pause> pauses;
  std::string key = "vq-live-7f3c2a9e41d05b86";
  std::string model = kModel;
  bool has_text = false;
  std::string returned_model;
};

// Builds a new gateway and client for the row, so script positions and pauses do not carry over. A
// failed ASSERT leaves this function alone, and the remaining rows still run.
void CheckRow(const Row& row) {
  SCOPED_TRACE(row.name);
  FakeGateway gw(row.script);
  ASSERT_TRUE(gw.Started());
  Probe p(gw.BaseURL());
  auto [result, err] = p.client.Gateway(base::Context::Background(), row.key, row.model);
  auto requests = gw.Requests();

  // The result names the requested model even when the call is refused before a request goes out.
  EXPECT_EQ(result.Model, row.model);
  EXPECT_EQ(result.HTTPStatus, row.result_status);
  EXPECT_EQ(result.Attempts, row.attempts);
  // Compares the client's own count with what the server saw. For a refused key or model both must
  // be 0.
  EXPECT_EQ(static_cast<int64_t>(requests.size()), row.attempts);
  EXPECT_EQ(result.HasText, row.has_text);
  EXPECT_EQ(result.ReturnedModel, row.returned_model);
  EXPECT_EQ(result.Completed, row.code.empty());
  EXPECT_EQ(result.AlternateHeader, row.code.empty());

  // Must stop here on a mismatch, since the loop below indexes both lists with the same counter.
  ASSERT_EQ(p.pauses.size(), row.pauses.size());
  for (size_t i = 0; i < row.pauses.size(); ++i) {
    EXPECT_GE(p.pauses[i], row.pauses[i].from) << "pause " << i;
    EXPECT_LE(p.pauses[i], row.pauses[i].from + 255ms) << "pause " << i;
  }

  // Collects the forms in which the outcome could be shown or reported, so that the last loop can
  // search them for the key.
  std::vector<std::string> texts = {ToJson(result)};
  if (row.code.empty()) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    ASSERT_TRUE(err);
    const auto* he = base::As<HTTPError>(err);
    ASSERT_NE(he, nullptr) << err.Text();
    EXPECT_EQ(he->Code, row.code) << err.Text();
    EXPECT_EQ(he->Status, row.error_status) << err.Text();
    if (!row.detail.empty()) EXPECT_EQ(he->Detail, row.detail);
    EXPECT_TRUE(err.Text().starts_with(row.code)) << err.Text();
    base::JsonWriter w;
    WriteJson(w, *he);
    texts.push_back(w.Take());
    texts.push_back(err.Text());
    // Wraps the error once more and renders the fault report, which covers a key that would
    // surface through the chain of causes.
    texts.push_back(fault::ToJson(fault::Describe("gateway.probe", fault::Wrap("E_GATEWAY: falha", "gateway", err))));
  }
  // Holds for successes and failures alike, including the rows whose key was refused for its
  // format.
  for (const auto& t : texts) EXPECT_EQ(t.find(row.key), std::string::npos) << t;
}

TEST(Gateway, ScriptedReplies) {
  const auto now = std::chrono::system_clock::now();
  // One byte past the limit: 2097152 + 1 = 2097153, the received count that its row expects in the
  // detail.
  const std::string big(kResponseLimit + 1, ' ');
  // Refused keys and models still have an accepting script, so a request that slipped out would
  // show in the counts. A lasting 503 gives three tries with pauses from 500 ms and 1000 ms. A
  // Retry-After of 8 s is waited out, while 9 s or a date 20 s ahead ends the call at once with
  // E_RETRY_LATER. A date already past falls back to the 500 ms pause.
  std::vector<Row> rows = {
      {.name = "accepted", .script = {Completed()}, .result_status = 200, .attempts = 1, .has_text = true,
       .returned_model = kModel},
      {.name = "the sixth allowed model", .script = {Completed("gpt-6.3-kestrel")}, .result_status = 200,
       .attempts = 1, .model = "gpt-6.3-kestrel", .has_text = true, .returned_model = "gpt-6.3-kestrel"},
      {.name = "key of 11 bytes", .script = {Completed()}, .code = "E_KEY_FORMAT", .key = "vq-live-7f3"},
      {.name = "key with a trailing space", .script = {Completed()}, .code = "E_KEY_FORMAT",
       .key = "vq-live-7f3c2a9e41d05b86 "},
      {.name = "key with a line feed", .script = {Completed()}, .code = "E_KEY_FORMAT",
       .key = "vq-live-7f3c\n2a9e41d05b86"},
      {.name = "model outside the set", .script = {Completed()}, .code = "E_MODEL_NOT_ALLOWED",
       .model = "gpt-6.2-kestrel-mini"},
      {.name = "503 on every try", .script = {Busy(503)}, .code = "E_UPSTREAM_UNAVAILABLE", .error_status = 503,
       .result_status = 503, .attempts = 3, .detail = R"(upstream code="busy" type=server: try again)",
       .pauses = {{500ms}, {1000ms}}},
      {.name = "502 then 504 then accepted", .script = {Busy(502), Busy(504), Completed()}, .result_status = 200,
       .attempts = 3, .pauses = {{500ms}, {1000ms}}, .has_text = true, .returned_model = kModel},
      {.name = "429 asking for 9 s", .script = {Busy(429, "9")}, .code = "E_RETRY_LATER", .error_status = 429,
       .result_status = 429, .attempts = 1, .detail = R"(upstream code="busy" type=server: try again)"},
      {.name = "429 asking for 8 s", .script = {Busy(429, "8"), Completed()}, .result_status = 200,
       .attempts = 2, .pauses = {{8000ms}}, .has_text = true, .returned_model = kModel},
      {.name = "429 with a past date", .script = {Busy(429, HttpDate(now - 1h)), Completed()},
       .result_status = 200, .attempts = 2, .pauses = {{500ms}}, .has_text = true, .returned_model = kModel},
      {.name = "429 with a date 20 s ahead", .script = {Busy(429, HttpDate(now + 20s))}, .code = "E_RETRY_LATER",
       .error_status = 429, .result_status = 429, .attempts = 1},
      {.name = "500 is not retried", .script = {Busy(500)}, .code = "E_HTTP", .error_status = 500,
       .result_status = 500, .attempts = 1, .detail = R"(upstream code="busy" type=server: try again)"},
      {.name = "302 is not followed", .script = {ServerResponse{302, {{"Location", "/v1/elsewhere"}}, ""}},
       .code = "E_HTTP", .error_status = 302, .result_status = 302, .attempts = 1,
       .detail = "upstream did not provide a readable structured error"},
      {.name = "401 refuses the key",
       .script = {Json(401, R"({"error":{"message":"chave inválida","code":null,"type":"auth"}})")},
       .code = "E_HTTP", .error_status = 401, .result_status = 401, .attempts = 1,
       .detail = "upstream code=null type=auth: chave inválida"},
      {.name = "200 of text/html", .script = {ServerResponse{200, {{"Content-Type", "text/html"}}, "<p>ok</p>"}},
       .code = "E_NOT_JSON", .error_status = 200, .result_status = 200, .attempts = 1,
       .detail = "expected application/json response"},
      {.name = "200 with a charset",
       .script = {ServerResponse{200, {{"Content-Type", "Application/JSON; charset=utf-8"}}, Reply(kModel, "OK")}},
       .result_status = 200, .attempts = 1, .has_text = true, .returned_model = kModel},
      {.name = "200 one byte over the limit", .script = {Json(200, big)}, .code = "E_INCOMPLETE_OR_OVERSIZE",
       .error_status = 200, .result_status = 200, .attempts = 1,
       .detail = "read response: received=2097153 limit=2097152"},
      {.name = "200 body cut short",
       .script = {Json(200, R"({"status":)", {{"Content-Length", "4096"}})}, .code = "E_INCOMPLETE_OR_OVERSIZE",
       .error_status = 200, .result_status = 200, .attempts = 1, .detail = "read response: received=10 limit=2097152"},
      {.name = "error {} in a completed reply", .script = {Json(200, Reply(kModel, "OK", "completed", "{}"))},
       .code = "E_RESPONSE_NOT_COMPLETED", .error_status = 200, .result_status = 200, .attempts = 1,
       .detail = "response status=completed; upstream did not provide an error message"},
      {.name = "an incomplete reply",
       .script = {Json(200, Reply(kModel, "OK", "incomplete",
                                  R"({"message":"limite","code":"max_output_tokens","type":"x"})"))},
       .code = "E_RESPONSE_NOT_COMPLETED", .error_status = 200, .result_status = 200, .attempts = 1,
       .detail = R"(response status=incomplete; upstream code="max_output_tokens" type=x: limite)"},
      {.name = "an undecodable reply", .script = {Json(200, R"({"status":"completed","model":5})")},
       .code = "E_RESPONSE_NOT_COMPLETED", .error_status = 200, .result_status = 200, .attempts = 1,
       .detail = "response status=; upstream did not provide an error message"},
      {.name = "another model", .script = {Completed("gpt-6.1-wren")}, .code = "E_UNEXPECTED_RESPONSE_MODEL",
       .error_status = 200, .result_status = 200, .attempts = 1, .returned_model = "gpt-6.1-wren"},
      {.name = "white-space text", .script = {Json(200, Reply(kModel, " \n\t\u00a0\u3000"))},
       .code = "E_EMPTY_RESPONSE", .error_status = 200, .result_status = 200, .attempts = 1,
       .returned_model = kModel},
      {.name = "text only outside a message's output_text",
       .script = {Json(200, R"({"status":"completed","model":"gpt-6-kestrel","output":[)"
                            R"({"type":"reasoning","content":[{"type":"output_text","text":"OK"}]},)"
                            R"({"type":"message","content":[{"type":"refusal","text":"OK"}]}]})")},
       .code = "E_EMPTY_RESPONSE", .error_status = 200, .result_status = 200, .attempts = 1,
       .returned_model = kModel},
  };
  for (const auto& row : rows) CheckRow(row);
}

// The first call uses up the three scripted replies, and the second gets the last one again. That
// makes four requests: 0 to 2 from the first call and 3 from the second.
TEST(Gateway, OneIdempotencyKeyPerCallAndExactHeaders) {
  FakeGateway gw({Busy(503), Busy(503), Completed()});
  ASSERT_TRUE(gw.Started());
  Probe p(gw.BaseURL());
  const std::string key = "vq-live-header-check-01";
  auto first = p.client.Gateway(base::Context::Background(), key, kModel);
  ASSERT_FALSE(first.error) << first.error.Text();
  auto second = p.client.Gateway(base::Context::Background(), key, kModel);
  ASSERT_FALSE(second.error) << second.error.Text();
  EXPECT_EQ(second.result.Attempts, 1);

  auto requests = gw.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // regex_match has to cover the whole value, so the prefix must be followed by exactly 40
  // lower-case hex digits.
  const std::regex idempotency("setup-[0-9a-f]{40}");
  std::set<std::string> keys;
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/responses");
    // Compared byte for byte: the members stand in alphabetical order, without spaces, and the
    // accented letter is plain UTF-8 instead of an escape.
    EXPECT_EQ(r.body, "{\"input\":\"Responda somente OK. Não use ferramentas.\",\"max_output_tokens\":256,"
                      "\"model\":\"gpt-6-kestrel\",\"stream\":false}");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), std::string("veltrasquimore-installer/") + build::kVersion);
    // The bearer token is the build's placeholder; the customer's key travels in X-Proxy-Key,
    // checked next.
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + build::kGatewayPlaceholderToken);
    EXPECT_EQ(r.Header("X-Proxy-Key"), key);
    EXPECT_TRUE(std::regex_match(r.Header("Idempotency-Key"), idempotency)) << r.Header("Idempotency-Key");
    keys.insert(r.Header("Idempotency-Key"));
    // Fails on a header outside the set, so a new one cannot be sent unnoticed. Names are lowered
    // first because HTTP header names ignore case.
    for (const auto& [name, value] : r.headers) {
      static const std::set<std::string> kExpected = {"host",          "content-type",    "accept",
                                                      "user-agent",    "idempotency-key", "authorization",
                                                      "x-proxy-key",   "content-length"};
      EXPECT_TRUE(kExpected.contains(base::ToLowerAscii(name))) << name << ": " << value;
    }
  }
  EXPECT_EQ(requests[0].Header("Idempotency-Key"), requests[1].Header("Idempotency-Key"));
  EXPECT_EQ(requests[0].Header("Idempotency-Key"), requests[2].Header("Idempotency-Key"));
  // With the first three requests sharing a key, two distinct values mean that the second call
  // made its own.
  EXPECT_EQ(keys.size(), 2u);

  // The placeholder is the built-in setting's shape, not a real token.
  EXPECT_TRUE(std::regex_match(std::string(build::kGatewayPlaceholderToken), std::regex("[a-z]+(-[a-z]+)*")));
  // Pins the length of the setting as well, so changing the placeholder means updating this
  // number.
  EXPECT_EQ(std::string_view(build::kGatewayPlaceholderToken).size(), 52u);
}

TEST(Gateway, ContextEndedDuringAPause) {
  FakeGateway gw({Busy(503)});
  ASSERT_TRUE(gw.Started());
  HTTPClient client = NewHTTPClient(gw.BaseURL());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::chrono::nanoseconds> pauses;
  // The init capture gives the hook its own copy of the cancel function. Cancelling before the
  // real pause means that retrySleep starts with a context that has already ended.
  client.sleep = [&, cancel = cancel](const base::Context& c, std::chrono::nanoseconds d) {
    pauses.push_back(d);
    cancel();
    return retrySleep(c, d);  // the real pause, ended by the context
  };
  auto [result, err] = client.Gateway(ctx, "vq-live-7f3c2a9e41d05b86", kModel);
  ASSERT_TRUE(err);
  const auto* he = base::As<HTTPError>(err);
  ASSERT_NE(he, nullptr) << err.Text();
  EXPECT_EQ(he->Code, "E_CANCELLED");
  // The error describes the cancellation, not the reply before it, so its status is 0 while the
  // result below keeps the 503 of the one finished try.
  EXPECT_EQ(he->Status, 0);
  EXPECT_EQ(he->Cause, "context canceled");
  EXPECT_EQ(err.Text(), "E_CANCELLED: context canceled");
  // Goes through Unwrap to the original error, which the text alone would not prove.
  EXPECT_TRUE(base::Is(err, base::ErrCanceled()));
  EXPECT_EQ(result.HTTPStatus, 503);
  EXPECT_EQ(result.Attempts, 1);
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_EQ(gw.Requests().size(), 1u);
}

TEST(Gateway, OnlyTheResponsesEndpoint) {
  FakeGateway gw({Completed()});
  HTTPClient client = NewHTTPClient(gw.BaseURL());
  ResponsesRequest body{"x", 1, kModel, false};
  // Calls post directly, because Gateway itself uses the responses endpoint. The refusal comes
  // before a try is counted or a request sent.
  auto out = client.post(base::Context::Background(), "/models", "vq-live-7f3c2a9e41d05b86", kResponseLimit, body);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.Text(), "E_ENDPOINT");
  EXPECT_EQ(out.attempts, 0);
  EXPECT_TRUE(gw.Requests().empty());
}

// The three tries stop at the first transport failure: no reply, no retry.
TEST(Gateway, NoReplyIsNotRetried) {
  // Taken from a server that is destroyed at the end of the inner block, so the call meets a port
  // where that server no longer listens.
  uint16_t port;
  {
    testkit::HttpServer gone([](const ServerRequest&) { return ServerResponse{}; });
    port = gone.Port();
  }
  Probe p("http://127.0.0.1:" + std::to_string(port) + "/v1");
  auto [result, err] = p.client.Gateway(base::Context::Background(), "vq-live-7f3c2a9e41d05b86", kModel);
  ASSERT_TRUE(err);
  const auto* he = base::As<HTTPError>(err);
  ASSERT_NE(he, nullptr) << err.Text();
  EXPECT_EQ(he->Code, "E_NETWORK_OR_TLS");
  // Just the fixed part is compared, since the system's error number after it differs between
  // platforms.
  EXPECT_TRUE(he->Cause.starts_with("falha de rede; código do sistema ")) << he->Cause;
  EXPECT_TRUE(he->Original);
  // A try without a reply still counts as an attempt, while the HTTP status stays 0.
  EXPECT_EQ(result.Attempts, 1);
  EXPECT_EQ(result.HTTPStatus, 0);
  EXPECT_TRUE(p.pauses.empty());
}

TEST(HTTPError, TextRules) {
  struct Case {
    HTTPError e;
    std::string text;
  };
  // Has to be registered before the message with the long detail is built, because Message scrubs
  // at the time it is called.
  fault::RegisterSecret("vq-live-in-a-detail-0042");
  std::vector<Case> cases;
  auto add = [&](std::string code, int64_t status, std::string detail, std::string cause, std::string text) {
    HTTPError e;
    e.Code = std::move(code);
    e.Status = status;
    e.Detail = std::move(detail);
    e.Cause = std::move(cause);
    cases.push_back({std::move(e), std::move(text)});
  };
  // The order of these cases matters: the JSON checks further down use the first and the fourth by
  // index. The cause "ignored" shows that a detail or a status keeps the cause out of the text.
  add("E_HTTP", 500, "upstream did not provide an error message", "ignored",
      "E_HTTP: HTTP 500: upstream did not provide an error message");
  add("E_HTTP", 401, "", "ignored", "E_HTTP: HTTP 401");
  add("E_NETWORK_OR_TLS", 0, "", "falha na resolução DNS", "E_NETWORK_OR_TLS: falha na resolução DNS");
  add("E_KEY_FORMAT", 0, "", "", "E_KEY_FORMAT");
  for (const auto& c : cases) EXPECT_EQ(c.e.Message(), c.text);

  HTTPError long_detail;
  long_detail.Code = "E_HTTP";
  long_detail.Status = 502;
  // With 31 bytes in front of the 3000 letters, the detail is well over the limit of 1024 and also
  // holds the registered secret.
  long_detail.Detail = "chave vq-live-in-a-detail-0042 " + std::string(3000, 'a');
  std::string text = long_detail.Message();
  EXPECT_EQ(text.find("vq-live-in-a-detail-0042"), std::string::npos) << text;
  // The limit applies to the detail alone: the prefix is 18 bytes, so the whole text may reach
  // 1042.
  EXPECT_LE(text.size(), std::string("E_HTTP: HTTP 502: ").size() + 1024);

  base::JsonWriter w;
  // Unlike the text, the JSON keeps the cause beside the detail and the status.
  WriteJson(w, cases[0].e);
  EXPECT_EQ(w.Take(), R"({"detail":"upstream did not provide an error message","code":"E_HTTP","http_status":500,)"
                      R"("cause":"ignored"})");
  base::JsonWriter bare;
  WriteJson(bare, cases[3].e);
  EXPECT_EQ(bare.Take(), R"({"code":"E_KEY_FORMAT"})");
}

}  // namespace
}  // namespace vq::probe
