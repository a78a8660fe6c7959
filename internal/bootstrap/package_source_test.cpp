/*
 * Exercises the package rules, the pinned entries, the retry pauses, the capped download and the
 * registry lookup by comparing what they return with tables of expected results. Download tests
 * script a loopback server, hand downloadTo an existing temporary file, then check the error, the
 * number of requests, the pauses taken and the bytes left on disk. The pause and clock hooks of
 * OfficialClient are replaced where a test would otherwise wait in real time. Registry tests run
 * over TLS, with a test certificate authority outside Windows and a Wine-only server on Windows. A
 * fault collector carried in the context shows which failures went on record.
 */
#include "internal/bootstrap/package_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/fault/fault.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/tls.hpp"

namespace vq::bootstrap {
namespace {

using namespace std::chrono_literals;
using testkit::ServerRequest;
using testkit::ServerResponse;

// Nothing connects to this host: validate and pinnedPackage work on the text of the URL, so a
// reserved name is enough.
constexpr std::string_view kOrigin = "https://registry.example";

// The digest goes in as its 64 raw bytes, not as hex. Base64 turns 64 bytes into 88 characters,
// and with the 7 of "sha512-" the result is 95 long, the length the pinned entries are checked
// for.
std::string integrityOf(std::string_view body) {
  auto sum = base::Sha512Sum(body);
  return "sha512-" + base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// A package that passes each rule against kOrigin, so a case that changes one field fails for that
// field alone. The version appears twice, in its own field and in the tarball name, and both have
// to change together.
cliPackage goodPackage() {
  cliPackage p;
  p.version = "0.170.0";
  p.architecture = "amd64";
  p.targetTriple = "x86_64-pc-windows-msvc";
  p.tarballURL = std::string(kOrigin) + "/@openai/codex/-/codex-0.170.0-win32-x64.tgz";
  p.integrity = integrityOf("tarball");
  p.unpackedSize = 1000;
  return p;
}

// Each case takes a fresh good package and alters it, so the cases do not affect each other.
TEST(PackageSource, ValidateRules) {
  struct Case {
    const char* name;
    std::function<void(cliPackage&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"good", [](cliPackage&) {}, true},
      {"arm64", [](cliPackage& p) {
         // Architecture, triple and tarball name depend on each other. Changing only one of them
         // is a refusal, as the case with the other architecture's triple shows.
         p.architecture = "arm64";
         p.targetTriple = "aarch64-pc-windows-msvc";
         p.tarballURL = std::string(kOrigin) + "/@openai/codex/-/codex-0.170.0-win32-arm64.tgz";
       }, true},
      {"largest size", [](cliPackage& p) { p.unpackedSize = 805306368; }, true},
      {"size above 768 MiB", [](cliPackage& p) { p.unpackedSize = 805306369; }, false},
      {"size 0", [](cliPackage& p) { p.unpackedSize = 0; }, false},
      {"pre-release version", [](cliPackage& p) { p.version = "0.170.0-beta.1"; }, false},
      {"two-part version", [](cliPackage& p) { p.version = "0.170"; }, false},
      {"architecture 386", [](cliPackage& p) { p.architecture = "386"; }, false},
      {"triple of the other architecture", [](cliPackage& p) { p.targetTriple = "aarch64-pc-windows-msvc"; }, false},
      {"tarball on another host",
       [](cliPackage& p) { p.tarballURL = "https://evil.example/@openai/codex/-/codex-0.170.0-win32-x64.tgz"; }, false},
      {"tarball with a query", [](cliPackage& p) { p.tarballURL += "?x=1"; }, false},
      {"tarball of another name",
       [](cliPackage& p) { p.tarballURL = std::string(kOrigin) + "/@openai/codex/-/codex-0.170.0-win32-x64.tar.gz"; },
       false},
      {"sha256 prefix", [](cliPackage& p) { p.integrity.replace(0, 6, "sha256"); }, false},
      {"63 bytes", [](cliPackage& p) {
         // 63 bytes encode to 84 characters without padding, which is valid Base64. The refusal
         // can therefore come only from the decoded length.
         p.integrity = "sha512-" + base::Base64Encode(std::string(63, 'x'));
       }, false},
      {"not Base64", [](cliPackage& p) { p.integrity = "sha512-***"; }, false},
  };
  for (const auto& c : cases) {
    cliPackage p = goodPackage();
    c.change(p);
    base::Error e = validate(p, kOrigin);
    // An Error converts to true when it holds a failure, so !e means the package was accepted.
    EXPECT_EQ(!e, c.ok) << c.name;
    if (e) EXPECT_EQ(e, ErrBootstrapMetadata()) << c.name;
  }
}

// Pins the built-in entries by value: a new pinned version or size has to be changed here as well.
TEST(PackageSource, PinnedEntriesPassTheirOwnRules) {
  auto x64 = pinnedPackage("amd64", kOrigin);
  ASSERT_TRUE(x64) << x64.error().Text();
  EXPECT_EQ(x64->tarballURL, std::string(kOrigin) + "/@openai/codex/-/codex-0.161.0-win32-x64.tgz");
  EXPECT_EQ(x64->unpackedSize, 456065160);
  EXPECT_EQ(x64->integrity.size(), 95u);
  auto arm = pinnedPackage("arm64", kOrigin);
  ASSERT_TRUE(arm) << arm.error().Text();
  EXPECT_EQ(arm->targetTriple, "aarch64-pc-windows-msvc");
  EXPECT_EQ(arm->unpackedSize, 395021448);
  // The same entry must also hold under the default registry origin of the build, not just under
  // the test's.
  EXPECT_TRUE(pinnedPackage("amd64").has_value());
  // The lookup takes the exact spelling only: no other case, no trailing space, and not "x64",
  // which belongs to the package tag and not to the architecture.
  for (const char* bad : {"x64", "AMD64", "amd64 ", "386", ""}) {
    auto r = pinnedPackage(bad, kOrigin);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), ErrBootstrapMetadata());
  }
}

// nullopt stands for a value that could not be read, which leaves the default pause. A readable
// value comes back as it is, even 11 s; that such a value ends the download is shown by
// DownloadAnswers.
TEST(PackageSource, RetryAfterValues) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(retryAfterPause("10", now), 10s);
  EXPECT_EQ(retryAfterPause(" 0 ", now), 0s);
  EXPECT_EQ(retryAfterPause("11", now), 11s);
  EXPECT_EQ(retryAfterPause("soon", now), std::nullopt);
  EXPECT_EQ(retryAfterPause("-1", now), std::nullopt);
  EXPECT_EQ(retryAfterPause("", now), std::nullopt);
  // More digits than a 64-bit count can hold must still read as a long wait. Wrapping to a small
  // number, or falling back to the default pause, would retry far too early.
  EXPECT_GT(*retryAfterPause("99999999999999999999999", now), 10s);
  // A date already past gives 0 s and no negative duration.
  EXPECT_EQ(retryAfterPause("Sun, 06 Nov 1994 08:49:37 GMT", now), 0s);
  // The dates below name 08:49:37, seven seconds after this instant. The three spellings are the
  // date forms HTTP defines, the current one and two obsolete ones, and they must agree.
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(784111770));  // 08:49:30
  EXPECT_EQ(retryAfterPause("Sun, 06 Nov 1994 08:49:37 GMT", fixed), 7s);
  EXPECT_EQ(retryAfterPause("Sunday, 06-Nov-94 08:49:37 GMT", fixed), 7s);
  EXPECT_EQ(retryAfterPause("Sun Nov  6 08:49:37 1994", fixed), 7s);
}

