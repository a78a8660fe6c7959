// HTTP client over the libcurl easy interface. Redirects are never followed,
// certificate checks are never relaxed, and on Windows the system certificate
// store (Schannel) is the only trust source.
#include "internal/base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "internal/base/strings.hpp"
#include "internal/base/syserror.hpp"

namespace vq::base {

namespace {

bool GlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct Transfer {
  const Context* ctx;
  HttpResponse* resp;
  size_t max_body;
  bool keep_partial = false;
  bool too_large = false;
  bool canceled = false;
  CURL* h = nullptr;
  long head_status = 0;  // the final response's status once its headers are complete
  std::chrono::milliseconds head_timeout{0};
  std::optional<std::chrono::steady_clock::time_point> sent_at{};  // request fully sent
  bool head_timed_out = false;
  long body_status = 0;
  bool head_only = false;  // the head's status is not body_status: the transfer stopped there
  const std::function<Error(std::string_view)>* sink = nullptr;
  const std::function<Error(const HttpResponse&)>* on_head = nullptr;
  const std::function<Error()>* on_tick = nullptr;
  Error stopped;  // what the sink, the head or the tick callback returned
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->sink) {
    t->stopped = (*t->sink)(std::string_view(p, len));
    return t->stopped ? 0 : len;
  }
  if (t->resp->body.size() + len > t->max_body) {
    if (t->keep_partial) t->resp->body.append(p, t->max_body - t->resp->body.size());
    t->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  t->resp->body.append(p, len);
  return len;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx or a proxy's CONNECT reply): only the
    // final one's headers count.
    t->resp->headers.clear();
    t->head_status = 0;
    return len;
  }
  if (line.empty()) {
    // The end of a header block. A proxy's CONNECT reply leaves the response
    // code at 0 and an interim 1xx is not the answer.
    long code = 0;
    if (t->h && curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 200) {
      t->head_status = code;
      if (t->body_status != 0 && code != t->body_status) {
        t->head_only = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
      }
      if (t->on_head) {
        t->resp->status = code;
        t->stopped = (*t->on_head)(*t->resp);
        if (t->stopped) return 0;
      }
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->resp->headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->ctx->Err()) {
    t->canceled = true;
    return 1;  // aborts the transfer
  }
  if (t->on_tick && !t->stopped) {
    t->stopped = (*t->on_tick)();
    if (t->stopped) return 1;
  }
  if (t->head_timeout.count() > 0 && t->head_status == 0) {
    auto now = std::chrono::steady_clock::now();
    if (!t->sent_at) {
      // The upload is done once curl has moved past sending (the body, if
      // any, went with the request).
      curl_off_t up = 0, pre = 0;
      curl_easy_getinfo(t->h, CURLINFO_PRETRANSFER_TIME_T, &pre);
      curl_easy_getinfo(t->h, CURLINFO_SIZE_UPLOAD_T, &up);
      if (pre > 0 && up >= ultotal) t->sent_at = now;
    } else if (now - *t->sent_at > t->head_timeout) {
      t->head_timed_out = true;
      return 1;
    }
  }
  return 0;
}

// The URL without query and fragment, for error texts (a query may carry a
// token).
std::string UrlForText(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// Statuses of a certificate that Schannel refused: SEC_E_WRONG_PRINCIPAL,
// SEC_E_UNTRUSTED_ROOT, SEC_E_CERT_UNKNOWN, SEC_E_CERT_EXPIRED,
// SEC_E_CERT_WRONG_USAGE, CRYPT_E_REVOKED and the CERT_E_ block
// (CERT_E_EXPIRED 0x800B0101 to CERT_E_INVALID_NAME 0x800B0114). A
// revocation server out of reach (CRYPT_E_REVOCATION_OFFLINE,
// CRYPT_E_NO_REVOCATION_CHECK) is no verdict on the certificate.
bool SchannelCertificateStatus(uint32_t status) {
  switch (status) {
    case 0x80090322u:
    case 0x80090325u:
    case 0x80090327u:
    case 0x80090328u:
    case 0x80090349u:
    case 0x80092010u:
      return true;
    default:
      return status >= 0x800B0101u && status <= 0x800B0114u;
  }
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (h) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
};

}  // namespace

std::vector<Error> HttpTransportError::Unwrap() const {
  if (cause_) return {cause_};
  return {};
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

const Error& ErrHttpBodyTooLarge() {
  static const Error e = NewError("http: response body exceeds the limit");
  return e;
}

std::optional<uint32_t> SchannelStatus(std::string_view detail) {
  if (!ContainsFold(detail, "schannel")) return std::nullopt;
  for (size_t at = detail.find("(0x"); at != std::string_view::npos; at = detail.find("(0x", at + 1)) {
    const std::string_view digits = detail.substr(at + 3, 9);
    if (digits.size() < 9 || digits[8] != ')') continue;
    uint32_t status = 0;
    bool hex = true;
    for (char c : digits.substr(0, 8)) {
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) {
        hex = false;
        break;
      }
      status = status << 4 | static_cast<uint32_t>(v);
    }
    if (hex) return status;
  }
  return std::nullopt;
}

HttpTransportError::Kind TransportKind(int curl_code, std::string_view detail) {
  using K = HttpTransportError::Kind;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return K::kResolve;
    case CURLE_OPERATION_TIMEDOUT:
      return ContainsFold(detail, "resolving timed out") ? K::kResolveTimeout : K::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return K::kCertificate;
    case CURLE_COULDNT_CONNECT:
      return K::kConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return K::kCut;
    case CURLE_SSL_CONNECT_ERROR:
      if (auto status = SchannelStatus(detail); status && SchannelCertificateStatus(*status)) return K::kCertificate;
      return K::kTls;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return K::kTls;
    default:
      return K::kOther;
  }
}

Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req) {
  const std::string where = req.method + " " + UrlForText(req.url);
  if (Error e = ctx.Err()) return Fail(WrapError(where + ": " + e.Text(), e));
  if (!GlobalInit()) return Fail(where + ": curl_global_init failed");
  Easy easy;
  if (!easy.h) return Fail(where + ": curl_easy_init failed");
  CURL* h = easy.h;

  HttpResponse resp;
  Transfer t{&ctx, &resp, req.max_body};
  t.h = h;
  t.keep_partial = req.keep_partial;
  t.head_timeout = req.head_timeout;
  t.body_status = req.body_status;
  if (req.body_sink) t.sink = &req.body_sink;
  if (req.on_head) t.on_head = &req.on_head;
  if (req.on_tick) t.on_tick = &req.on_tick;
  char errbuf[CURL_ERROR_SIZE] = {0};

  long long total_ms = req.total_timeout.count();
  bool deadline_bound = false;  // the context's deadline is the tighter limit
  if (auto rem = ctx.Remaining()) {
    long long r = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
    if (r <= 0) r = 1;
    if (total_ms <= 0 || r <= total_ms) {
      total_ms = r;
      deadline_bound = true;
    }
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef _WIN32
  // Schannel fails every handshake whose revocation servers cannot be reached
  // (a firewall, a TLS-inspecting proxy) unless told to skip only those
  // checks; a certificate known to be revoked still fails.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (total_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms));
  if (req.keepalive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(req.keepalive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(req.keepalive.count()));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
#ifndef _WIN32
  // The Windows build trusts the system store only; Schannel with CAINFO
  // also fails under Wine.
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
#endif

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  CURLcode rc = curl_easy_perform(h);
  if (t.stopped) return Fail(t.stopped);
  if (t.head_only) {
    resp.status = t.head_status;
    return resp;
  }
  if (t.too_large) {
    if (!t.keep_partial) return Fail(ErrHttpBodyTooLarge());
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    resp.body_error = ErrHttpBodyTooLarge();
    return resp;
  }
  if (rc != CURLE_OK && t.head_timed_out && !ctx.Err()) {
    return Fail(Error(std::make_shared<HttpTransportError>(
        HttpTransportError::Kind::kTimeout, static_cast<int>(CURLE_OPERATION_TIMEDOUT),
        where + ": no response head within " + std::to_string(req.head_timeout.count()) + " ms", Error())));
  }
  if (rc != CURLE_OK) {
    Error e = ctx.Err();
    // curl's clock may run out a moment before the context notices its deadline.
    if (!e && deadline_bound && rc == CURLE_OPERATION_TIMEDOUT) e = ErrDeadlineExceeded();
    if (e && (t.canceled || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK)) {
      return Fail(WrapError(where + ": " + e.Text(), e));
    }
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    Error cause;
    if (os_errno != 0) {
      cause = Error(std::make_shared<SystemError>("connect", os_errno, detail));
    }
    Error failure(std::make_shared<HttpTransportError>(TransportKind(static_cast<int>(rc), detail), static_cast<int>(rc),
                                                       where + ": " + detail, cause, t.head_status));
    if (t.keep_partial && t.head_status != 0) {
      resp.status = t.head_status;
      resp.body_error = failure;
      return resp;
    }
    return Fail(failure);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace vq::base
