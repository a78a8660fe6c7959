#include <chrono>
#include <string>

#include <curl/curl.h>

#include "cmd/ferretkit/ferretkit.hpp"
#include "internal/base/context.hpp"
#include "internal/base/http.hpp"

namespace vq::ferretkit {

Fetch HttpFetch() {
  return [](const std::string& url) -> base::Result<Page> {
    base::HttpRequest req;
    req.method = "GET";
    req.url = url;
    // One limit for the whole exchange, body included.
    req.connect_timeout = std::chrono::milliseconds(14000);
    req.total_timeout = std::chrono::milliseconds(14000);
    req.max_body = kMaxBody;
    auto resp = base::HttpDo(base::Context::Background(), req);
    if (!resp) {
      // A body over the cap, or cut short after the headers, is an unreadable
      // body; everything else means no response.
      const auto* transport = base::As<base::HttpTransportError>(resp.error());
      if (base::Is(resp.error(), base::ErrHttpBodyTooLarge()) ||
          (transport && transport->curl_code() == CURLE_PARTIAL_FILE)) {
        return base::Fail(base::Join({ErrBodyUnreadable(), resp.error()}));
      }
      return base::Fail(resp.error());
    }
    return Page{resp->status, std::move(resp->body)};
  };
}

}  // namespace vq::ferretkit
