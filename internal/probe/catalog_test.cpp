/*
 * Tests the catalog fetch with its retries, the choice of catalog mode and the search for the URL
 * setting in an executable. The retry rule is checked first on hand-made errors. Except on
 * Windows, the fetch then runs against a local TLS server that plays a script of replies, with a
 * fake sleep that records pauses instead of waiting. On Windows a single fetch runs through the
 * public entry point, and only under Wine. The selection and search tests need no server, only
 * in-memory records and temporary files.
 */
#include "internal/probe/catalog.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/crypto.hpp"
#include "internal/base/http.hpp"
#include "internal/base/syserror.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/fault/fault.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/testkit/tls.hpp"

namespace vq::probe {
namespace {

using namespace std::chrono_literals;
using Kind = base::HttpTransportError::Kind;
using testkit::ServerRequest;
using testkit::ServerResponse;

// Builds a transport error without a cause, so the result of the retry check depends on the kind
// alone.
base::Error Transport(Kind kind) {
  return base::Error(std::make_shared<base::HttpTransportError>(kind, 0, "GET https://c/v1/catalog.json: x", base::Error()));
}

TEST(RetryCatalogError, Table) {
  struct Case {
    std::string name;
    base::Error err;
    bool retried;
  };
  std::vector<Case> cases;
  // The two status lists differ in places that look alike: 501 is a server error too, but it is
  // not retried.
  for (int status : {408, 429, 500, 502, 503, 504}) cases.push_back({std::to_string(status), catalogStatusError(status), true});
  for (int status : {302, 400, 401, 404, 501}) cases.push_back({std::to_string(status), catalogStatusError(status), false});
  // Several entries are wrapped once or twice, as the fetch returns them, to show that the check
  // finds the cause under the wrapping.
  cases.insert(cases.end(), {
      {"canceled", base::WrapError("GET x: context canceled", base::ErrCanceled()), false},
      {"try deadline", fault::Wrap("E_CATALOG_FETCH", "catalog.fetch",
                                   base::WrapError("GET x: context deadline exceeded", base::ErrDeadlineExceeded())),
       true},
      {"time-out", Transport(Kind::kTimeout), true},
      {"name time-out", Transport(Kind::kResolveTimeout), true},
      {"cut, reset or empty", fault::Wrap("E_CATALOG_READ", "catalog.fetch", Transport(Kind::kCut)), true},
      {"certificate", fault::Wrap("E_CATALOG_FETCH", "catalog.fetch", Transport(Kind::kCertificate)), false},
      {"other TLS", Transport(Kind::kTls), false},
      {"name", Transport(Kind::kResolve), false},
      {"refused", Transport(Kind::kConnect), false},
      {"anything else", base::NewError("E_CATALOG_SIZE: catálogo excede 1 MiB"), false},
  });
  for (const auto& c : cases) EXPECT_EQ(retryCatalogError(c.err), c.retried) << c.name;
  EXPECT_EQ(catalogStatusError(503).Text(), "E_CATALOG_HTTP: catálogo respondeu HTTP 503");
}

#ifndef _WIN32
// A catalog endpoint over TLS with a generated CA; the reply script repeats
// its last entry.
class CatalogServer {
 public:
  // The script must have at least one entry, because Answer takes its index from the size minus
  // one.
  CatalogServer(const testkit::TestCertificates& certs, std::vector<std::function<ServerResponse()>> script)
      : script_(std::move(script)),
        srv_([this](const ServerRequest& r) { return Answer(r); }, certs) {}
  std::string URL() const { return srv_.URL() + "/v1/catalog.json"; }
  // The server's handler adds to the list while the test may be reading, so access goes through
  // the mutex. Seen returns a copy that stays valid after the lock is released.
  size_t Requests() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  std::vector<ServerRequest> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  ServerResponse Answer(const ServerRequest& r) {
    std::function<ServerResponse()> f;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(r);
      // The request is recorded first, so the count includes it: with a script of two entries,
      // requests 1, 2 and 3 get entries 0, 1 and 1.
      f = script_[std::min(seen_.size(), script_.size()) - 1];
    }
    // Runs outside the lock, so a reply function that is slow or throws doesn't hold the mutex.
    return f();
  }
  mutable std::mutex mu_;
  std::vector<ServerRequest> seen_;
  std::vector<std::function<ServerResponse()>> script_;
  // Declared last so that it starts after the script and the log exist and is destroyed before
  // them; its handler uses both through this.
  testkit::HttpsServer srv_;
};

std::function<ServerResponse()> Reply(int status, std::string body, base::HttpHeaders headers = {}) {
  // Captures copies, so the same reply can be sent for every try.
  return [=] { return ServerResponse{status, headers, body}; };
}

// Gives each test a server certificate, a client that trusts its CA, a second unrelated CA, and a
// record of the pauses asked for.
class CatalogFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testkit::MakeTestCertificates(dir_.str(), "catalog");
    ASSERT_TRUE(c) << c.error().Text();
    certs_ = *c;
    // Only the CA file of this second set is used, as a trust root that did not sign the server's
    // certificate.
    auto o = testkit::MakeTestCertificates(dir_.str(), "other");
    ASSERT_TRUE(o) << o.error().Text();
    other_ca_ = o->ca_file;
    client_.test_ca_file = certs_.ca_file;
    // Notes the pause and returns at once. Returning the context's error keeps the real contract:
    // a pause in an ended context stops the retries.
    client_.sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return ctx.Err();
    };
  }
  testkit::TempDir dir_;
  testkit::TestCertificates certs_;
  std::string other_ca_;
  CatalogClient client_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(CatalogFetchTest, Table) {
  const std::string doc = catalog::Bytes();
  // Spaces after the JSON fill the document up to exactly the limit without changing its models;
  // one more space puts it a byte over.
  const std::string exact = doc + std::string(kCatalogLimit - doc.size(), ' ');
  struct Row {
    std::string name;
    std::vector<std::function<ServerResponse()>> script;
    std::string error;  // the error text, or its start when it ends in "*"; "" for success
    int64_t attempts;
    std::vector<std::chrono::milliseconds> pauses;
  };
  // A row's pauses follow from its tries: three tries give 300 ms and 600 ms, two give 300 ms. The
  // function that throws makes the server drop the connection without a reply, and a
  // Content-Length ten bytes too long makes a full body look cut off.
  const std::vector<Row> rows = {
      {"a catalog", {Reply(200, doc)}, "", 1, {}},
      {"exactly 1 MiB", {Reply(200, exact)}, "", 1, {}},
      {"one byte over 1 MiB", {Reply(200, exact + " ")}, "E_CATALOG_SIZE: catálogo excede 1 MiB", 1, {}},
      {"503 on every try", {Reply(503, "busy")}, "E_CATALOG_HTTP: catálogo respondeu HTTP 503", 3, {300ms, 600ms}},
      {"429 then the catalog", {Reply(429, ""), Reply(200, doc)}, "", 2, {300ms}},
      {"404 is not retried", {Reply(404, "")}, "E_CATALOG_HTTP: catálogo respondeu HTTP 404", 1, {}},
      {"302 is not followed", {Reply(302, "", {{"Location", "/v1/other.json"}})},
       "E_CATALOG_HTTP: catálogo respondeu HTTP 302", 1, {}},
      {"not a catalog", {Reply(200, R"({"models":"no"})")}, "*", 1, {}},
      {"an empty reply, then the catalog", {[]() -> ServerResponse { throw 1; }, Reply(200, doc)}, "", 2, {300ms}},
      {"a cut body every time", {Reply(200, doc, {{"Content-Length", std::to_string(doc.size() + 10)}})},
       "E_CATALOG_READ: *", 3, {300ms, 600ms}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture is shared by all rows, so old pauses must go; the new server below also starts
    // its script from the first entry.
    pauses_.clear();
    CatalogServer srv(certs_, row.script);
    auto [snap, err] = fetchWithRetry(base::Context::Background(), srv.URL(), client_, 300ms);
    EXPECT_EQ(snap.Attempts, row.attempts);
    // The server's own count confirms Attempts. It would also show a followed redirect, which
    // would arrive as a second request.
    EXPECT_EQ(srv.Requests(), static_cast<size_t>(row.attempts));
    EXPECT_EQ(pauses_, row.pauses);
    // Expected on failures too, since the URL is stored before anything can go wrong.
    EXPECT_EQ(snap.SourceURL, srv.URL());
    if (row.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(snap.Models, *catalog::Models(doc));
      // Hashes the bytes received rather than the original document, so the padded row passes the
      // same check.
      EXPECT_EQ(snap.Digest, base::Sha256Hex(snap.Bytes));
      EXPECT_EQ(snap.Bytes.size() == doc.size() || snap.Bytes.size() == static_cast<size_t>(kCatalogLimit), true);
    } else {
      ASSERT_TRUE(err);
      // A lone "*" leaves an empty start, which accepts any error text; the row for a reply that
      // isn't a catalog uses it.
      if (row.error.ends_with("*")) {
        EXPECT_TRUE(err.Text().starts_with(row.error.substr(0, row.error.size() - 1))) << err.Text();
      } else {
        EXPECT_EQ(err.Text(), row.error);
      }
      // After a cut or oversized reply, no partial body may reach the caller.
      EXPECT_TRUE(snap.Bytes.empty());
    }
  }
  // The server is built directly in the variable. It couldn't be moved there, because it holds a
  // mutex and its handler points back to it.
  auto seen = CatalogServer(certs_, {Reply(200, doc)});
  ASSERT_FALSE(fetchWithRetry(base::Context::Background(), seen.URL(), client_, 300ms).error);
  auto req = seen.Seen().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/catalog.json");
  EXPECT_TRUE(req.body.empty());
}

TEST_F(CatalogFetchTest, BadURLsSendNothing) {
  CatalogServer srv(certs_, {Reply(200, catalog::Bytes())});
  // Drops the 8 characters of the scheme so that the same reachable address can be put into each
  // bad URL. A request that slipped through would then be counted.
  std::string hostport = srv.URL().substr(std::string("https://").size());
  // In order: wrong scheme, user information, fragment, empty host, no scheme at all, and a space
  // in the path.
  for (std::string url : {"http://" + hostport, "https://user:pw@" + hostport, srv.URL() + "#frag",
                          std::string("https:///v1/catalog.json"), std::string("catalog.json"),
                          "https://" + hostport + "/a b"}) {
    auto [snap, err] = fetchWithRetry(base::Context::Background(), url, client_, 300ms);
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err.Text(), "E_CATALOG_URL") << url;
    // The URL is checked inside the first try, so that try counts although nothing was sent.
    EXPECT_EQ(snap.Attempts, 1);
  }
  EXPECT_EQ(srv.Requests(), 0u);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(CatalogFetchTest, UntrustedCertificateIsNotRetried) {
  CatalogServer srv(certs_, {Reply(200, catalog::Bytes())});
  CatalogClient other = client_;
  // The server still presents a certificate signed by the first CA, so verification against this
  // one fails.
  other.test_ca_file = other_ca_;
  auto [snap, err] = fetchWithRetry(base::Context::Background(), srv.URL(), other, 300ms);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("E_CATALOG_FETCH: ")) << err.Text();
  // The caller can still reach the transport error through the fault wrapper and tell a
  // certificate problem from other failures.
  const auto* te = base::As<base::HttpTransportError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), Kind::kCertificate);
  EXPECT_EQ(snap.Attempts, 1);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(CatalogFetchTest, ContextEndedDuringAPause) {
  CatalogServer srv(certs_, {Reply(503, "")});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  CatalogClient c = client_;
  // Cancels just as the first pause begins, then calls the real sleep, which has to notice the
  // ended context. The cancel function is copied into the lambda under the same name.
  c.sleep = [cancel = cancel](const base::Context& ctx, std::chrono::nanoseconds d) {
    cancel();
    return retrySleep(ctx, d);
  };
  auto [snap, err] = fetchWithRetry(ctx, srv.URL(), c, 300ms);
  ASSERT_TRUE(err);
  // The joined error puts the HTTP failure on the first line and the reason the retries stopped on
  // the second; the next two checks find each of them by type.
  EXPECT_EQ(err.Text(), "E_CATALOG_HTTP: catálogo respondeu HTTP 503\ncontext canceled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled()));
  EXPECT_NE(base::As<CatalogStatusError>(err), nullptr);
  EXPECT_EQ(snap.Attempts, 1);

  // The context is still cancelled, so this call stops before its first try: Attempts is 0 and the
  // server's count stays at 1.
  auto [ended, err2] = fetchWithRetry(ctx, srv.URL(), c, 300ms);
  EXPECT_TRUE(base::Is(err2, base::ErrCanceled()));
  EXPECT_EQ(ended.Attempts, 0);
  EXPECT_EQ(srv.Requests(), 1u);
}
#else
TEST(CatalogFetch, OneRealFetchOverTls) {
  // The skip leaves the test at once, so on real Windows the server is never started.
  if (!testkit::RunningUnderWine()) GTEST_SKIP() << "needs Wine to start the OpenSSL test server";
  const std::string doc = catalog::Bytes();
  testkit::WineTlsServer srv(std::map<std::string, std::string>{{"catalog.json", doc}});
  ASSERT_TRUE(srv.Started()) << srv.StartError();
  // Takes the public entry point with its built-in trust and real pauses, where the other fetch
  // tests pass their own client.
  auto [snap, err] = FetchCatalogSnapshot(base::Context::Background(), srv.URL() + "/catalog.json");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(snap.Attempts, 1);
  EXPECT_EQ(snap.Bytes, doc);
  EXPECT_EQ(snap.Models, *catalog::Models(doc));
  EXPECT_EQ(snap.Digest, base::Sha256Hex(doc));
}
#endif

TEST(SelectCatalogMode, Table) {
  const std::string doc = catalog::Bytes();
  const std::string url = "https://catalog.example.invalid/v1/catalog.json";
  config::Settings settings;
  settings.Model = "gpt-6-kestrel";
  settings.CatalogURL = url;
  // A leftover value that makes both outcomes visible: a successful selection must replace or
  // clear it, and a failed one must leave it alone.
  settings.CatalogSnapshot = "stale";
  RemoteCatalogSnapshot good{1, url, doc, *catalog::Models(doc), base::Sha256Hex(doc)};
  // These four cover the outcomes for a client: it allows URL mode, forces the snapshot, stops the
  // selection as unknown, or stops it as unsupported.
  const CatalogCapability url_cap{"cli", "0.9.0", true, true, true, "native-config-read-provider-fields", ""};
  const CatalogCapability snap_cap{"desktop_agent", "", true, false, true, "native-config-read-provider-fields", ""};
  const CatalogCapability unknown{"isolated_cli", "", false, false, false, "", "E_CATALOG_CAPABILITY_UNKNOWN"};
  const CatalogCapability neither{"cli", "", true, false, false, "", ""};

  struct Row {
    std::string name;
    std::vector<CatalogCapability> caps;
    RemoteCatalogSnapshot snap;
    std::string model;
    std::string error;  // "" for success
    std::string mode;
  };
  // Changes a copy, so each row differs from the good snapshot only in what its lambda touches.
  auto with = [&](auto f) {
    RemoteCatalogSnapshot s = good;
    f(s);
    return s;
  };
  // The rows for no bytes and over 1 MiB also clear the digest, so a mismatch can't be what fails
  // them. The damaged row keeps its old digest on purpose: changing the second-last byte must be
  // caught by the hash, before the catalog is parsed. Failed rows expect "url" because the report
  // starts in that mode.
  const std::vector<Row> rows = {
      {"every client takes a URL", {url_cap, url_cap}, good, "gpt-6-kestrel", "", "url"},
      {"no client", {}, good, "gpt-6-kestrel", "", "url"},
      {"one client only takes a snapshot", {url_cap, snap_cap}, good, "gpt-6-kestrel", "", "remote-snapshot"},
      {"no stored digest", {url_cap}, with([](auto& s) { s.Digest.clear(); }), "gpt-6-kestrel", "", "url"},
      {"unknown client", {url_cap, unknown}, good, "gpt-6-kestrel",
       "E_CATALOG_CAPABILITY_UNKNOWN: nao foi possivel determinar o formato do cliente", "url"},
      {"a client that takes neither", {neither}, good, "gpt-6-kestrel", "E_CATALOG_UNSUPPORTED", "url"},
      {"another source", {url_cap}, with([](auto& s) { s.SourceURL += "?x"; }), "gpt-6-kestrel",
       "E_CATALOG_SNAPSHOT: snapshot remoto inconsistente", "url"},
      {"no source", {url_cap}, with([](auto& s) { s.SourceURL.clear(); }), "gpt-6-kestrel",
       "E_CATALOG_SNAPSHOT: snapshot remoto inconsistente", "url"},
      {"no bytes", {url_cap}, with([](auto& s) { s.Bytes.clear(); s.Digest.clear(); }), "gpt-6-kestrel",
       "E_CATALOG_SNAPSHOT: snapshot remoto inconsistente", "url"},
      {"over 1 MiB", {url_cap}, with([&](auto& s) { s.Bytes = doc + std::string(kCatalogLimit, ' '); s.Digest.clear(); }),
       "gpt-6-kestrel", "E_CATALOG_SNAPSHOT: snapshot remoto inconsistente", "url"},
      {"damaged bytes", {url_cap}, with([](auto& s) { s.Bytes[s.Bytes.size() - 2] = ' '; }), "gpt-6-kestrel",
       "E_CATALOG_SNAPSHOT: snapshot remoto inconsistente", "url"},
      {"model not listed", {url_cap}, good, "gpt-6.3-kestrel", "E_CATALOG_DEFAULT", "url"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    config::Settings in = settings;
    in.Model = row.model;
    auto [out, report, err] = SelectCatalogMode(row.caps, in, row.snap);
    // The report is checked before the error branch because it must be filled in for failed
    // selections as well.
    EXPECT_EQ(report.Mode, row.mode);
    EXPECT_EQ(report.SourceURL, row.snap.SourceURL);
    EXPECT_EQ(report.SnapshotSHA256, base::Sha256Hex(row.snap.Bytes));
    EXPECT_EQ(report.Clients.size(), row.caps.size());
    if (!row.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), row.error);
      // On an error the settings come back as they went in, including the leftover snapshot.
      EXPECT_EQ(out.CatalogURL, in.CatalogURL);
      EXPECT_EQ(out.CatalogSnapshot, "stale");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // Automatic refresh goes with URL mode only; a stored snapshot doesn't update itself.
    EXPECT_EQ(report.AutomaticRefresh, row.mode == "url");
    EXPECT_EQ(out.Model, in.Model);
    if (row.mode == "url") {
      EXPECT_EQ(out.CatalogURL, url);
      EXPECT_EQ(out.CatalogSnapshot, "");
    } else {
      EXPECT_EQ(out.CatalogURL, "");
      EXPECT_EQ(out.CatalogSnapshot, doc);
    }
  }
  // A document that is not a catalog keeps the catalog's own error.
  RemoteCatalogSnapshot bad{1, url, "{\"models\":[]}", {}, ""};
  auto outcome = SelectCatalogMode({url_cap}, settings, bad);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error.Text(), catalog::Models(bad.Bytes).error().Text());
}

