// The gateway client: the retrying POST of the probe and the acceptance rules
// of its reply.
#include "buildsettings.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/http.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/config.hpp"
#include "internal/fault/fault.hpp"
#include "internal/probe/gateway.hpp"
#include "internal/probe/gateway_detail.hpp"

namespace vq::probe {

namespace {

using namespace std::chrono_literals;

// The first try counts, so at most two pauses happen, with bases of 500 ms and 1 s when
// Retry-After gives nothing usable.
constexpr int kTries = 3;
constexpr size_t kIdempotencyBytes = 20;
constexpr auto kConnectTimeout = 12s;
constexpr auto kHeadTimeout = 150s;
constexpr auto kTotalTimeout = 180s;
constexpr auto kKeepAlive = 30s;

constexpr const char kProbeInput[] = "Responda somente OK. Não use ferramentas.";
constexpr int64_t kProbeMaxOutputTokens = 256;
constexpr const char kDetailNotJSON[] = "expected application/json response";

std::string Encode(const ResponsesRequest& b) {
  base::JsonWriter w;
  w.BeginObject().Member("input", b.Input).Key("max_output_tokens").Int(b.MaxOutputTokens);
  w.Member("model", b.Model).Member("stream", b.Stream).EndObject();
  return w.Take();
}

// The statuses worth another try. A 500 is not among them, so post ends on it at once with
// kErrHTTP.
bool Retryable(int64_t status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// Parameters are cut off before the comparison, so "Application/JSON; charset=utf-8" passes and
// "application/problem+json" does not. Without a semicolon find gives npos and substr keeps the
// whole text.
bool JSONMediaType(std::string_view content_type) {
  std::string_view media = base::TrimSpace(content_type.substr(0, content_type.find(';')));
  return base::EqualFoldAscii(media, "application/json");
}

// The members of a 200 reply that the acceptance rules read. Members of
// another type than these make the reply undecodable; null reads as absent.
struct Reply {
  std::string status;
  std::string model;
  bool error_set = false;  // "error" present and not the literal null
  bool has_text = false;
};

// False means a wrong type only. An absent or null member leaves *out untouched, so callers pass
// in empty strings.
bool TextMember(const base::JsonValue& obj, std::string_view name, std::string* out) {
  const auto* v = obj.Find(name);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  *out = v->string;
  return true;
}

// Walks an optional list of optional objects.
template <class F>
bool EachObject(const base::JsonValue& obj, std::string_view name, F&& f) {
  const auto* list = obj.Find(name);
  if (!list || list->IsNull()) return true;
  if (!list->IsArray()) return false;
  for (const auto& item : list->items) {
    if (item.IsNull()) continue;
    // A false from f ends the walk and makes the whole reply undecodable. So f answers whether the
    // item is well formed, not whether it held what was sought.
    if (!item.IsObject() || !f(item)) return false;
  }
  return true;
}

base::Result<Reply> DecodeReply(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) return base::Fail(doc.error());
  Reply r;
  // A bare null gives an empty Reply, which Gateway then refuses because its status is not
  // "completed".
  if (doc->IsNull()) return r;
  const base::Error bad = base::NewError("json: reply member of an unexpected type");
  if (!doc->IsObject()) return base::Fail(bad);
  if (!TextMember(*doc, "status", &r.status) || !TextMember(*doc, "model", &r.model)) return base::Fail(bad);
  // Compared as raw JSON, so an "error" of false, "" or {} also counts as set.
  if (const auto* e = doc->Find("error")) r.error_set = e->raw != "null";
  // The walk goes on after text is found, so a later member of a wrong type still rejects the
  // reply.
  bool ok = EachObject(*doc, "output", [&](const base::JsonValue& item) {
    std::string type;
    if (!TextMember(item, "type", &type)) return false;
    return EachObject(item, "content", [&](const base::JsonValue& part) {
      std::string part_type, text;
      if (!TextMember(part, "type", &part_type) || !TextMember(part, "text", &text)) return false;
      if (type == "message" && part_type == "output_text" && !IsBlank(text)) r.has_text = true;
      return true;
    });
  });
  if (!ok) return base::Fail(bad);
  return r;
}

}  // namespace

// Both forms of NewHTTPClient pass through here, so a product build drops the path whichever one
// is called.
std::string TestTrust(std::string requested) {
  if (!build::kTestBuild) requested.clear();
  return requested;
}

std::string BuiltInTestTrust() {
#ifdef VQ_TEST_CA_FILE
  return VQ_TEST_CA_FILE;
#else
  return "";
#endif
}

HTTPClient NewHTTPClient(std::string base_url) { return NewHTTPClient(std::move(base_url), BuiltInTestTrust()); }

HTTPClient NewHTTPClient(std::string base_url, std::string test_ca_file) {
  return HTTPClient(std::move(base_url), TestTrust(std::move(test_ca_file)));
}

// A try either returns or pauses and goes round again. out.status keeps the last reply received,
// while the error carries its own: a 503 followed by a broken connection gives out.status 503,
// attempts 2 and an error with Status 0.
PostOutcome HTTPClient::post(const base::Context& ctx, std::string_view path, std::string_view key, int64_t limit,
                             const ResponsesRequest& body) const {
  PostOutcome out;
  // First of all, so that no text made below can show the key.
  fault::RegisterSecret(key);
  // The key becomes a header value below, so one holding CR, LF or NUL must stop here. Failures
  // before the loop leave attempts at 0.
  if (!validSecret(key)) {
    out.error = MakeHTTPError(kErrKeyFormat);
    return out;
  }
  if (path != kResponsesPath) {
    out.error = MakeHTTPError(kErrEndpoint);
    return out;
  }
  const std::string payload = Encode(body);
  auto random = base::RandomBytes(kIdempotencyBytes);
  if (!random) {
    out.error = MakeHTTPError(kErrRandom, 0, {}, ScrubbedText(random.error()), random.error());
    return out;
  }
  // Made once, outside the loop: each try carries the same key and payload, so a server that
  // honours the header can recognise a repeat.
  const std::string idempotency_key = "setup-" + base::HexLower(*random);

  for (int attempt = 1; attempt <= kTries; ++attempt) {
    out.attempts = attempt;
    base::HttpRequest req;
    req.method = "POST";
    req.url = base_url_ + std::string(path);
    req.headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"User-Agent", std::string("veltrasquimore-installer/") + build::kVersion},
        {"Idempotency-Key", idempotency_key},
        {"Authorization", std::string("Bearer ") + build::kGatewayPlaceholderToken},
        {"X-Proxy-Key", std::string(key)},
    };
    req.body = payload;
    req.connect_timeout = kConnectTimeout;
    req.total_timeout = kTotalTimeout;
    req.head_timeout = kHeadTimeout;
    req.keepalive = kKeepAlive;
    // One byte more than the limit is let in, so that too long can be told from just full. With 2
    // MiB, 2097152 bytes pass the size check below and 2097153 fail it.
    req.max_body = static_cast<size_t>(limit) + 1;
    // What did arrive is needed below even when the body broke off: its size goes into the
    // oversize detail, its text into the summary.
    req.keep_partial = true;
    req.ca_file = test_ca_file_;

