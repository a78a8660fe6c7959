// One HTTP client over libcurl (Schannel on Windows, OpenSSL on Linux):
// proxies from the environment, TLS 1.2 or newer, timeouts, no redirects,
// a cap on the response body.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/timeutil.hpp"

namespace vq::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // The connect phase (TCP and TLS handshake together).
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
  // From the request having been sent to the final response's head; 0: none.
  std::chrono::milliseconds head_timeout{0};
  // TCP keep-alive probes after this much idle time, then at this interval; 0: off.
  std::chrono::seconds keepalive{0};
  size_t max_body = 8u << 20;  // larger bodies fail with ErrHttpBodyTooLarge
  // When set, a response whose head arrived is returned even if its body was
  // cut short: by max_body (the body then holds the first max_body bytes) or
  // by a transport failure. HttpResponse::body_error says which.
  bool keep_partial = false;
  // When not 0: a final response with another status is returned as soon as
  // its head has arrived, its body neither read nor waited for.
  long body_status = 0;
  // Extra trust anchor (PEM file) for the OpenSSL build's tests; the Windows
  // build always uses the system certificate store and ignores it.
  std::string ca_file;
  // Streaming: when set, the final response's body goes here block by block
  // instead of into HttpResponse::body, and max_body does not apply. An error
  // it returns stops the transfer and is what HttpDo returns.
  std::function<Error(std::string_view block)> body_sink;
  // When set, sees the final response's status and headers as soon as they
  // have arrived, before any body block; an error it returns stops the
  // transfer and is what HttpDo returns.
  std::function<Error(const HttpResponse& head)> on_head;
  // When set, called on the calling thread while the transfer runs: often
  // while data moves, about once a second while none does. An error it
  // returns stops the transfer and is what HttpDo returns.
  std::function<Error()> on_tick;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names as received
  std::string body;
  // With keep_partial only: ErrHttpBodyTooLarge or the HttpTransportError that
  // ended the body early; empty when the body is whole.
  Error body_error;
  // Case-insensitive lookup of the first header with that name; "" when absent.
  std::string Header(std::string_view name) const;
};

// A request that got no reply: what the transport reported, sorted into the
// kinds callers tell apart. When the system reported an error number it is a
// SystemError cause (SystemErrorCode finds it). When the final response's
// status line and headers had arrived before the failure (the body was being
// read), status() is that response's status; otherwise it is 0.
class HttpTransportError : public ErrorNode {
 public:
  enum class Kind {
    kOther,
    kResolve,         // the name (or the proxy's name) could not be resolved
    kResolveTimeout,  // name resolution timed out
    kTimeout,         // connect or transfer time-out
    kCertificate,     // untrusted, invalid or mismatched server certificate
    kConnect,         // the connection could not be made (refused, unreachable)
    kCut,             // the connection broke, or the reply was empty or cut short
    kTls,             // any other TLS failure
  };
  HttpTransportError(Kind kind, int curl_code, std::string text, Error cause, long status = 0)
      : kind_(kind), curl_code_(curl_code), status_(status), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override;
  Kind kind() const { return kind_; }
  int curl_code() const { return curl_code_; }
  long status() const { return status_; }

 private:
  Kind kind_;
  int curl_code_;
  long status_;
  std::string text_;
  Error cause_;
};

// The kind of a failed transfer from curl's code and error text. Schannel
// reports an expired, untrusted or wrong-name certificate met during the
// handshake as a plain TLS failure (35) whose text carries the status
// ("schannel: ... SEC_E_CERT_EXPIRED (0x80090328) - ..."); such a status
// makes it a certificate failure.
HttpTransportError::Kind TransportKind(int curl_code, std::string_view detail);
// The Schannel status in a curl error text: the first "(0x" and eight hex
// digits ")" of a text from Schannel; nullopt otherwise.
std::optional<uint32_t> SchannelStatus(std::string_view detail);

// "http: response body exceeds the limit"
const Error& ErrHttpBodyTooLarge();

// Sends one request and returns the response whatever its status (a 3xx is
// returned as it is, never followed). Transport failures, timeouts and the
// context's end are errors; the context's end wraps its error. Each call has
// a connection of its own, so no idle connection outlives it.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req);

// One of the three HTTP/1.1 date forms (IMF-fixdate, RFC 850, asctime), in UTC.
std::optional<SystemTime> ParseHTTPDate(std::string_view text);

}  // namespace vq::base