// ---------- downloads (plain loopback HTTP: the rules do not depend on TLS) ----------

struct Script {
  // Guards served, which the server's handler advances and a test's clock hook may read during the
  // download.
  std::mutex mu;
  // Must hold at least one answer before the first request, since Next indexes it without a check.
  std::vector<ServerResponse> answers;  // one per request; the last repeats
  size_t served = 0;
  ServerResponse Next() {
    std::lock_guard<std::mutex> l(mu);
    // With two answers the requests get 0, 1, 1 and so on. A single 500 can thus stand for a
    // server that keeps failing, while served still counts the requests.
    size_t i = std::min(served, answers.size() - 1);
    ++served;
    return answers[i];
  }
};

// Records the pauses downloadTo asks for instead of sleeping through them.
struct Pauses {
  std::vector<std::chrono::nanoseconds> taken;
  OfficialClient Client() {
    OfficialClient c = officialHTTPClient();
    // The hook holds a pointer to this object, which must outlive the client. Returning the
    // context's error keeps the contract of the real wait: a cancelled run still stops here.
    c.pause = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      taken.push_back(d);
      return ctx.Err();
    };
    return c;
  }
};

TEST(PackageSource, DownloadAnswers) {
  // Large enough to make the limits meaningful: 300000 is accepted at a limit of 300000 and
  // refused at 299999.
  const std::string body(300000, 'p');
  const std::string good = integrityOf(body);
  ServerResponse ok{200, {}, body};
  auto status = [](int code, base::HttpHeaders h = {}) { return ServerResponse{code, std::move(h), "x"}; };
  struct Case {
    const char* name;
    std::vector<ServerResponse> answers;
    int64_t limit;
    std::string integrity;
    base::Error want;
    size_t requests;
    std::vector<std::chrono::nanoseconds> pauses;
  };
  // Size and digest refusals end after one request, because the same bytes would fail again. 429
  // and the 5xx answers used here are retried up to three attempts with 1 s and then 2 s between
  // them, and no pause follows the last. A Retry-After of 10 replaces the first 1 s. 404 and 302
  // are final, and the redirect is not followed, as its single request shows.
  const std::vector<Case> cases = {
      {"200 at once", {ok}, 300000, good, {}, 1, {}},
      {"no integrity skips the digest", {ok}, 300000, "", {}, 1, {}},
      {"digest differs", {ok}, 300000, integrityOf("other"), ErrBootstrapIntegrity(), 1, {}},
      {"limit + 1 even with a matching digest", {ok}, 299999, good, ErrBootstrapIntegrity(), 1, {}},
      {"declared length above the limit",
       {ServerResponse{200, {{"Content-Length", "300000"}}, body}}, 1000, "", ErrBootstrapIntegrity(), 1, {}},
      {"503 Retry-After 10 waits 10 s", {status(503, {{"Retry-After", "10"}}), ok}, 300000, good, {}, 2, {10s}},
      {"503 Retry-After 11 fails at once", {status(503, {{"Retry-After", "11"}})}, 300000, good,
       ErrBootstrapDownload(), 1, {}},
      {"a word waits the default", {status(503, {{"Retry-After", "soon"}}), ok}, 300000, good, {}, 2, {1s}},
      {"three 500s", {status(500)}, 300000, good, ErrBootstrapDownload(), 3, {1s, 2s}},
      {"429 then 502 then 200", {status(429), status(502), ok}, 300000, good, {}, 3, {1s, 2s}},
      {"404 at once", {status(404)}, 300000, good, ErrBootstrapDownload(), 1, {}},
      {"302 at once", {status(302, {{"Location", "/elsewhere"}})}, 300000, good, ErrBootstrapDownload(), 1, {}},
  };
  for (const auto& c : cases) {
    Script script;
    script.answers = c.answers;
    // The handler refers to script, which is declared first so that it is destroyed after the
    // server.
    testkit::HttpServer srv([&](const ServerRequest&) { return script.Next(); });
    ASSERT_TRUE(srv.Started()) << srv.StartError();
    testkit::TempDir dir;
    // downloadTo needs an existing file. The old content shows that writing starts at the
    // beginning: appended data would make the final comparison fail.
    const std::string file = dir.Write("pkg.tgz", "stale content that is longer than nothing");
    Pauses pauses;
    base::Error e = downloadTo(base::Context::Background(), pauses.Client(), srv.URL() + "/pkg.tgz", file,
                               c.integrity, c.limit, nullptr);
    // An empty want means success. Otherwise the error must match the expected one in its chain
    // and also begin with the same code, since a wrapped cause could satisfy the first check
    // alone.
    if (c.want) {
      EXPECT_TRUE(base::Is(e, c.want)) << c.name << ": " << e.Text();
      EXPECT_EQ(base::ErrorCode(e.Text()), base::ErrorCode(c.want.Text())) << c.name;
    } else {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
    }
    EXPECT_EQ(script.served, c.requests) << c.name;
    EXPECT_EQ(pauses.taken, c.pauses) << c.name;
    // The content is compared only after success; a refused download makes no promise here about
    // what the file holds.
    if (!e) EXPECT_EQ(dir.Read("pkg.tgz"), body) << c.name;
  }
}