    auto reply = base::HttpDo(ctx, req);
    // A failure without a reply is never retried; only a reply with a retryable status leads to
    // another try.
    if (!reply) {
      const base::Error& err = reply.error();
      // These kinds get the fixed wording of networkCause, the others their own scrubbed text. A
      // context cancelled during the request thus ends as kErrNetworkOrTLS, and one cancelled
      // during the pause as kErrCancelled.
      bool no_reply = base::As<base::HttpTransportError>(err) || base::Is(err, base::ErrCanceled()) ||
                      base::Is(err, base::ErrDeadlineExceeded());
      out.error = no_reply ? MakeHTTPError(kErrNetworkOrTLS, 0, {}, networkCause(err), err)
                           : MakeHTTPError(kErrRequest, 0, {}, ScrubbedText(err), err);
      return out;
    }
    out.status = reply->status;

    if (reply->status == 200) {
      // Checked before the size, so a 200 with an HTML page is reported as not JSON however long
      // it is.
      if (!JSONMediaType(reply->Header("Content-Type"))) {
        out.error = MakeHTTPError(kErrNotJSON, 200, kDetailNotJSON);
        return out;
      }
      if (reply->body_error || static_cast<int64_t>(reply->body.size()) > limit) {
        out.error = MakeHTTPError(kErrIncompleteOrOversize, 200,
                                  "read response: received=" + std::to_string(reply->body.size()) +
                                      " limit=" + std::to_string(limit),
                                  {}, reply->body_error);
        return out;
      }
      out.body = std::move(reply->body);
      return out;
    }

