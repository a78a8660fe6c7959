/*
 * Runs HttpDo against small servers started by the tests themselves and checks what comes back:
 * status, headers, body, and the kind of error. A typical test gives a server a handler lambda,
 * points an HttpRequest at the server's URL, and reads the Result, which holds a response when it
 * tests true and an error otherwise. Errors are told apart with Is for the sentinel errors and
 * with As for HttpTransportError and its kind. The mapping from curl codes and Schannel texts to
 * kinds is checked from a table, without a server. The TLS tests differ by platform, because only
 * the OpenSSL build can be given a CA file.
 */
#include "internal/base/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/base/syserror.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tls.hpp"

namespace vq::base {
namespace {

using namespace std::chrono_literals;
using testkit::HttpServer;
using testkit::ServerRequest;
using testkit::ServerResponse;

// The handler packs method, target, the x-test header and the body into one string, so a single
// comparison shows that all four reached the server. POST answers 201 and the others 200, which
// shows that the status comes from the reply.
TEST(Http, GetAndPostReachTheHandler) {
  HttpServer srv([](const ServerRequest& r) {
    ServerResponse resp;
    resp.status = r.method == "POST" ? 201 : 200;
    resp.headers = {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}};
    resp.body = r.method + " " + r.target + " [" + r.Header("x-test") + "] " + r.body;
    return resp;
  });
  ASSERT_TRUE(srv.Started()) << srv.StartError();

  HttpRequest get;
  get.url = srv.URL() + "/path?q=1";
  get.headers = {{"X-Test", "abc"}};
  auto r = HttpDo(Context::Background(), get);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /path?q=1 [abc] ");
  EXPECT_EQ(r->Header("x-reply"), "yes");
  // Looked up in another case than the handler sent it, as Header must ignore case. The absent
  // name on the next line gives an empty string, not an error.
  EXPECT_EQ(r->Header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(r->Header("missing"), "");

  HttpRequest post;
  post.method = "POST";
  post.url = srv.URL() + "/submit";
  post.body = std::string(300000, 'p');  // large enough that a 100-continue wait would show
  auto p = HttpDo(Context::Background(), post);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->status, 201);
  // The empty brackets stand for the x-test header, which this request does not send.
  EXPECT_EQ(p->body, "POST /submit [] " + post.body);

  HttpRequest put;
  put.method = "PUT";
  put.url = srv.URL() + "/thing";
  put.body = "{}";
  auto u = HttpDo(Context::Background(), put);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->body, "PUT /thing [] {}");
}

// HttpDo keeps "the server answered" apart from "no answer came": a 503 is still a true Result,
// and its Retry-After header and body stay readable for the caller.
TEST(Http, ErrorStatusIsAResponse) {
  HttpServer srv([](const ServerRequest&) { return ServerResponse{503, {{"Retry-After", "7"}}, "busy"}; });
  HttpRequest req;
  req.url = srv.URL() + "/";
  auto r = HttpDo(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("Retry-After"), "7");
  EXPECT_EQ(r->body, "busy");
}

// A client that followed the Location header would end with 200 and "followed". The request count
// of 1 also rules out a second request whose answer was thrown away.
TEST(Http, RedirectIsNotFollowed) {
  HttpServer srv([](const ServerRequest& r) {
    if (r.path == "/start") return ServerResponse{302, {{"Location", "/elsewhere"}}, "moved"};
    return ServerResponse{200, {}, "followed"};
  });
  HttpRequest req;
  req.url = srv.URL() + "/start";
  auto r = HttpDo(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/elsewhere");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(srv.Requests(), 1u);
}

TEST(Http, BodyCap) {
  HttpServer srv([](const ServerRequest&) { return ServerResponse{200, {}, std::string(200000, 'b')}; });
  HttpRequest req;
  req.url = srv.URL() + "/big";
  // The cap is inclusive: a body of exactly max_body bytes passes, and with the cap one byte lower
  // the same body fails. As keep_partial is off, nothing of the cut body is returned.
  req.max_body = 200000;
  auto exact = HttpDo(Context::Background(), req);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->body.size(), 200000u);

  req.max_body = 199999;
  auto over = HttpDo(Context::Background(), req);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrHttpBodyTooLarge())) << over.error().Text();
}

