// The remote catalog fetch: one https GET a try, three tries within 45 s, and
// which failures are worth another try.
#include "internal/base/crypto.hpp"
#include "internal/base/http.hpp"
#include "internal/base/strings.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/catalog.hpp"
#include "internal/probe/gateway_detail.hpp"

namespace vq::probe {

namespace {

using namespace std::chrono_literals;

constexpr int kCatalogTries = 3;
constexpr auto kFetchBudget = 45s;
// Three full tries would use the whole 45 s, and the pauses come out of the same budget. After two
// time-outs and both pauses, the third try has about 14.1 s left.
constexpr auto kTryBudget = 15s;
// Multiplied by the number of the try just made: 300 ms after the first, 600 ms after the second.
constexpr auto kPauseUnit = 300ms;
constexpr const char kOperation[] = "catalog.fetch";

// https, a host name, no user information and no fragment.
bool ValidCatalogURL(std::string_view url) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || !base::EqualFoldAscii(url.substr(0, colon), "https")) return false;
  std::string_view rest = url.substr(colon + 3);
  if (rest.find('#') != std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // A bracketed IPv6 address has colons of its own, so it is split at the bracket: "[::1]:8443"
  // gives the host "::1".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    host = host.substr(1, close - 1);
  } else if (size_t port = host.rfind(':'); port != std::string_view::npos) {
    // "host:8443" leaves "host", and ":8443" leaves an empty host that is refused below.
    std::string_view digits = host.substr(port + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = host.substr(0, port);
  }
  return !host.empty();
}

}  // namespace

std::string CatalogStatusError::Message() const {
  return "E_CATALOG_HTTP: catálogo respondeu HTTP " + std::to_string(status_);
}

base::Error catalogStatusError(int64_t status) { return base::Error(std::make_shared<CatalogStatusError>(status)); }

// Looks for causes inside wrapped errors. A status is decided by its number alone; otherwise only
// cut connections, time-outs and passed deadlines earn another try. Bad URLs, oversized bodies and
// refused connections end the fetch.
bool retryCatalogError(const base::Error& err) {
  using Kind = base::HttpTransportError::Kind;
  if (const auto* s = base::As<CatalogStatusError>(err)) {
    switch (s->status()) {
      case 408: case 429: case 500: case 502: case 503: case 504:
        return true;
      default:
        return false;
    }
  }
  // Comes before the transport kinds, so a cancelled request is not retried even if it also looks
  // like a cut connection.
  if (base::Is(err, base::ErrCanceled())) return false;
  const auto* te = base::As<base::HttpTransportError>(err);
  if (te && te->kind() == Kind::kCertificate) return false;
  if (te && te->kind() == Kind::kCut) return true;  // a cut, reset or empty reply
  if (te && (te->kind() == Kind::kTimeout || te->kind() == Kind::kResolveTimeout)) return true;
  return base::Is(err, base::ErrDeadlineExceeded());
}

// Makes one try. SourceURL is set on every return, while Models, Digest and Bytes are filled only
// on success.
CatalogFetch fetchCatalogSnapshot(const base::Context& ctx, std::string_view url, const CatalogClient& client) {
  CatalogFetch out;
  out.snapshot.SourceURL = std::string(url);
  if (!ValidCatalogURL(url)) {
    out.error = base::NewError(std::string(kErrCatalogURL));
    return out;
  }
  // Derived from the caller's context, so the try ends at its own 15 s or at the end of the whole
  // budget, whichever comes first.
  auto [try_ctx, cancel] = base::WithTimeout(ctx, kTryBudget);
  base::HttpRequest req;
  req.method = "GET";
  req.url = std::string(url);
  req.total_timeout = client.total_timeout;
  // The extra byte lets the size check below tell a body of exactly the limit, which passes, from
  // a longer one.
  req.max_body = static_cast<size_t>(kCatalogLimit) + 1;
  // A body that breaks off still comes back as a reply, so status and size are judged before the
  // read error.
  req.keep_partial = true;
  req.ca_file = TestTrust(client.test_ca_file);
  auto reply = base::HttpDo(try_ctx, req);
  cancel();
  if (!reply) {
    const base::Error& err = reply.error();
    // Picks the error code only. The wrapped cause stays reachable, which retryCatalogError needs.
    bool sent = base::As<base::HttpTransportError>(err) || base::Is(err, base::ErrCanceled()) ||
                base::Is(err, base::ErrDeadlineExceeded());
    out.error = fault::Wrap(sent ? kErrCatalogFetch : kErrCatalogRequest, kOperation, err);
    return out;
  }
  if (reply->status != 200) {
    out.error = catalogStatusError(reply->status);
    return out;
  }
  // Checked before body_error, so a body over the limit is a final size error and not a read error
  // that might be retried.
  if (static_cast<int64_t>(reply->body.size()) > kCatalogLimit) {
    out.error = base::NewError(std::string(kErrCatalogSize));
    return out;
  }
  if (reply->body_error) {
    out.error = fault::Wrap(kErrCatalogRead, kOperation, reply->body_error);
    return out;
  }
  auto models = catalog::Models(reply->body);
  if (!models) {
    out.error = models.error();
    return out;
  }
  out.snapshot.Models = std::move(*models);
  // The digest is taken before the move below, which gives the body away.
  out.snapshot.Digest = base::Sha256Hex(reply->body);
  out.snapshot.Bytes = std::move(reply->body);
  return out;
}

CatalogFetch fetchWithRetry(const base::Context& ctx, std::string_view url, const CatalogClient& client,
                            std::chrono::milliseconds unit) {
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, kFetchBudget);
  CatalogFetch last;
  for (int attempt = 1; attempt <= kCatalogTries; ++attempt) {
    // A context that has already ended sends nothing and gives a blank snapshot with Attempts 0.
    if (base::Error ended = fetch_ctx.Err()) {
      cancel();
      return CatalogFetch{RemoteCatalogSnapshot{}, ended};
    }
    last = fetchCatalogSnapshot(fetch_ctx, url, client);
    last.snapshot.Attempts = attempt;
    // No pause follows a success, a final error or the last try. If the budget has run out, the
    // try's own error is kept.
    if (!last.error || !retryCatalogError(last.error) || attempt == kCatalogTries || fetch_ctx.Err()) break;
    if (base::Error ended = client.sleep(fetch_ctx, unit * attempt)) {
      // Joining keeps both causes: callers can still find the HTTP status as well as the
      // cancellation.
      last.error = base::Join({last.error, ended});
      break;
    }
  }
  cancel();
  return last;
}

CatalogFetch FetchCatalogSnapshot(const base::Context& ctx, std::string_view url) {
  CatalogClient client;
  client.test_ca_file = BuiltInTestTrust();
  return fetchWithRetry(ctx, url, client, kPauseUnit);
}

}  // namespace vq::probe