// The server would answer 200, so the missing file alone causes the failure, and the attempt must
// not leave one behind.
TEST(PackageSource, DownloadNeverCreatesTheFile) {
  testkit::HttpServer srv([](const ServerRequest&) { return ServerResponse{200, {}, "body"}; });
  testkit::TempDir dir;
  Pauses pauses;
  base::Error e = downloadTo(base::Context::Background(), pauses.Client(), srv.URL() + "/x", dir.File("absent.tgz"),
                             "", 100, nullptr);
  EXPECT_TRUE(base::Is(e, ErrBootstrapDownload())) << e.Text();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.tgz"));
  // A URL that cannot be used gives the plain download error, with no cause attached.
  EXPECT_EQ(downloadTo(base::Context::Background(), pauses.Client(), "not a url", dir.File("absent.tgz"), "", 100,
                       nullptr),
            ErrBootstrapDownload());
}

// The 503 leads downloadTo into its pause, and the hook cancels the context there before calling
// the real wait. The result must be the cancellation, not the download error of the failed
// attempt.
TEST(PackageSource, DownloadCanceledDuringAPause) {
  testkit::HttpServer srv([](const ServerRequest&) { return ServerResponse{503, {}, ""}; });
  testkit::TempDir dir;
  const std::string file = dir.Write("pkg.tgz", "");
  auto cancelable = base::WithCancel(base::Context::Background());
  OfficialClient c = officialHTTPClient();
  c.pause = [&](const base::Context& ctx, std::chrono::nanoseconds d) {
    cancelable.cancel();
    return wait(ctx, d);
  };
  EXPECT_EQ(downloadTo(cancelable.ctx, c, srv.URL() + "/x", file, "", 100, nullptr), ErrBootstrapCanceled());
  // The real pause ends early with the context's error.
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  // With the context already ended, wait has to return at once; a version that ignored the context
  // would hold the test for an hour.
  EXPECT_EQ(wait(ended.ctx, 1h), base::ErrCanceled());
  EXPECT_FALSE(wait(base::Context::Background(), 1ms));
}