// A status other than the one whose body is wanted is the answer once its
// head is in: neither the cap nor a body that never ends matters then.
TEST(Http, BodyStatusStopsAtTheHeadOfAnyOther) {
  HttpServer srv([](const ServerRequest& r) {
    if (r.path == "/ok") return ServerResponse{200, {}, "corpo"};
    // Announces 100000 bytes but supplies 6, so a client that read this body to its end would see
    // it cut short.
    if (r.path == "/short") return ServerResponse{500, {{"Content-Length", "100000"}}, "metade"};
    return ServerResponse{404, {{"X-Why", "gone"}}, std::string(300000, 'n')};
  });
  HttpRequest req;
  req.max_body = 1000;
  req.body_status = 200;
  req.url = srv.URL() + "/ok";
  auto ok = HttpDo(Context::Background(), req);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "corpo");
  // This path falls through to the 404 with 300000 bytes, far above the cap of 1000. The call can
  // only succeed, and with an empty body, if the transfer ends at the head.
  req.url = srv.URL() + "/big";
  auto big = HttpDo(Context::Background(), req);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->status, 404);
  EXPECT_EQ(big->Header("X-Why"), "gone");
  EXPECT_EQ(big->body, "");
  // The short body would be a transport failure if it were waited for; success shows that the 500
  // alone settled the result.
  req.url = srv.URL() + "/short";
  auto cut = HttpDo(Context::Background(), req);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(cut->status, 500);
}

// A streamed body never lands in the response, whatever its size; the head
// callback sees the head first, and either callback's error is the result.
TEST(Http, StreamedBodyGoesToTheSink) {
  // Declared before the server, whose handler holds it by reference, so it is destroyed after the
  // server.
  const std::string big(3u << 20, 'z');
  HttpServer srv([&](const ServerRequest&) { return ServerResponse{200, {{"X-Size", "big"}}, big}; });
  HttpRequest req;
  req.url = srv.URL() + "/blob";
  // Ten bytes against a body of 3 MiB: the request would fail if max_body still applied when a
  // sink is set.
  req.max_body = 10;
  std::string got;
  std::vector<std::string> order;
  req.on_head = [&](const HttpResponse& head) {
    order.push_back("head " + std::to_string(head.status) + " " + head.Header("X-Size"));
    return Error();
  };
  req.body_sink = [&](std::string_view block) {
    // Recorded only while nothing has been collected, so the list gets one "body" entry however
    // many blocks the transfer is split into.
    if (got.empty()) order.push_back("body");
    got.append(block);
    return Error();
  };
  auto r = HttpDo(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(order, (std::vector<std::string>{"head 200 big", "body"}));

  // The callback's error has to come back as it is, which is why it is compared with == and not
  // searched for with Is. The on_head from the first request is still set here and adds to order,
  // which is not looked at again.
  const Error stop = NewError("sink: full");
  req.body_sink = [&](std::string_view) { return stop; };
  auto cut = HttpDo(Context::Background(), req);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), stop);

  // An error from on_head must end the transfer before any of the body is handed over, so the sink
  // only notes whether it was called.
  const Error refuse = NewError("head: refused");
  bool body_seen = false;
  req.on_head = [&](const HttpResponse&) { return refuse; };
  req.body_sink = [&](std::string_view) {
    body_seen = true;
    return Error();
  };
  auto refused = HttpDo(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refuse);
  EXPECT_FALSE(body_seen);
}

