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
    // Any other status is the answer as soon as the head is in: its body is
    // never read, however large or slow.
    req.body_status = 200;
    auto resp = base::HttpDo(base::Context::Background(), req);
    if (!resp) {
      if (base::Is(resp.error(), base::ErrHttpBodyTooLarge())) {
        return base::Fail(base::Join({ErrBodyUnreadable(), resp.error()}));
      }
      // A failure after the head of a 200 had arrived: the body could not be
      // read whole. Anything earlier means no response.
      const auto* transport = base::As<base::HttpTransportError>(resp.error());
      if (transport && transport->status() != 0) {
        return base::Fail(base::Join({ErrBodyUnreadable(), resp.error()}));
      }
      return base::Fail(resp.error());
    }
    return Page{resp->status, std::move(resp->body)};
  };
}

}  // namespace vq::reader