TEST(RequireCatalogURLCapability, AcrossChunkBorders) {
  testkit::TempDir dir;
  // Must equal the chunk size in catalog_mode.cpp, which is private to that file. If they differ,
  // the positions below no longer fall on a border and the tests lose their point.
  constexpr size_t kChunk = 131072;
  const std::string needle = "model_catalog_url";
  // Writes a file of filler bytes and, when a position is given, overwrites part of it with the
  // name. The size stays as asked.
  auto exe = [&](std::string name, size_t size, std::optional<size_t> at) {
    std::string bytes(size, 'x');
    if (at) bytes.replace(*at, needle.size(), needle);
    return dir.Write(name, bytes);
  };
  struct Case {
    std::string name;
    size_t size;
    std::optional<size_t> at;
    bool found;
  };
  // The first border case splits the name 8 and 9 bytes, the second 16 and 1, which needs the
  // whole carried tail. The name that ends the file lies in a last read of only 40 bytes, so it is
  // found only if a short read is searched before the end of file is reported.
  const std::vector<Case> cases = {
      {"at the start", 1000, 0, true},
      {"straddling the first border", 3 * kChunk, kChunk - 8, true},
      {"straddling the second border by one byte", 3 * kChunk, 2 * kChunk - 16, true},
      {"ending the file", kChunk + 40, kChunk + 40 - needle.size(), true},
      {"absent", 3 * kChunk + 5, std::nullopt, false},
      {"empty file", 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = requireCatalogURLCapability(exe("codex-" + std::to_string(c.size) + ".exe", c.size, c.at));
    if (c.found) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), std::string(kErrCatalogURLUnsupported));
    }
  }
  // A partial needle at the border is not a match.
  std::string partial(2 * kChunk, 'x');
  // Only the first 8 characters stand before the border, and filler follows where the other 9
  // would be.
  partial.replace(kChunk - 8, 8, needle.substr(0, 8));
  EXPECT_TRUE(requireCatalogURLCapability(dir.Write("partial.exe", partial)));

  // A file that can't be opened must give the system's error, not the verdict that the client
  // lacks URL support.
  base::Error missing = requireCatalogURLCapability(dir.File("missing.exe"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.Text().starts_with("E_CATALOG_URL_UNSUPPORTED")) << missing.Text();
}

}  // namespace
}  // namespace vq::probe