// Three ways to end a request that is still waiting, each with its own error: the request's
// total_timeout gives an HttpTransportError of kind kTimeout, a canceled context gives
// ErrCanceled, and a context deadline gives ErrDeadlineExceeded. The handler sleeps 2.5 s, well
// past the 200 and 300 ms used here, so the reply cannot win the race.
TEST(Http, TimeoutAndCancel) {
  HttpServer srv([](const ServerRequest&) {
    std::this_thread::sleep_for(2500ms);
    return ServerResponse{200, {}, "late"};
  });
  HttpRequest req;
  req.url = srv.URL() + "/slow";
  req.total_timeout = 300ms;
  auto t = HttpDo(Context::Background(), req);
  ASSERT_FALSE(t);
  auto* te = As<HttpTransportError>(t.error());
  ASSERT_NE(te, nullptr) << t.error().Text();
  EXPECT_EQ(te->kind(), HttpTransportError::Kind::kTimeout) << t.error().Text();

  // Raised far above the handler's delay, so in the two remaining cases only the context can end
  // the request.
  req.total_timeout = 30s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // HttpDo blocks this thread, so the cancel has to come from another one. The 200 ms let the
  // request get under way first, and the lambda holds its own copy of the cancel function.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto c = HttpDo(ctx, req);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the whole program.
  stopper.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled())) << c.error().Text();

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 300ms);
  auto d = HttpDo(dctx, req);
  // Called ahead of the ASSERT so that an early return cannot skip it.
  dcancel();
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrDeadlineExceeded())) << d.error().Text();
}

// total_timeout keeps its default of 30 s and the handler answers after 2.5 s, so only the 300 ms
// head_timeout can end this request. The kind is the same as for other time-outs; the words "no
// response head" in the text tell which limit was hit.
TEST(Http, ResponseHeadTimeout) {
  HttpServer srv([](const ServerRequest&) {
    std::this_thread::sleep_for(2500ms);
    return ServerResponse{200, {}, "late"};
  });
  HttpRequest req;
  req.method = "POST";
  req.url = srv.URL() + "/slow";
  req.body = "{}";
  req.head_timeout = 300ms;
  // Set together with head_timeout to show that the request still behaves with both options; no
  // expectation here looks at the probes themselves.
  req.keepalive = 30s;
  auto r = HttpDo(Context::Background(), req);
  ASSERT_FALSE(r);
  auto* te = As<HttpTransportError>(r.error());
  ASSERT_NE(te, nullptr) << r.error().Text();
  EXPECT_EQ(te->kind(), HttpTransportError::Kind::kTimeout) << r.error().Text();
  EXPECT_NE(r.error().Text().find("no response head"), std::string::npos) << r.error().Text();
}

TEST(Http, KeepPartialReturnsTheCutBody) {
  HttpServer srv([](const ServerRequest& r) {
    // The head promises 1000 bytes and the body has 10, so the client sees the reply break off
    // after a complete head.
    if (r.path == "/broken") return ServerResponse{503, {{"Content-Length", "1000"}}, "only ten.."};
    return ServerResponse{200, {{"Content-Type", "application/json"}}, std::string(5000, 'x')};
  });
  HttpRequest req;
  req.url = srv.URL() + "/big";
  // An odd number below the 5000 bytes sent, so the comparison below shows that the body is cut at
  // exactly max_body and not at the edge of a received block.
  req.max_body = 4001;
  req.keep_partial = true;
  auto big = HttpDo(Context::Background(), req);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->Header("Content-Type"), "application/json");
  EXPECT_EQ(big->body, std::string(4001, 'x'));
  EXPECT_TRUE(Is(big->body_error, ErrHttpBodyTooLarge())) << big->body_error.Text();

  req.url = srv.URL() + "/broken";
  auto broken = HttpDo(Context::Background(), req);
  ASSERT_TRUE(broken) << broken.error().Text();
  EXPECT_EQ(broken->status, 503);
  EXPECT_EQ(broken->body, "only ten..");
  // The failure moves from the Result into body_error. The head had arrived before the break, so
  // the error carries the status 503 and not 0.
  auto* te = As<HttpTransportError>(broken->body_error);
  ASSERT_NE(te, nullptr) << broken->body_error.Text();
  EXPECT_EQ(te->status(), 503);
  EXPECT_EQ(te->kind(), HttpTransportError::Kind::kCut) << broken->body_error.Text();

  // The same broken reply without keep_partial: the 10 bytes and the status no longer make a
  // response, and the call fails.
  req.keep_partial = false;
  auto whole = HttpDo(Context::Background(), req);
  ASSERT_FALSE(whole);
}

