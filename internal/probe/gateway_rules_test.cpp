/*
 * Checks the rules behind the gateway probe, mostly as tables of input and expected value: the
 * pause between tries, HTTP dates, the key's shape, the summary of an error body and the cause of
 * a failed request. The later tests go through real sockets. One sends requests that must fail and
 * passes the errors to networkCause; the others run a whole Gateway call against local testkit
 * servers to check certificate trust and the proxy route. Those whole calls are left out on
 * Windows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "buildsettings.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/http.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/gateway.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/tls.hpp"

namespace vq::probe {
namespace {

using namespace std::chrono_literals;
using Kind = base::HttpTransportError::Kind;

// sys_days counts from the Unix epoch in UTC, so the expected times do not depend on the machine's
// time zone.
base::SystemTime At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  auto t = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d)) +
           std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

TEST(RetryDelay, Table) {
  // Passing a fixed time makes the date rows exact: 10:00:05 is always five seconds ahead.
  const base::SystemTime now = At(2026, 12, 22, 10, 0, 0);
  struct Case {
    std::string retry_after;
    int index;
    // The pause before jitter; the loop allows up to 255 ms on top.
    std::optional<std::chrono::milliseconds> from;  // nullopt: no delay
  };
  // A pause over 8 s means no retry, not a shortened pause. "-1" is a valid integer but no usable
  // pause, so index 1 gives its 1000 ms. "1.5" and "soon" are neither integer nor date and fall
  // back as well, as does a date equal to now, which is no longer ahead. The 20-digit numbers
  // overflow int64_t and stop the retries, whatever their sign.
  const std::vector<Case> cases = {
      {"", 0, 500ms},
      {"", 1, 1000ms},
      {"0", 0, 0ms},
      {" 3 ", 1, 3000ms},
      {"+2", 0, 2000ms},
      {"8", 0, 8000ms},
      {"9", 0, std::nullopt},
      {"-1", 1, 1000ms},
      {"1.5", 0, 500ms},
      {"soon", 0, 500ms},
      {"99999999999999999999", 0, std::nullopt},
      {"-99999999999999999999", 0, std::nullopt},
      {"Tue, 22 Dec 2026 10:00:05 GMT", 0, 5000ms},
      {"Tuesday, 22-Dec-26 10:00:05 GMT", 1, 5000ms},
      {"Tue Dec 22 10:00:05 2026", 0, 5000ms},
      {"Tue, 22 Dec 2026 09:59:00 GMT", 1, 1000ms},
      {"Tue, 22 Dec 2026 10:00:00 GMT", 0, 500ms},
      {"Tue, 22 Dec 2026 10:00:08 GMT", 0, 8000ms},
      {"Tue, 22 Dec 2026 10:00:20 GMT", 0, std::nullopt},
      {"Tue, 22 Dec 2026 10:00:05 UTC", 0, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.retry_after + "\" index " + std::to_string(c.index));
    auto got = retryDelay(c.retry_after, c.index, now);
    if (!c.from) {
      // The message is evaluated only when the check fails, and then got holds a value to read.
      EXPECT_FALSE(got) << got->count();
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_GE(*got, *c.from);
    // The ceiling is tested before the jitter is added, so "8" may give as much as 8255 ms.
    EXPECT_LE(*got, *c.from + 255ms);
  }
}

TEST(RetryDelay, JitterVaries) {
  std::set<int64_t> seen;
  // An unused random byte would make each pause exactly 500 ms and leave one value in the set.
  // That 64 working draws from 256 values all agree is too unlikely to matter.
  for (int i = 0; i < 64; ++i) seen.insert(retryDelay("", 0)->count());
  EXPECT_GT(seen.size(), 1u);
}

TEST(ParseHTTPDate, ThreeForms) {
  const auto nov6 = At(1994, 11, 6, 8, 49, 37);
  struct Case {
    std::string text;
    std::optional<base::SystemTime> want;
  };
  // The weekday must be a known name in the right form, but it is not compared with the date: 1
  // January 2068 is a Sunday and 29 February 2028 a Tuesday, yet both rows parse. Two-digit years
  // split between 68, read as 2068, and 70, read as 1970. The dashed form needs the full weekday
  // name, so "Thu" fails there. A trailing space is refused here, while retryDelay trims its text
  // before parsing.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Sun Nov 6 08:49:37 1994", nov6},
      {"Thu, 01-Jan-70 00:00:00 GMT", std::nullopt},
      {"Thursday, 01-Jan-70 00:00:00 GMT", At(1970, 1, 1, 0, 0, 0)},
      {"Monday, 01-Jan-68 00:00:00 GMT", At(2068, 1, 1, 0, 0, 0)},
      {"Sat, 29 Feb 2028 23:59:59 GMT", At(2028, 2, 29, 23, 59, 59)},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHTTPDate(c.text);
    // Compares presence first, so a missing or unwanted result fails here and the next line reads
    // only values that exist.
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) EXPECT_EQ(*got, *c.want);
  }
}

TEST(ValidSecret, Table) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Both length limits are tested from each side. Inner spaces are allowed, but white space at
  // either end is not, including the no-break space, which is not ASCII. The NUL row gives its
  // length of 20 because a plain literal would stop at the NUL, leaving 11 bytes that fail for
  // being too short instead.
  const std::vector<Case> cases = {
      {std::string(11, 'k'), false},
      {std::string(12, 'k'), true},
      {std::string(4096, 'k'), true},
      {std::string(4097, 'k'), false},
      {"vq-live-abc def-0001", true},
      {" vq-live-abcdef-0001", false},
      {"vq-live-abcdef-0001\t", false},
      {"vq-live-abcdef-0001\u00a0", false},
      {"vq-live-abc\rdef-0001", false},
      {"vq-live-abc\ndef-0001", false},
      {std::string("vq-live-abc\0def-0001", 20), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSecret(c.key), c.ok) << "\"" << c.key << "\"";
}

TEST(ReadUpstreamError, Table) {
  // Must come before the summaries are made, since the rows with this key expect it as [REDACTED].
  fault::RegisterSecret("vq-live-upstream-secret-77");
  // Trailing spaces keep the JSON valid, so the 8192 and 8193 byte rows differ only in size. The
  // size must not be below the text's own length, or the subtraction wraps round.
  auto padded = [](std::string json, size_t size) { return json + std::string(size - json.size(), ' '); };
  struct Case {
    std::string body;
    base::Error read_error;
    std::string want;
  };
  // The code is shown as it stood in the JSON, so a string keeps its quotes and 429 and null
  // appear bare, while the type is shown without quotes. A read error wins even over a body that
  // parses.
  const std::vector<Case> cases = {
      {R"({"error":{"message":"Key bad","code":"invalid_key","type":"auth"}})", {},
       R"(upstream code="invalid_key" type=auth: Key bad)"},
      {R"({"error":{"message":"m","code":429,"type":"rate"}})", {}, "upstream code=429 type=rate: m"},
      {R"({"error":{"message":"m","code":null}})", {}, "upstream code=null type=: m"},
      {R"({"error":{"message":"m"}})", {}, "upstream code= type=: m"},
      {padded(R"({"error":{"message":"m"}})", 8192), {}, "upstream code= type=: m"},
      {padded(R"({"error":{"message":"m"}})", 8193), {}, "upstream error body exceeded diagnostic limit"},
      {"", {}, "upstream did not provide a readable structured error"},
      {"<html>bad gateway</html>", {}, "upstream did not provide a readable structured error"},
      {R"({"error":"busy"})", {}, "upstream did not provide a readable structured error"},
      {R"({"error":{"message":5}})", {}, "upstream did not provide a readable structured error"},
      {"{}", {}, "upstream did not provide an error message"},
      {"null", {}, "upstream did not provide an error message"},
      {R"({"error":{"message":"","code":"x"}})", {}, "upstream did not provide an error message"},
      {R"({"error":{"message":"m"}})", base::NewError("transfer closed early"), "transfer closed early"},
      {R"({"error":{"message":"chave vq-live-upstream-secret-77 recusada"}})", {},
       "upstream code= type=: chave [REDACTED] recusada"},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes because the padded bodies run to 8 KB.
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(readUpstreamError(c.body, c.read_error), c.want);
  }
  // At most 512 characters of a server's words, cut after scrubbing: a key
  // at the cut is gone whole, not left in part.
  const std::string many = "ção" + std::string(600, 'm');
  // The limit covers the whole summary: "upstream code= type=: " takes 22 characters, which leaves
  // 490 for the message. The two accented letters take two bytes each, so a cut by bytes would
  // give a different count.
  std::string longest = readUpstreamError(R"({"error":{"message":")" + many + R"("}})");
  EXPECT_EQ(base::CountRunes(longest), 512u) << longest;
  EXPECT_TRUE(base::ValidUtf8(longest));
  // The prefix, 479 letters and a space make 502 characters, and [REDACTED] fills the last 10, so
  // " fim" is dropped. Cutting first would leave "vq-live-up", a piece the scrubber could not
  // match to the whole key.
  const std::string atCut = std::string(479, 'm') + " vq-live-upstream-secret-77 fim";
  EXPECT_EQ(readUpstreamError(R"({"error":{"message":")" + atCut + R"("}})"),
            "upstream code= type=: " + std::string(479, 'm') + " [REDACTED]");
}

// The text is the same for each error made here, so differing causes can come only from the kind
// and the wrapped error.
base::Error Transport(Kind kind, base::Error cause = {}) {
  return base::Error(std::make_shared<base::HttpTransportError>(kind, 0, "POST https://gw/v1/responses: x", cause));
}

TEST(NetworkCause, EachRule) {
  const base::Error errno_cause = base::ErrnoError("connect", 111);
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  // Several rows fix which rule wins. A resolve failure or time-out that also wraps a system
  // number keeps its own wording; the number appears only for the connect rows. The two Schannel
  // rows give TransportKind the same code, 35, so only the message text separates a certificate
  // problem from a broken handshake.
  const std::vector<Case> cases = {
      {"canceled", base::WrapError("POST x: context canceled", base::ErrCanceled()), "requisição cancelada"},
      {"deadline", base::WrapError("POST x: context deadline exceeded", base::ErrDeadlineExceeded()),
       "tempo limite de conexão ou resposta"},
      {"resolve time-out", Transport(Kind::kResolveTimeout), "tempo limite na resolução DNS"},
      {"resolve", Transport(Kind::kResolve, errno_cause), "falha na resolução DNS"},
      {"certificate", Transport(Kind::kCertificate), "certificado TLS não confiável, inválido ou incompatível com o servidor"},
      {"time-out", Transport(Kind::kTimeout, errno_cause), "tempo limite de conexão ou resposta"},
      {"system number", Transport(Kind::kConnect, errno_cause), "falha de rede; código do sistema 111"},
      {"Windows number", Transport(Kind::kConnect, base::Error(std::make_shared<base::SystemError>("connect", 10061, "x"))),
       "falha de rede; código do sistema 10061"},
      {"TLS", Transport(Kind::kTls), "conexão ou negociação TLS interrompida"},
      {"Schannel: expired certificate in a handshake failure",
       Transport(base::TransportKind(35, "schannel: next InitializeSecurityContext failed: SEC_E_CERT_EXPIRED "
                                         "(0x80090328) - The received certificate has expired."),
                 errno_cause),
       "certificado TLS não confiável, inválido ou incompatível com o servidor"},
      {"Schannel: handshake cut without a status",
       Transport(base::TransportKind(35, "schannel: failed to receive handshake, SSL/TLS connection failed")),
       "conexão ou negociação TLS interrompida"},
      {"other", base::NewError("something"), "conexão ou negociação TLS interrompida"},
  };
  for (const auto& c : cases) EXPECT_EQ(networkCause(c.err), c.want) << c.name;
}

// What the base client really reports, seen through networkCause.
TEST(NetworkCause, RealFailures) {
  uint16_t port;
  {
    // The server lives only in this block: it yields a port number that was just in use and has no
    // listener once the block ends.
    testkit::HttpServer gone([](const testkit::ServerRequest&) { return testkit::ServerResponse{}; });
    port = gone.Port();
  }
  // Calls HttpDo directly, so the tests see its raw error without the wrapping or retries of post.
  // An unexpected success comes back as an empty error, which the assertions catch.
  auto send = [](const base::Context& ctx, std::string url) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.connect_timeout = 5s;
    auto r = base::HttpDo(ctx, req);
    return r ? base::Error() : r.error();
  };
  base::Error refused = send(base::Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/v1/responses");
  ASSERT_TRUE(refused);
  // The number for a refused connection differs between systems, so the expected text is built
  // from the error itself.
  auto code = base::SystemErrorCode(refused);
  ASSERT_TRUE(code) << refused.Text();
  EXPECT_EQ(networkCause(refused), "falha de rede; código do sistema " + std::to_string(*code));

  // The .invalid top-level domain is reserved and never resolves, so the lookup must fail.
  base::Error unknown = send(base::Context::Background(), "http://gateway.probe.invalid/v1/responses");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(networkCause(unknown), "falha na resolução DNS") << unknown.Text();

  // Cancelled before the request starts, so the outcome does not hang on timing. The port has no
  // listener either, yet the cancellation must be the cause reported.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error canceled = send(ctx, "http://127.0.0.1:" + std::to_string(port) + "/v1/responses");
  EXPECT_EQ(networkCause(canceled), "requisição cancelada") << canceled.Text();
}

// Settings for the whole program: the client takes no trust or address from
// the environment, only the proxy route.
#ifndef _WIN32
std::string CompletedReply() {
  // Passes each check in Gateway: status "completed", the model asked for, no error, and text that
  // is not blank in a message item.
  return R"({"status":"completed","model":"gpt-6-kestrel","output":[{"type":"message","content":)"
         R"([{"type":"output_text","text":"OK"}]}]})";
}

TEST(GatewayTLS, TrustAndUntrustedCertificate) {
  testkit::TempDir dir;
  // The server presents the first set; the second only supplies a CA file that does not vouch for
  // it.
  auto certs = testkit::MakeTestCertificates(dir.str(), "gw");
  ASSERT_TRUE(certs) << certs.error().Text();
  auto other = testkit::MakeTestCertificates(dir.str(), "other");
  ASSERT_TRUE(other) << other.error().Text();
  testkit::HttpsServer srv(
      [](const testkit::ServerRequest&) {
        return testkit::ServerResponse{200, {{"Content-Type", "application/json"}}, CompletedReply()};
      },
      *certs);
  ASSERT_TRUE(srv.Started()) << srv.StartError();

  auto ok = NewHTTPClient(srv.URL() + "/v1", certs->ca_file).Gateway(base::Context::Background(),
                                                                    "vq-live-7f3c2a9e41d05b86", "gpt-6-kestrel");
  EXPECT_FALSE(ok.error) << ok.error.Text();
  EXPECT_TRUE(ok.result.Completed);

  // The second round names no CA file. The two-argument form does not fall back to the built-in
  // test CA, so only the system's trust is left, and it must refuse the server too.
  for (std::string ca : {other->ca_file, std::string()}) {
    auto bad = NewHTTPClient(srv.URL() + "/v1", ca).Gateway(base::Context::Background(), "vq-live-7f3c2a9e41d05b86",
                                                             "gpt-6-kestrel");
    ASSERT_TRUE(bad.error) << "accepted with CA file '" << ca << "'";
    EXPECT_EQ(bad.error.Text(),
              "E_NETWORK_OR_TLS: certificado TLS não confiável, inválido ou incompatível com o servidor");
    // An untrusted certificate is a failure without a reply, so there is no second try and the
    // status stays 0.
    EXPECT_EQ(bad.result.Attempts, 1);
    EXPECT_EQ(bad.result.HTTPStatus, 0);
  }
}

// The test build trusts the CA file its built-in setting names; a whole-program
// test writes it before its server starts.
TEST(GatewayTLS, TestBuildTrustsTheBuiltInTestCA) {
  // In a product build TestTrust would clear the path and the call below could not succeed, so
  // this condition is checked first.
  ASSERT_TRUE(build::kTestBuild);
  std::filesystem::path ca_file = VQ_TEST_CA_FILE;
  std::filesystem::create_directories(ca_file.parent_path());
  auto certs = testkit::MakeTestCertificates(ca_file.parent_path().string(), "gateway");
  ASSERT_TRUE(certs) << certs.error().Text();
  // The helper picks its file name from the "gateway" prefix. If that stopped matching the
  // built-in path, the client would load another file or none, and this shows it before a
  // confusing TLS failure does.
  ASSERT_EQ(std::filesystem::path(certs->ca_file), ca_file);
  testkit::HttpsServer srv(
      [](const testkit::ServerRequest&) {
        return testkit::ServerResponse{200, {{"Content-Type", "application/json"}}, CompletedReply()};
      },
      *certs);
  ASSERT_TRUE(srv.Started()) << srv.StartError();
  // The one-argument form is the point here: the CA path comes from the build setting, not from
  // the test.
  auto out = NewHTTPClient(srv.URL() + "/v1").Gateway(base::Context::Background(), "vq-live-7f3c2a9e41d05b86",
                                                      "gpt-6-kestrel");
  EXPECT_FALSE(out.error) << out.error.Text();
}

TEST(GatewayProxy, RouteFromTheEnvironment) {
  // Declared before the server because the handler writes to it by reference, so it must outlive
  // the proxy.
  std::string target;
  testkit::HttpServer proxy([&](const testkit::ServerRequest& r) {
    target = r.target;
    return testkit::ServerResponse{200, {{"Content-Type", "application/json"}}, CompletedReply()};
  });
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  // The host name cannot resolve, so a completed probe proves that the request went through the
  // proxy. Plain http also lets the proxy read and answer the request itself, where https would
  // ask it for a tunnel.
  auto out = NewHTTPClient("http://gateway.probe.invalid/v1")
                 .Gateway(base::Context::Background(), "vq-live-7f3c2a9e41d05b86", "gpt-6-kestrel");
  ::unsetenv("http_proxy");
  EXPECT_FALSE(out.error) << out.error.Text();
  // A proxy receives the full URL as request target; a server reached directly would see only
  // "/v1/responses".
  EXPECT_EQ(target, "http://gateway.probe.invalid/v1/responses");
}
#endif

}  // namespace
}  // namespace vq::probe