// Lines come at most once per 15 s of the injected clock, in whole MiB.
TEST(PackageSource, DownloadProgressLines) {
  const std::string body(3u << 20, 'm');
  testkit::HttpServer srv([&](const ServerRequest&) { return ServerResponse{200, {}, body}; });
  testkit::TempDir dir;
  const std::string file = dir.Write("pkg.tgz", "");
  for (bool everyBlock : {false, true}) {
    OfficialClient c = officialHTTPClient();
    // In the fast variant each reading moves time by 16 s, so four readings without data would
    // pass the default 60 s limit. An hour leaves room for 225.
    c.stallTimeout = std::chrono::hours(1);  // the fake clock runs fast
    const auto t0 = std::chrono::steady_clock::now();
    // Counts the clock readings. The first gives t0 in both variants. Then the slow one stays at
    // 16 s, which makes a single line due, while the fast one goes 16, 32, 48, so each reading
    // after the first yields a line: calls - 1 in total.
    int calls = 0;
    // Either 16 s pass once, after the start, or 16 s between any two readings.
    c.now = [&] { return t0 + 16s * (everyBlock ? calls++ : std::min(calls++, 1)); };
    std::vector<std::string> lines;
    // The line is only a view, so it is copied before the callback returns.
    Progress progress = [&](std::string_view l) { lines.emplace_back(l); };
    ASSERT_FALSE(downloadTo(base::Context::Background(), c, srv.URL() + "/x", file, "", 3u << 20, progress));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("Baixando componente oficial: ", 0), 0u) << lines.front();
    if (everyBlock) {
      EXPECT_EQ(lines.size(), static_cast<size_t>(calls - 1));
      // The last block's line, maybe followed by waiting lines of the end.
      auto last = std::find(lines.rbegin(), lines.rend(), "Baixando componente oficial: 3 MiB recebidos.");
      EXPECT_NE(last, lines.rend());
      // Walks back from the end to the last line reporting 3 MiB. Whatever comes after it may only
      // say that the download waits.
      for (auto it = lines.rbegin(); it != last; ++it) EXPECT_EQ(*it, downloadWaitingLine(3u << 20));
    } else {
      EXPECT_EQ(lines.size(), 1u);
    }
  }
}

