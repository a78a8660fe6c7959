// The gateway's HTTPS client and the one request sent to it: a small Responses
// request proving, before anything on the machine changes, that the customer
// key is accepted, that the route through the proxy works and that the
// gateway answers with the configured model.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/probe/gateway_result.hpp"

namespace vq::probe {

// ---------- codes of the gateway failures ----------

inline constexpr std::string_view kErrModelNotAllowed = "E_MODEL_NOT_ALLOWED";
inline constexpr std::string_view kErrKeyFormat = "E_KEY_FORMAT";
inline constexpr std::string_view kErrEndpoint = "E_ENDPOINT";
inline constexpr std::string_view kErrRequest = "E_REQUEST";
inline constexpr std::string_view kErrRandom = "E_RANDOM";
inline constexpr std::string_view kErrNetworkOrTLS = "E_NETWORK_OR_TLS";
inline constexpr std::string_view kErrNotJSON = "E_NOT_JSON";
inline constexpr std::string_view kErrIncompleteOrOversize = "E_INCOMPLETE_OR_OVERSIZE";
inline constexpr std::string_view kErrCancelled = "E_CANCELLED";
inline constexpr std::string_view kErrRetryLater = "E_RETRY_LATER";
inline constexpr std::string_view kErrUpstreamUnavailable = "E_UPSTREAM_UNAVAILABLE";
inline constexpr std::string_view kErrHTTP = "E_HTTP";
inline constexpr std::string_view kErrResponseNotCompleted = "E_RESPONSE_NOT_COMPLETED";
inline constexpr std::string_view kErrUnexpectedResponseModel = "E_UNEXPECTED_RESPONSE_MODEL";
inline constexpr std::string_view kErrEmptyResponse = "E_EMPTY_RESPONSE";

// The one endpoint posted to, and the reply limit used with it.
inline constexpr std::string_view kResponsesPath = "/responses";
inline constexpr int64_t kResponseLimit = 2 * 1024 * 1024;

// ---------- the failure value ----------

// Every failure of a gateway request. Found along a chain with base::As. An
// HTTPError with Status 401 means that the gateway refused the key.
// JSON keys: detail (omitted when empty), code, http_status (omitted when 0),
// cause (omitted when empty); Original has no JSON form.
class HTTPError final : public base::ErrorNode {
 public:
  base::Error Original;  // the underlying error; may be empty
  std::string Detail;    // reply-level detail
  std::string Code;      // the E_ code
  int64_t Status = 0;    // status of the reply that failed; 0 when none came
  std::string Cause;     // cause of a local or transport failure, already scrubbed

  // "CODE: HTTP STATUS: scrubbed detail", "CODE: HTTP STATUS", "CODE: cause"
  // or "CODE", the first that fits.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

void WriteJson(base::JsonWriter& w, const HTTPError& e);

// ---------- the client ----------

// The pause between tries: waits `delay` or until the context ends (then its error).
using SleepFunc = std::function<base::Error(const base::Context&, std::chrono::nanoseconds)>;
// The default pause.
base::Error retrySleep(const base::Context& ctx, std::chrono::nanoseconds delay);

// The body of the probe; JSON members in name order.
struct ResponsesRequest {
  std::string Input;
  int64_t MaxOutputTokens = 0;
  std::string Model;
  bool Stream = false;
};

// What post gives back: the reply bytes on success; the status of the last
// reply received and the tries made on every outcome.
struct PostOutcome {
  std::string body;
  int64_t status = 0;
  int64_t attempts = 0;
  base::Error error;  // an HTTPError when set
};

// The probe's result, returned beside its error (an HTTPError when set).
struct GatewayOutcome {
  GatewayResult result;
  base::Error error;
};

class HTTPClient {
 public:
  // One Responses request for `model` with the customer key; the result is
  // filled as far as the probe got, also beside an error.
  GatewayOutcome Gateway(const base::Context& ctx, std::string_view key, std::string_view model) const;

  // The retrying POST of a JSON body to base URL + path (only "/responses"),
  // reading at most `limit` bytes of a 200 reply.
  PostOutcome post(const base::Context& ctx, std::string_view path, std::string_view key, int64_t limit,
                   const ResponsesRequest& body) const;

  const std::string& BaseURL() const { return base_url_; }

  // The pause between tries; tests put their own in its place.
  SleepFunc sleep = retrySleep;

 private:
  friend HTTPClient NewHTTPClient(std::string base_url, std::string test_ca_file);
  HTTPClient(std::string base_url, std::string test_ca_file)
      : base_url_(std::move(base_url)), test_ca_file_(std::move(test_ca_file)) {}

  std::string base_url_;
  std::string test_ca_file_;
};

// The client of the gateway at `base_url` (the built-in setting, ending in
// "/v1"): proxies from the environment, 12 s to connect (TLS handshake
// included), 30 s TCP keep-alive, TLS 1.2 or newer, 150 s to the response
// head, 180 s a request, and redirects never followed (a 3xx is the reply).
// Only this base URL and the system's trust decide where the key goes; in
// the test build the CA file of the built-in test setting is trusted too.
HTTPClient NewHTTPClient(std::string base_url);
// Test builds only: also trusts `test_ca_file` (PEM; the host build's
// OpenSSL). Product builds ignore it.
HTTPClient NewHTTPClient(std::string base_url, std::string test_ca_file);

// ---------- the rules the probe is built from ----------

// The pause before the try after `index` (zero-based) given a Retry-After
// text: up to 8 s of whole seconds, an HTTP date still ahead, else
// 500 ms x 2^index; plus 0-255 ms of jitter. nullopt: do not retry.
std::optional<std::chrono::nanoseconds> retryDelay(std::string_view retry_after, int index);
std::optional<std::chrono::nanoseconds> retryDelay(std::string_view retry_after, int index, base::SystemTime now);
using base::ParseHTTPDate;

// 12 to 4096 bytes, no CR, LF or NUL, no surrounding white space.
bool validSecret(std::string_view key);

// The Portuguese cause of a request that got no reply.
std::string networkCause(const base::Error& err);

// What a server wrote, as it may be shown and stored: scrubbed, then at most
// 512 characters.
std::string ServerText(std::string_view text);

// A one-line summary of an error reply's body (the bytes received and what
// cut them short, if anything).
std::string readUpstreamError(std::string_view body, const base::Error& read_error = {});

}  // namespace vq::probe