TEST(Http, RefusedConnectionCarriesTheSystemCode) {
  uint16_t port;
  {
    // Lives only inside this block: it obtains a port that was free and gives it up at the closing
    // brace, so the request below should find nobody listening. The handler is there only to
    // satisfy the constructor.
    HttpServer gone([](const ServerRequest&) { return ServerResponse{}; });
    port = gone.Port();
  }
  HttpRequest req;
  // The query carries a made-up token so that the last expectation can check that the error text
  // does not repeat it; such texts may end up in logs.
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x?token=secret";
  auto r = HttpDo(Context::Background(), req);
  ASSERT_FALSE(r);
  auto* te = As<HttpTransportError>(r.error());
  ASSERT_NE(te, nullptr) << r.error().Text();
  EXPECT_EQ(te->kind(), HttpTransportError::Kind::kConnect) << r.error().Text();
  // Callers that need the system's own error number must be able to find it through the error's
  // causes, not only through the kind.
  EXPECT_TRUE(SystemErrorCode(r.error()).has_value()) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
}

#ifndef _WIN32
// Names under .invalid are reserved and never resolve, so a 200 can only have come through the
// proxy. A proxy is sent the absolute URL as the request target, and that is what the handler
// echoes.
TEST(Http, ProxyFromTheEnvironment) {
  HttpServer proxy([](const ServerRequest& r) { return ServerResponse{200, {}, "via proxy " + r.target}; });
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  HttpRequest req;
  req.url = "http://upstream.invalid/page";
  auto r = HttpDo(Context::Background(), req);
  ::unsetenv("http_proxy");
  // Checked only once http_proxy is unset again: a failing ASSERT returns at once and would leave
  // the variable set for the tests that follow.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "via proxy http://upstream.invalid/page");
}