// A body that stops half way: nothing more within the stall limit abandons
// the attempt, and the retry rule applies; three stalls are refused with what
// stopped them, on record.
TEST(PackageSource, AStalledDownloadIsRetried) {
  const std::string body(200000, 's');
  // The last value is how many bytes the server sends before it goes silent, here 100000 of
  // 200000.
  ServerResponse stalled{200, {}, body, body.size() / 2};
  for (bool recovers : {true, false}) {
    Script script;
    // In the failing variant the third request gets the stalled answer again, because Script
    // repeats its last one.
    script.answers = {stalled, recovers ? ServerResponse{200, {}, body} : stalled};
    testkit::HttpServer srv([&](const ServerRequest&) { return script.Next(); });
    ASSERT_TRUE(srv.Started()) << srv.StartError();
    testkit::TempDir dir;
    const std::string file = dir.Write("pkg.tgz", "");
    Pauses pauses;
    OfficialClient c = pauses.Client();
    // This test replaces the pause but not the clock, so the stall passes in real time and is kept
    // short.
    c.stallTimeout = 500ms;
    auto collector = std::make_shared<fault::Collector>();
    base::Error e = downloadTo(fault::WithCollector(base::Context::Background(), collector), c, srv.URL() + "/x",
                               file, integrityOf(body), 300000, nullptr);
    std::vector<std::string> ops;
    for (const auto& d : collector->Details()) ops.push_back(d.operation);
    if (recovers) {
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(dir.Read("pkg.tgz"), body);
      EXPECT_EQ(script.served, 2u);
      EXPECT_EQ(pauses.taken, (std::vector<std::chrono::nanoseconds>{1s}));
      // A download that succeeds in the end still leaves a record of the attempt that failed.
      EXPECT_EQ(ops, (std::vector<std::string>{"bootstrap.download-retry"}));
    } else {
      EXPECT_TRUE(base::Is(e, ErrBootstrapDownload())) << e.Text();
      // The message comes first and the cause follows after a colon, so the text names the stall
      // while still starting with the download error.
      EXPECT_EQ(e.Text().rfind(std::string(kMsgDownload) + ": ", 0), 0u) << e.Text();
      EXPECT_NE(e.Text().find("stall limit"), std::string::npos) << e.Text();
      EXPECT_EQ(script.served, 3u);
      EXPECT_EQ(pauses.taken, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
      // The two attempts that are followed by another are recorded as retries, and the third as
      // the final failure.
      EXPECT_EQ(ops, (std::vector<std::string>{"bootstrap.download-retry", "bootstrap.download-retry",
                                               "bootstrap.download"}));
    }
  }
}

// While nothing arrives the line says the download waits: at most one line
// per 15 s of the injected clock, then the stall limit of 60 s.
TEST(PackageSource, AStalledDownloadSaysItWaits) {
  const std::string body(200000, 'w');
  Script script;
  script.answers = {ServerResponse{200, {}, body, body.size() / 2}, ServerResponse{200, {}, body}};
  testkit::HttpServer srv([&](const ServerRequest&) { return script.Next(); });
  ASSERT_TRUE(srv.Started()) << srv.StartError();
  testkit::TempDir dir;
  const std::string file = dir.Write("pkg.tgz", "");
  OfficialClient c = officialHTTPClient();
  const auto t0 = std::chrono::steady_clock::now();
  // Every reading 31 s later once the stalling answer is on its way; from the
  // pause after that attempt on, time stands.
  int readings = 0;
  // Set by the pause hook after the first attempt. From then on the clock stands, so the second
  // attempt cannot run into the stall limit.
  bool paused = false;
  c.now = [&] {
    // served is changed by the server's handler, so the clock takes the script's lock to read it.
    std::lock_guard<std::mutex> l(script.mu);
    // Time stands at t0 until the first request has been answered. After that, one reading without
    // new data adds 31 s, past the 15 s for a line but short of the 60 s limit; a second makes 62
    // s and abandons the attempt.
    if (script.served == 1 && !paused) ++readings;
    return t0 + 31s * readings;
  };
  c.pause = [&](const base::Context& ctx, std::chrono::nanoseconds) {
    paused = true;
    return ctx.Err();
  };
  std::vector<std::string> lines;
  base::Error e = downloadTo(base::Context::Background(), c, srv.URL() + "/x", file, "", 300000,
                             [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(script.served, 2u);
  // Searched anywhere in the list, because how many readings fall before the silence depends on
  // how the first half arrives.
  EXPECT_NE(std::find(lines.begin(), lines.end(), downloadWaitingLine(body.size() / 2)), lines.end());
  EXPECT_EQ(downloadWaitingLine(5u << 20), "Baixando componente oficial: aguardando dados do servidor (5 MiB recebidos).");
}

// ---------- registry documents over TLS ----------

#ifndef _WIN32

struct Registry {
  testkit::TempDir dir;
  testkit::TestCertificates certs;
  std::mutex mu;
  std::vector<std::string> paths;
  // Set after construction, since the documents need Origin() of the running server. It must be
  // set before the first request: calling an empty std::function throws.
  std::function<ServerResponse(const ServerRequest&)> answer;
  // Declared last so that it is destroyed first, while the members its handler uses still exist.
  std::unique_ptr<testkit::HttpsServer> server;

  Registry() {
    auto c = testkit::MakeTestCertificates(dir.str(), "registry");
    if (c) certs = *c;
    server = std::make_unique<testkit::HttpsServer>(
        [this](const ServerRequest& r) {
          {
            // The lock covers only the list and is released before answer runs, so a slow answer
            // does not block other requests here.
            std::lock_guard<std::mutex> l(mu);
            // Target and both headers go into one string, so a single comparison also shows that
            // JSON was asked for and that no compression was offered.
            paths.push_back(r.target + " accept=" + r.Header("Accept") + " ae=" + r.Header("Accept-Encoding"));
          }
          return answer(r);
        },
        certs);
  }
  std::string Origin() const { return server->URL(); }
};

// The extra member shows that fields the lookup does not need are ignored.
std::string latestDoc(std::string_view version) {
  return R"({"name":"@openai/codex","version":")" + std::string(version) + R"(","other":[1,2]})";
}

// version builds the tarball name and docVersion is what the document says of itself; they are
// separate so that a test can make them disagree. sizeMember brings its own leading comma, so an
// empty one still leaves valid JSON.
std::string platformDocument(const std::string& origin, std::string_view version, std::string_view docVersion,
                             std::string_view sizeMember = R"(,"unpackedSize":4242)") {
  return R"({"name":"@openai/codex","version":")" + std::string(docVersion) + R"(","dist":{"tarball":")" + origin +
         "/@openai/codex/-/codex-" + std::string(version) + R"(-win32-x64.tgz","integrity":")" + integrityOf("t") +
         R"(")" + std::string(sizeMember) + "}}";
}

