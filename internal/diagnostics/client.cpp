/*
 * Posts one report document to the support endpoint and decides from the reply whether it was
 * delivered. The body is checked before any request; each pass of the retry loop then makes one
 * request. Delivery counts only when a receipt echoes the report id, the sequence and the SHA-256
 * of the posted bytes. Transport errors and 5xx replies may be tried again, and any other outcome
 * ends the loop.
 */
#include "buildsettings.hpp"
#include "internal/base/crypto.hpp"
#include "internal/diagnostics/diagnostics.hpp"

namespace vq::diagnostics {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};  // TCP and TLS handshake
constexpr std::chrono::milliseconds kRequestTimeout{3000};
constexpr std::chrono::milliseconds kRetryStep{150};

fault::Detail describe(std::string_view operation, std::string text) {
  return fault::Describe(operation, base::NewError(std::move(text)));
}

}  // namespace

std::string DefaultEndpoint() { return std::string(build::kReportEndpoint) + "/v1/reports"; }

Client NewClient(std::string endpoint) {
  Client c;
  c.HTTP = [](const base::Context& ctx, const base::HttpRequest& req) { return base::HttpDo(ctx, req); };
  c.endpoint = std::move(endpoint);
#ifdef VQ_TEST_REPORT_CA_FILE
  c.ca_file = VQ_TEST_REPORT_CA_FILE;  // the test build's extra anchor; the product build has none
#endif
  c.sleep = [](const base::Context& ctx, std::chrono::milliseconds d) { (void)ctx.WaitFor(d); };
  return c;
}

Delivery Client::Send(const base::Context& ctx, std::string_view body, int attempts) const {
  Delivery out;
  out.status = "pending";
  std::optional<Document> doc;
  // The size is tested first, so an oversized body is never parsed. Either failure returns with
  // zero attempts, no cause and an empty report_id.
  if (body.size() > kDocumentLimit || !(doc = DocumentFromJson(body))) {
    out.code = kCodeFormat;
    return out;
  }
  out.report_id = doc->report_id;
  // Hash the bytes as given, not a re-serialised document, since the receipt must vouch for
  // exactly what was posted.
  const std::string digest = base::Sha256Hex(body);
  for (int n = 1; n <= attempts; ++n) {
    // Checked before the attempt is counted. A context that ends during a pause replaces the
    // earlier failure's code with the timeout.
    if (base::Error err = ctx.Err()) {
      out.code = kCodeTimeout;
      out.cause = fault::Describe("diagnostics.deadline", err);
      break;
    }
    ++out.attempts;
    if (!HTTP || endpoint.empty()) {
      out.code = kCodeRequest;
      out.cause = describe("diagnostics.request", "diagnostic request: no endpoint");
      break;
    }
    base::HttpRequest req;
    req.method = "POST";
    req.url = endpoint;
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json"},
                   {"User-Agent", "veltrasquimore-diagnostics/1"}};
    req.body = std::string(body);
    req.connect_timeout = kConnectTimeout;
    req.head_timeout = kRequestTimeout;
    req.total_timeout = kRequestTimeout;
    req.max_body = kReceiptLimit;
    req.keep_partial = true;  // an oversized receipt is still a reply with its status
    req.ca_file = ca_file;
    auto resp = HTTP(ctx, req);
    bool may_retry = false;
    if (!resp) {
      out.code = kCodeNetwork;
      out.cause = fault::Describe("diagnostics.https-post", resp.error());
      may_retry = true;
    } else {
      out.http_status = resp->status;
      // A 200 whose body was cut short or failed to read falls through to the receipt error,
      // without a retry.
      const bool whole = !resp->body_error;
      if (resp->status == 200 && whole) {
        auto receipt = ReceiptFromJson(resp->body);
        if (receipt && receipt->accepted && receipt->report_id == doc->report_id && receipt->seq == doc->seq &&
            receipt->sha256 == digest) {
          out.status = "received";
          // An earlier attempt may have left a code and cause here.
          out.code.clear();
          out.cause.reset();
          return out;
        }
      }
      if (resp->status == 200) {
        out.code = kCodeReceipt;
        out.cause = describe("diagnostics.receipt", "HTTP 200 without matching report_id, sequence and SHA256 receipt");
      } else {
        out.code = kCodeHTTP;
        // An oversized error page still has a usable status, so it is reported by its HTTP number
        // rather than as a read failure.
        const bool unreadable = resp->body_error && !base::Is(resp->body_error, base::ErrHttpBodyTooLarge());
        out.cause = unreadable ? fault::Describe("diagnostics.receipt",
                                                 base::WrapError("diagnostic receipt read: " + resp->body_error.Text(),
                                                                 resp->body_error))
                               : describe("diagnostics.receipt", "HTTPS diagnostic endpoint returned HTTP " +
                                                                     std::to_string(resp->status));
        may_retry = resp->status >= 500;
      }
    }
    if (!may_retry || n == attempts) break;
    // The pause grows with the attempt: 150 ms after the first, 300 ms after the second.
    if (sleep) sleep(ctx, kRetryStep * n);
  }
  return out;
}

}  // namespace vq::diagnostics
