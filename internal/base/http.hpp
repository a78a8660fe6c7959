// One HTTP client over libcurl (Schannel on Windows, OpenSSL on Linux):
// proxies from the environment, TLS 1.2 or newer, timeouts, no redirects,
// a cap on the response body.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace vq::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
  size_t max_body = 8u << 20;  // larger bodies fail with ErrHttpBodyTooLarge
  // Extra trust anchor (PEM file) for the OpenSSL build's tests; the Windows
  // build always uses the system certificate store and ignores it.
  std::string ca_file;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names as received
  std::string body;
  // Case-insensitive lookup of the first header with that name; "" when absent.
  std::string Header(std::string_view name) const;
};

// "http: response body exceeds the limit"
const Error& ErrHttpBodyTooLarge();

// Sends one request and returns the response whatever its status (a 3xx is
// returned as it is, never followed). Transport failures, timeouts and the
// context's end are errors; the context's end wraps its error.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req);

}  // namespace vq::base