std::vector<std::string> operations(const fault::Collector& c) {
  std::vector<std::string> ops;
  for (const auto& d : c.Details()) ops.push_back(d.operation);
  return ops;
}

TEST(PackageSource, LatestPackageDocuments) {
  struct Case {
    const char* name;
    std::string latestVersion;
    std::string platformVersion;  // "" answers the platform document with 404
    std::string body;             // when set, the latest document's whole body
    bool ok;
    size_t requests;
    std::vector<std::string> records;
  };
  // A good lookup takes two requests, first the latest document and then the platform one, so the
  // count shows where a refusal happened: a pre-release stops after the first. HTTP, decoding and
  // size failures go on record, while a document that was read but breaks a version rule leaves
  // none.
  const std::vector<Case> cases = {
      {"good", "0.170.0", "0.170.0-win32-x64", "", true, 2, {}},
      {"pre-release latest", "0.170.0-beta.1", "0.170.0-beta.1-win32-x64", "", false, 1, {}},
      {"platform version without its tag", "0.170.0", "0.170.0", "", false, 2, {}},
      {"platform document missing", "0.170.0", "", "", false, 2, {"bootstrap.metadata-http"}},
      {"latest is not JSON", "", "", "{", false, 1, {"bootstrap.metadata-decode"}},
      {"name of the wrong type", "", "", R"({"name":1,"version":"0.170.0"})", false, 1, {"bootstrap.metadata-decode"}},
      {"exactly 1 MiB", "0.170.0", "0.170.0-win32-x64", "pad", true, 2, {}},
      {"1 MiB + 1", "0.170.0", "0.170.0-win32-x64", "pad+1", false, 1, {"bootstrap.metadata-size"}},
  };
  for (const auto& c : cases) {
    Registry reg;
    ASSERT_TRUE(reg.server->Started()) << reg.server->StartError();
    const std::string origin = reg.Origin();
    reg.answer = [&](const ServerRequest& r) {
      // The slash of the scoped name is escaped in document requests, unlike in tarball URLs,
      // where it stays plain.
      if (r.target == "/@openai%2Fcodex/latest") {
        std::string body = c.body.empty() ? latestDoc(c.latestVersion) : c.body;
        if (c.body.starts_with("pad")) {
          body = latestDoc(c.latestVersion);
          // Fills up with spaces to exactly 1048576 bytes, or one more for "pad+1". Trailing
          // spaces are valid JSON, so only the size cap can refuse the longer one.
          body.append(1048576 - body.size() + (c.body == "pad+1" ? 1 : 0), ' ');
        }
        return ServerResponse{200, {{"Content-Type", "application/json"}}, body};
      }
      if (!c.platformVersion.empty() && r.target == "/@openai%2Fcodex/" + c.latestVersion + "-win32-x64") {
        return ServerResponse{200, {}, platformDocument(origin, c.latestVersion, c.platformVersion)};
      }
      // The body is valid JSON, so the refusal must come from the status.
      return ServerResponse{404, {}, "{}"};
    };
    auto collector = std::make_shared<fault::Collector>();
    base::Context ctx = fault::WithCollector(base::Context::Background(), collector);
    auto got = latestPackage(ctx, officialHTTPClient(reg.certs.ca_file), "amd64", origin);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Text());
    if (got) {
      // The platform document says "0.170.0-win32-x64"; the package carries the version without
      // the tag.
      EXPECT_EQ(got->version, "0.170.0");
      EXPECT_EQ(got->unpackedSize, 4242);
      EXPECT_EQ(got->integrity, integrityOf("t"));
    } else {
      EXPECT_EQ(got.error().Text().rfind("E_BOOTSTRAP_METADATA", 0), 0u) << c.name;
      EXPECT_TRUE(base::Is(got.error(), ErrBootstrapMetadata())) << c.name;
    }
    EXPECT_EQ(reg.paths.size(), c.requests) << c.name;
    EXPECT_EQ(operations(*collector), c.records) << c.name;
    if (!reg.paths.empty()) EXPECT_EQ(reg.paths[0], "/@openai%2Fcodex/latest accept=application/json ae=") << c.name;
  }
}

