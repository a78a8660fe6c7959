#include <chrono>
#include <string>

#include "cmd/ferretkit/ferretkit.hpp"
#include "internal/base/context.hpp"
#include "internal/base/http.hpp"

namespace vq::reader {

Fetch HttpFetch(std::chrono::milliseconds limit) {
  return [limit](const std::string& url) -> base::Result<Page> {
    base::HttpRequest req;
    req.method = "GET";
    req.url = url;
    // One limit for the whole exchange, body included.
    req.connect_timeout = limit;
    req.total_timeout = limit;
    req.max_body = kMaxBody;
    auto resp = base::HttpDo(base::Context::Background(), req);
    if (!resp) {
      if (base::Is(resp.error(), base::ErrHttpBodyTooLarge())) {
        return base::Fail(base::Join({ErrBodyUnreadable(), resp.error()}));
      }
      // A failure after the answer's head had arrived: its status still
      // decides first; for a 200 the body could not be read whole. Anything
      // earlier means no response.
      const auto* transport = base::As<base::HttpTransportError>(resp.error());
      if (transport && transport->status() != 0) {
        if (transport->status() != 200) return Page{transport->status(), ""};
        return base::Fail(base::Join({ErrBodyUnreadable(), resp.error()}));
      }
      return base::Fail(resp.error());
    }
    return Page{resp->status, std::move(resp->body)};
  };
}

}  // namespace vq::reader