// How Schannel reports refused certificates (curl's error buffer, as curl
// 7.88 and later write it) and the failures that are not about one.
TEST(Http, TransportKindFromCurlCodeAndSchannelStatus) {
  using K = HttpTransportError::Kind;
  struct Case {
    int curl;
    const char* detail;
    K want;
  };
  // Code 35 counts as kTls unless the text is from Schannel and holds a complete status that
  // condemns the certificate. The rows with lower and upper case hex show that both are read, and
  // the one with seven digits after 0x shows that a shortened status does not count. Code 56 stays
  // kCut even with a certificate status in its text, so the status does not override every code.
  const Case cases[] = {
      {35, "schannel: next InitializeSecurityContext failed: SEC_E_CERT_EXPIRED (0x80090328) - The received "
           "certificate has expired.", K::kCertificate},
      {35, "schannel: next InitializeSecurityContext failed: SEC_E_UNTRUSTED_ROOT (0x80090325) - The certificate "
           "chain was issued by an authority that is not trusted.", K::kCertificate},
      {35, "schannel: SNI or certificate check failed: SEC_E_WRONG_PRINCIPAL (0x80090322) - The target principal "
           "name is incorrect.", K::kCertificate},
      {35, "schannel: next InitializeSecurityContext failed: CERT_E_CN_NO_MATCH (0x800b010f)", K::kCertificate},
      {35, "schannel: next InitializeSecurityContext failed: Unknown error (0x800B0101) - A required certificate is "
           "not within its validity period.", K::kCertificate},
      {35, "schannel: next InitializeSecurityContext failed: CRYPT_E_REVOKED (0x80092010) - The certificate is "
           "revoked.", K::kCertificate},
      {60, "schannel: SEC_E_UNTRUSTED_ROOT (0x80090325) - The certificate chain was issued by an authority that is "
           "not trusted.", K::kCertificate},
      // No verdict on the certificate: revocation servers out of reach, a
      // cut handshake, an alert, no status at all, a status not from Schannel.
      {35, "schannel: next InitializeSecurityContext failed: CRYPT_E_REVOCATION_OFFLINE (0x80092013) - The "
           "revocation function was unable to check revocation because the revocation server was offline.", K::kTls},
      {35, "schannel: next InitializeSecurityContext failed: Unknown error (0x80092012) - The revocation function "
           "was unable to check revocation for the certificate.", K::kTls},
      {35, "schannel: failed to receive handshake, SSL/TLS connection failed", K::kTls},
      {35, "schannel: next InitializeSecurityContext failed: SEC_E_ILLEGAL_MESSAGE (0x80090326) - This error "
           "usually occurs when a fatal SSL/TLS alert is received", K::kTls},
      {35, "schannel: next InitializeSecurityContext failed: SEC_E_CERT_EXPIRED (0x8009032)", K::kTls},
      {35, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL (0x80090328)", K::kTls},
      {35, "", K::kTls},
      {56, "schannel: SEC_E_CERT_EXPIRED (0x80090328)", K::kCut},
      {28, "Resolving timed out after 5000 milliseconds", K::kResolveTimeout},
      {6, "Could not resolve host: example.invalid", K::kResolve},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the printed code and text show
    // which row failed.
    EXPECT_EQ(TransportKind(c.curl, c.detail), c.want) << c.curl << " " << c.detail;
  }
  // The first candidate has a G where the eighth hex digit belongs, so it is passed over and the
  // search goes on to the next one.
  EXPECT_EQ(SchannelStatus("schannel: x (0x8009032G) y (0x80090328) - z"), 0x80090328u) << "the first well-formed one";
  // A well-formed status is ignored when the text does not come from Schannel.
  EXPECT_EQ(SchannelStatus("no status (0x80090328)"), std::nullopt);
}

TEST(Http, HttpsWithTestCA) {
  // Declared first and so destroyed last, after the server that uses the certificates made in it.
  testkit::TempDir dir;
  auto certs = testkit::MakeTestCertificates(dir.str());
  ASSERT_TRUE(certs) << certs.error().Text();
  // A second set, kept apart by its name in the same directory. Only its CA file is used, as a
  // trust anchor that does not fit the server.
  auto other = testkit::MakeTestCertificates(dir.str(), "other");
  ASSERT_TRUE(other) << other.error().Text();
  testkit::HttpsServer srv([](const ServerRequest& r) { return ServerResponse{200, {}, "secure " + r.path}; },
                           *certs);
  ASSERT_TRUE(srv.Started()) << srv.StartError();

  HttpRequest req;
  req.url = srv.URL() + "/hello";
  req.ca_file = certs->ca_file;
  auto r = HttpDo(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "secure /hello");

  // The same server addressed as localhost: the certificate has to be accepted for this host name
  // too, not just for the host in srv.URL().
  req.url = "https://localhost:" + std::to_string(srv.Port()) + "/named";
  auto named = HttpDo(Context::Background(), req);
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->body, "secure /named");

  // A CA that did not sign the server's certificate, and the system store.
  for (std::string ca : {other->ca_file, std::string()}) {
    req.url = srv.URL() + "/hello";
    req.ca_file = ca;
    auto bad = HttpDo(Context::Background(), req);
    ASSERT_FALSE(bad) << "accepted with CA file '" << ca << "'";
    auto* te = As<HttpTransportError>(bad.error());
    ASSERT_NE(te, nullptr) << bad.error().Text();
    // An issuer that is not trusted must be reported as a certificate failure and not as kTls, so
    // that callers can tell a trust problem from a broken handshake.
    EXPECT_EQ(te->kind(), HttpTransportError::Kind::kCertificate) << bad.error().Text();
  }
}
#else
// No ca_file is set, since this build ignores it: the request succeeds only if the system
// certificate store accepts the server's certificate. Outside Wine the test is skipped, because
// the server it needs cannot be started there.
TEST(Http, HttpsToLoopbackServer) {
  if (!testkit::RunningUnderWine()) GTEST_SKIP() << "needs Wine to start the OpenSSL test server";
  testkit::WineTlsServer srv(std::map<std::string, std::string>{{"hello.txt", "hello over tls\n"}});
  ASSERT_TRUE(srv.Started()) << srv.StartError();
  HttpRequest req;
  req.url = srv.URL() + "/hello.txt";
  auto r = HttpDo(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello over tls\n");
}
#endif

}  // namespace
}  // namespace vq::base