// A document without "unpackedSize" gives the largest size allowed, as a bound
// only; a stated one keeps every rule.
TEST(PackageSource, LatestPackageUnpackedSize) {
  struct Case {
    const char* name;
    std::string member;
    bool ok;
    int64_t size;
    bool stated;
  };
  // null counts as left out, but a value that is present is never converted or rounded: the text
  // "4242" and 42.5 are refused. For refused cases the last two columns are not read.
  const std::vector<Case> cases = {
      {"stated", R"(,"unpackedSize":4242)", true, 4242, true},
      {"left out", "", true, 805306368, false},
      {"null", R"(,"unpackedSize":null)", true, 805306368, false},
      {"the largest allowed", R"(,"unpackedSize":805306368)", true, 805306368, true},
      {"above the largest", R"(,"unpackedSize":805306369)", false, 0, false},
      {"zero", R"(,"unpackedSize":0)", false, 0, false},
      {"a text", R"(,"unpackedSize":"4242")", false, 0, false},
      {"a fraction", R"(,"unpackedSize":42.5)", false, 0, false},
  };
  for (const auto& c : cases) {
    Registry reg;
    ASSERT_TRUE(reg.server->Started()) << reg.server->StartError();
    const std::string origin = reg.Origin();
    reg.answer = [&](const ServerRequest& r) {
      if (r.target == "/@openai%2Fcodex/latest") return ServerResponse{200, {}, latestDoc("0.170.0")};
      return ServerResponse{200, {}, platformDocument(origin, "0.170.0", "0.170.0-win32-x64", c.member)};
    };
    auto got = latestPackage(base::Context::Background(), officialHTTPClient(reg.certs.ca_file), "amd64", origin);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(got->unpackedSize, c.size) << c.name;
      EXPECT_EQ(got->unpackedSizeStated, c.stated) << c.name;
    } else {
      EXPECT_EQ(base::ErrorCode(got.error().Text()), "E_BOOTSTRAP_METADATA") << c.name;
    }
  }
}