    std::string summary = readUpstreamError(reply->body, reply->body_error);
    // Success here means exactly 200: a 201 also ends as kErrHTTP, with its status kept.
    if (!Retryable(reply->status)) {
      out.error = MakeHTTPError(kErrHTTP, reply->status, std::move(summary));
      return out;
    }
    // Must come before retryDelay: after the last try the Retry-After header no longer matters and
    // no pause is made.
    if (attempt == kTries) {
      out.error = MakeHTTPError(kErrUpstreamUnavailable, reply->status, std::move(summary));
      return out;
    }
    // Attempts count from one and the index from zero, so the first pause uses index 0.
    auto delay = retryDelay(reply->Header("Retry-After"), attempt - 1);
    // A server asking for 9 seconds or more ends the probe now instead of being asked again too
    // early.
    if (!delay) {
      out.error = MakeHTTPError(kErrRetryLater, reply->status, std::move(summary));
      return out;
    }
    if (base::Error stopped = sleep(ctx, *delay)) {
      out.error = MakeHTTPError(kErrCancelled, 0, {}, ScrubbedText(stopped), stopped);
      return out;
    }
  }
  return out;  // not reached: the last try always returns
}

GatewayOutcome HTTPClient::Gateway(const base::Context& ctx, std::string_view key, std::string_view model) const {
  GatewayOutcome out;
  out.result.Model = std::string(model);
  if (!config::IsAllowedModel(model)) {
    out.error = MakeHTTPError(kErrModelNotAllowed);
    return out;
  }

  ResponsesRequest body{kProbeInput, kProbeMaxOutputTokens, std::string(model), false};
  PostOutcome sent = post(ctx, kResponsesPath, key, kResponseLimit, body);
  // Copied before the error is looked at, so a failed probe still reports its status and tries.
  out.result.HTTPStatus = sent.status;
  out.result.Attempts = sent.attempts;
  if (sent.error) {
    out.error = sent.error;
    return out;
  }

  auto reply = DecodeReply(sent.body);
  // The first test guards the others, which dereference reply. A reply that says "completed" but
  // carries an error is refused too.
  if (!reply || reply->status != "completed" || reply->error_set) {
    std::string status = reply ? reply->status : std::string();
    out.error = MakeHTTPError(kErrResponseNotCompleted, 200,
                              "response status=" + ServerText(status) + "; " + readUpstreamError(sent.body),
                              {}, reply ? base::Error() : reply.error());
    return out;
  }
  // Stored before the comparison, so a mismatch still shows which model answered. The match is
  // exact, case included.
  out.result.ReturnedModel = reply->model;
  if (reply->model != model) {
    out.error = MakeHTTPError(kErrUnexpectedResponseModel, 200);
    return out;
  }
  if (!reply->has_text) {
    out.error = MakeHTTPError(kErrEmptyResponse, 200);
    return out;
  }
  // Set only after the last check, so beside an error all three flags are false, even when the
  // reply did hold text.
  out.result.HasText = true;
  out.result.Completed = true;
  out.result.AlternateHeader = true;
  return out;
}

}  // namespace vq::probe