TEST(PackageSource, GetJSONTakesOnlyTheRegistryOrigin) {
  Registry reg;
  reg.answer = [](const ServerRequest&) { return ServerResponse{200, {}, "{}"}; };
  const std::string origin = reg.Origin();
  const std::string hostport = origin.substr(8);
  auto collector = std::make_shared<fault::Collector>();
  base::Context ctx = fault::WithCollector(base::Context::Background(), collector);
  auto decode = [](const base::JsonValue&) { return base::Error(); };
  const OfficialClient client = officialHTTPClient(reg.certs.ca_file);
  EXPECT_FALSE(getJSON(ctx, client, origin + "/doc", decode, origin));
  // Each URL points at or near the right server but differs in one part: scheme, query, fragment,
  // user, host name or port. The last one extends the port by a digit, so a port 4433 would become
  // 44330; a plain prefix comparison with the origin would let it through.
  for (const std::string& url : {"http://" + hostport + "/doc", origin + "/doc?x=1", origin + "/doc#f",
                                 "https://u@" + hostport + "/doc", "https://localhost:" +
                                 hostport.substr(hostport.find(':') + 1) + "/doc", origin + "0/doc"}) {
    EXPECT_EQ(getJSON(ctx, client, url, decode, origin), ErrBootstrapMetadata()) << url;
  }
  // A portless origin takes no port.
  EXPECT_EQ(getJSON(ctx, client, origin + "/doc", decode, "https://127.0.0.1"), ErrBootstrapMetadata());
  // Only the accepted URL reached the server. The others were refused before any request, and such
  // a refusal is not put on record.
  EXPECT_EQ(reg.paths.size(), 1u);
  EXPECT_TRUE(collector->Details().empty());
}

TEST(PackageSource, UntrustedCertificateIsAnIntegrityFailureWithoutRetry) {
  Registry reg;
  reg.answer = [](const ServerRequest&) { return ServerResponse{200, {}, "body"}; };
  testkit::TempDir dir;
  const std::string file = dir.Write("pkg.tgz", "");
  Pauses pauses;
  // This client lacks the test authority, so the handshake fails. That must count as an integrity
  // failure and end at once, where an ordinary connection problem would be retried.
  base::Error e = downloadTo(base::Context::Background(), pauses.Client(), reg.Origin() + "/pkg.tgz", file, "", 100,
                             nullptr);
  EXPECT_TRUE(base::Is(e, ErrBootstrapIntegrity())) << e.Text();
  EXPECT_EQ(base::ErrorCode(e.Text()), "E_BOOTSTRAP_INTEGRITY");
  EXPECT_TRUE(pauses.taken.empty());
  // The same server with its CA trusted.
  OfficialClient trusted = officialHTTPClient(reg.certs.ca_file);
  // Same server and same file with only the trust added, which shows that the certificate was what
  // stopped the first download.
  EXPECT_FALSE(downloadTo(base::Context::Background(), trusted, reg.Origin() + "/pkg.tgz", file, "", 100, nullptr));
  EXPECT_EQ(dir.Read("pkg.tgz"), "body");
}

#else

// Schannel under Wine: a registry document over TLS from the loopback
// s_server (which takes any certificate, so only the road is shown here).
TEST(PackageSource, RegistryDocumentOverWindowsTls) {
  if (!testkit::RunningUnderWine()) GTEST_SKIP() << "not under Wine";
  std::string big = R"({"name":"@openai/codex","version":"0.170.0"})";
  // Padded to exactly the 1 MiB cap; the "over" document below adds one more space.
  big.append(1048576 - big.size(), ' ');
  testkit::WineTlsServer srv({{"@openai%2Fcodex/latest", R"({"name":"@openai/codex","version":"0.170.0"})"},
                              {"exact", big},
                              {"over", big + " "}});
  ASSERT_TRUE(srv.Started()) << srv.StartError();
  auto collector = std::make_shared<fault::Collector>();
  base::Context ctx = fault::WithCollector(base::Context::Background(), collector);
  std::string version;
  auto decode = [&](const base::JsonValue& doc) {
    // A missing version gives an empty text, so the check below fails plainly instead of following
    // a null pointer.
    version = doc.Find("version") ? doc.Find("version")->string : "";
    return base::Error();
  };
  const std::string origin = srv.URL();
  base::Error e = getJSON(ctx, officialHTTPClient(), origin + "/@openai%2Fcodex/latest", decode, origin);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(version, "0.170.0");
  EXPECT_FALSE(getJSON(ctx, officialHTTPClient(), origin + "/exact", decode, origin));
  EXPECT_EQ(getJSON(ctx, officialHTTPClient(), origin + "/over", decode, origin).Text().rfind("E_BOOTSTRAP_METADATA", 0),
            0u);
  // The two good documents leave no record and the oversized one leaves one. Asserting the count
  // first keeps the index below valid.
  ASSERT_EQ(collector->Details().size(), 1u);
  EXPECT_EQ(collector->Details()[0].operation, "bootstrap.metadata-size");
}

#endif

}  // namespace
}  // namespace vq::bootstrap
