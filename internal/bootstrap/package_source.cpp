/*
 * Finds the command line package for an architecture and downloads its archive. The description
 * comes from the built-in pin or from two registry documents read through getJSON, and validate
 * holds both to the same rules. downloadTo then streams the archive to a file within a size limit,
 * hashing as it writes, in up to three attempts. Failures surface as the bootstrap sentinels, in
 * many cases joined with their cause.
 */
#include "internal/bootstrap/package_source.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "buildsettings.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/strings.hpp"
#include "internal/bootstrap/errors.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::bootstrap {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPackageName = "@openai/codex";
constexpr std::string_view kPinnedVersion = "0.161.0";

// Joins a sentinel with its cause. The text reads first: second, and Unwrap hands out both, so a
// search through the chain can reach either.
class PairError : public base::ErrorNode {
 public:
  PairError(base::Error a, base::Error b) : a_(std::move(a)), b_(std::move(b)) {}
  std::string Message() const override { return a_.Text() + ": " + b_.Text(); }
  std::vector<base::Error> Unwrap() const override { return {a_, b_}; }

 private:
  base::Error a_, b_;
};

bool plainVersion(std::string_view v) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == v.size()) return parts == 3;
    if (v[i] != '.' || parts == 3) return false;
    ++i;
  }
}

// Whatever is not arm64 gets the x64 value, as in platformTag. Callers therefore have to check the
// architecture themselves, as validate and pinnedPackage do.
std::string_view tripleOf(std::string_view arch) {
  return arch == "arm64" ? "aarch64-pc-windows-msvc" : "x86_64-pc-windows-msvc";
}

// Version 0.161.0 on amd64 ends in codex-0.161.0-win32-x64.tgz. validate compares a package's
// address with this text as a whole, so another host, path or version is refused.
std::string tarballURL(std::string_view registry, std::string_view version, std::string_view arch) {
  return std::string(registry) + "/@openai/codex/-/codex-" + std::string(version) + "-" + platformTag(arch) + ".tgz";
}

// The authority ("host" or "host:port") of an https origin; nullopt when it is
// no https URL.
std::optional<std::string_view> httpsAuthority(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  return url.substr(0, url.find_first_of("/?#"));
}

// A text member the way a JSON decoder fills a text field: absent or null
// leaves it empty, another type is a decode error.
base::Error textMember(const base::JsonValue& obj, std::string_view name, std::string& out) {
  const base::JsonValue* v = obj.Find(name);
  if (!v || v->IsNull()) return {};
  if (!v->IsString()) return base::NewError("json: " + std::string(name) + " is not a string");
  out = v->string;
  return {};
}

base::Error objectOnly(const base::JsonValue& v) {
  if (!v.IsObject()) return base::NewError("json: the document is not an object");
  return {};
}

struct nameVersion {
  std::string name;
  std::string version;
};

base::Error decodeNameVersion(const base::JsonValue& doc, nameVersion& out) {
  if (base::Error e = objectOnly(doc)) return e;
  if (base::Error e = textMember(doc, "name", out.name)) return e;
  return textMember(doc, "version", out.version);
}

struct platformDoc {
  nameVersion nv;
  std::string tarball;
  std::string integrity;
  std::optional<int64_t> unpackedSize;  // absent or null: not stated
};

// Judges only the shape. A document without dist decodes well and leaves the address and the hash
// empty, which validate refuses later.
base::Error decodePlatform(const base::JsonValue& doc, platformDoc& out) {
  if (base::Error e = decodeNameVersion(doc, out.nv)) return e;
  const base::JsonValue* dist = doc.Find("dist");
  if (!dist || dist->IsNull()) return {};
  if (!dist->IsObject()) return base::NewError("json: dist is not an object");
  if (base::Error e = textMember(*dist, "tarball", out.tarball)) return e;
  if (base::Error e = textMember(*dist, "integrity", out.integrity)) return e;
  const base::JsonValue* size = dist->Find("unpackedSize");
  if (!size || size->IsNull()) return {};
  // A size that is present but unusable is an error, while an absent one is not: latestPackage
  // replaces only a missing size with the maximum.
  auto n = size->IsNumber() ? size->AsInt64() : std::nullopt;
  if (!n) return base::NewError("json: unpackedSize is not an integer");
  out.unpackedSize = *n;
  return {};
}

// ---------- downloads ----------

bool retryable(long status) {
  // Conditions that may pass with time. Other failures, such as 404, end the download at once.
  switch (status) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
  }
}

// A URL that a GET request can be built on.
bool requestURL(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  // Blanks, control characters and DEL are refused, since a line break could otherwise split the
  // request head. The byte is unsigned, so values from 0x80 up pass.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// The counter every download feeds: at most one line per 15 s, about what
// arrived or, with nothing arriving for 15 s, that the download waits.
struct downloadProgress {
  int64_t received = 0;
  std::chrono::steady_clock::time_point last;      // the last line, or the attempt's start
  std::chrono::steady_clock::time_point lastData;  // the last block, or the attempt's start
  const Progress* reporter = nullptr;
  const std::function<std::chrono::steady_clock::time_point()>* now = nullptr;

  // With blocks arriving every 5 s after the start, lines appear at 15 s and 30 s: last moves only
  // when a line is given out, lastData with each block.
  void Add(size_t n) {
    received += static_cast<int64_t>(n);
    const auto t = (*now)();
    // Set before the reporter is looked at, because the stall limit depends on it even when nobody
    // wants progress lines.
    lastData = t;
    if (!reporter || !*reporter || t - last < 15s) return;
    (*reporter)(downloadLine(received));
    last = t;
  }
  // Between blocks: how long nothing has arrived.
  std::chrono::steady_clock::duration Idle() {
    const auto t = (*now)();
    // Both clocks must have run for 15 s. If the last line came at 15 s and the last block at 20
    // s, the waiting line comes at 35 s, not at 30 s.
    if (reporter && *reporter && t - lastData >= 15s && t - last >= 15s) {
      (*reporter)(downloadWaitingLine(received));
      last = t;
    }
    return t - lastData;
  }
};

// What stopped one attempt's transfer from inside it.
struct attemptStop {
  // The callbacks return one of these to break off the transfer. downloadTo compares the resulting
  // error with them to tell its own stops from network failures.
  base::Error declaredTooLarge = base::NewError("download: declared length above the limit");
  base::Error openFailed = base::NewError("download: target file cannot be opened");
  base::Error overLimit = base::NewError("download: body above the limit");
  base::Error writeFailed = base::NewError("download: write failed");
  base::Error stalled = base::NewError("download: nothing received within the stall limit");
  base::Error cause;  // the system's error behind openFailed or writeFailed
};

std::optional<int64_t> contentLength(const base::HttpResponse& head) {
  std::string v = std::string(base::TrimSpace(head.Header("Content-Length")));
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A length too large for the type becomes the largest value, so it counts as above the limit and
  // not as unstated.
  if (ec == std::errc::result_out_of_range) return INT64_MAX;
  // An unreadable length is treated as not stated; the body is then bounded by counting what
  // arrives.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string_view registryOrigin() { return build::kRegistryOrigin; }
std::string_view desktopFeedOrigin() { return build::kDesktopFeedOrigin; }

// An empty error on either side yields the other one, and two empty ones yield success, so callers
// can join without testing first.
base::Error pairError(base::Error first, base::Error second) {
  if (!second) return first;
  if (!first) return second;
  return base::Error(std::make_shared<PairError>(std::move(first), std::move(second)));
}

base::Error pairError(base::Error first, std::string_view second) {
  return pairError(std::move(first), base::NewError(second));
}

std::string platformTag(std::string_view architecture) {
  return architecture == "arm64" ? "win32-arm64" : "win32-x64";
}

// The largest size allowed still passes, which latestPackage relies on when the registry states
// none.
base::Error validate(const cliPackage& p, std::string_view registry) {
  bool ok = plainVersion(p.version) && p.unpackedSize > 0 && p.unpackedSize <= kMaxUnpackedSize &&
            (p.architecture == "arm64" || p.architecture == "amd64") && p.targetTriple == tripleOf(p.architecture) &&
            p.tarballURL == tarballURL(registry, p.version, p.architecture);
  if (ok) {
    constexpr std::string_view kPrefix = "sha512-";
    std::string_view integrity = p.integrity;
    auto digest = integrity.starts_with(kPrefix) ? base::Base64Decode(integrity.substr(kPrefix.size())) : std::nullopt;
    // A SHA-512 digest has 64 bytes. This checks the form only; the content is compared after the
    // download.
    ok = digest && digest->size() == 64;
  }
  return ok ? base::Error() : ErrBootstrapMetadata();
}

base::Result<cliPackage> pinnedPackage(std::string_view arch, std::string_view registry) {
  // Tested before the helpers are used, because they would describe any unknown architecture as
  // x64.
  if (arch.size() != 5 || (arch != "amd64" && arch != "arm64")) return base::Fail(ErrBootstrapMetadata());
  cliPackage p;
  p.version = kPinnedVersion;
  p.architecture = arch;
  p.targetTriple = tripleOf(arch);
  p.tarballURL = tarballURL(registry, kPinnedVersion, arch);
  // Hash and size belong to the pinned version and have to change together with it, for both
  // architectures. The validation below sees only their form and range and cannot notice a value
  // from another release.
  if (arch == "arm64") {
    p.integrity = "sha512-tgo++ui5X5pXkaz113Q4/PNVviWXlvUdHH4zY+SoGwHm4720JsRPjuUJcUNZ9WtryEiw3Xpj5nKp8pgCXJUjYA==";
    p.unpackedSize = 395021448;
  } else {
    p.integrity = "sha512-VdNnttGOG3nbwoREvVurVBXci/EJD/kncVJnvtXjpEE+YhC1twvvrVNmtlZcZGEEVi06xLN/ov0d6nxjZ1XLSg==";
    p.unpackedSize = 456065160;
  }
  if (base::Error e = validate(p, registry)) return base::Fail(e);
  return p;
}

// Carries the client's timeouts and certificate file into a request. Body limits and callbacks are
// added by each caller.
base::HttpRequest OfficialClient::Request(std::string url) const {
  base::HttpRequest req;
  req.url = std::move(url);
  req.connect_timeout = connectTimeout;
  req.head_timeout = headTimeout;
  req.total_timeout = totalTimeout;
  req.ca_file = caFile;
  return req;
}

OfficialClient officialHTTPClient() {
  OfficialClient c;
  c.pause = wait;
  c.now = [] { return std::chrono::steady_clock::now(); };
  return c;
}

OfficialClient officialHTTPClient(std::string ca_file) {
  OfficialClient c = officialHTTPClient();
  // In other builds the argument is dropped without notice and the client keeps its default.
  if (build::kTestBuild) c.caFile = std::move(ca_file);
  return c;
}

// Whole MiB, rounded down: 5,767,168 bytes are 5.5 MiB and are shown as 5.
std::string downloadLine(int64_t received) {
  return "Baixando componente oficial: " + std::to_string(received / 1048576) + " MiB recebidos.";
}

std::string downloadWaitingLine(int64_t received) {
  return "Baixando componente oficial: aguardando dados do servidor (" + std::to_string(received / 1048576) +
         " MiB recebidos).";
}

// A true result from WaitFor means that the context ended during the pause; its error is then
// returned. An empty error means the full time went by.
base::Error wait(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

bool fatalTLS(const base::Error& err) {
  auto* t = base::As<base::HttpTransportError>(err);
  return t && t->kind() == base::HttpTransportError::Kind::kCertificate;
}

// Fetches one document and hands it to decode, whose result decides the outcome. decode may have
// filled part of its target before failing, so the target counts only when no error comes back.
base::Error getJSON(const base::Context& ctx, const OfficialClient& client, std::string_view url,
                    const std::function<base::Error(const base::JsonValue&)>& decode, std::string_view registry) {
  // The authorities are compared as text, so host and host:443 differ. User information, a query
  // or a fragment is refused as well, before any request goes out.
  auto want = httpsAuthority(registry);
  auto got = httpsAuthority(url);
  if (!want || !got || *got != *want || got->find('@') != std::string_view::npos ||
      url.find_first_of("?#") != std::string_view::npos) {
    return ErrBootstrapMetadata();
  }
  // Keeps the sentinel within the chain next to the cause, so callers can test for it while the
  // record shows what really happened.
  auto fail = [&](std::string_view op, base::Error cause) {
    return fault::Record(ctx, op, fault::Wrap(kMsgMetadata, op, pairError(ErrBootstrapMetadata(), std::move(cause))));
  };

  // Puts the metadata time limit on top of the caller's context.
  auto bounded = base::WithTimeout(ctx, kMetadataTimeout);
  base::HttpRequest req = client.Request(std::string(url));
  req.headers = {{"Accept", "application/json"}};
  req.body_status = 200;
  req.max_body = kMaxMetadataBody;
  req.keep_partial = true;
  auto resp = base::HttpDo(bounded.ctx, req);
  bounded.cancel();
  if (!resp) return fail("bootstrap.metadata-request", resp.error());
  // The status is judged before the body, so an error page is reported by its HTTP status and not
  // as a broken document.
  if (resp->status != 200) {
    return fail("bootstrap.metadata-http", base::NewError("official registry HTTP " + std::to_string(resp->status)));
  }
  // Told apart from other read errors so that an oversized answer is recorded under its own
  // operation name.
  if (resp->body_error == base::ErrHttpBodyTooLarge()) {
    return fault::Record(ctx, "bootstrap.metadata-size",
                         pairError(ErrBootstrapMetadata(), "metadata response exceeds 1 MiB"));
  }
  if (resp->body_error) return fail("bootstrap.metadata-read", resp->body_error);
  auto doc = base::ParseJson(resp->body);
  base::Error decoded = doc ? decode(*doc) : doc.error();
  if (decoded) return fail("bootstrap.metadata-decode", decoded);
  return {};
}

// Asks first for the newest version and then for the platform build of exactly that version. Both
// documents must name the expected package before their values are used.
base::Result<cliPackage> latestPackage(const base::Context& ctx, const OfficialClient& client, std::string_view arch,
                                       std::string_view registry) {
  const std::string base(registry);
  nameVersion latest;
  base::Error e = getJSON(
      ctx, client, base + "/@openai%2Fcodex/latest",
      [&](const base::JsonValue& doc) { return decodeNameVersion(doc, latest); }, registry);
  if (e) return base::Fail(e);
  if (latest.name != kPackageName || !plainVersion(latest.version)) return base::Fail(ErrBootstrapMetadata());

  // Supplies the architecture and the triple, and refuses an unknown architecture before the
  // second request.
  auto pinned = pinnedPackage(arch, registry);
  if (!pinned) return pinned;
  // For version 0.162.0 on amd64 this is 0.162.0-win32-x64, and the document that comes back must
  // carry the same text.
  const std::string platformVersion = latest.version + "-" + platformTag(arch);
  platformDoc doc;
  e = getJSON(
      ctx, client, base + "/@openai%2Fcodex/" + platformVersion,
      [&](const base::JsonValue& v) { return decodePlatform(v, doc); }, registry);
  if (e) return base::Fail(e);
  if (doc.nv.name != kPackageName || doc.nv.version != platformVersion) return base::Fail(ErrBootstrapMetadata());

  // Each field tied to a version is replaced below; only the architecture and the triple remain
  // from the pin.
  cliPackage p = *pinned;
  p.version = latest.version;
  p.tarballURL = doc.tarball;
  p.integrity = doc.integrity;
  // Registries and mirrors may leave the size out: the largest one allowed
  // then bounds the unpacking.
  p.unpackedSize = doc.unpackedSize.value_or(kMaxUnpackedSize);
  // Lets a user of the package tell a real size from the substituted maximum.
  p.unpackedSizeStated = doc.unpackedSize.has_value();
  // The address from the document must equal the one built from registry and version, so a
  // document cannot send the download elsewhere.
  if (base::Error v = validate(p, registry)) return base::Fail(v);
  return p;
}

// No value means there is no usable hint and the caller keeps its own pause; a date in the past
// means retry at once.
std::optional<std::chrono::seconds> retryAfterPause(std::string_view value, std::chrono::system_clock::time_point now) {
  value = base::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Only digits got this far, so a failure is an overflow. The huge pause makes the caller give
    // up and not fall back to its short default.
    if (ec != std::errc() || p != value.data() + value.size()) return std::chrono::seconds(INT32_MAX);
    return std::chrono::seconds(n);
  }
  auto when = base::ParseHTTPDate(value);
  if (!when) return std::nullopt;
  if (*when <= now) return 0s;
  // Rounded up: 2.3 s become 3 s, so the retry does not come before the stated time.
  return std::chrono::ceil<std::chrono::seconds>(*when - now);
}

// The target may be used only if the returned error is empty: on a failure it can hold a partial
// or mismatching body. limit counts the body's bytes, and that many are still accepted.
base::Error downloadTo(const base::Context& ctx, const OfficialClient& client, std::string_view url,
                       std::string_view path, std::string_view integrity, int64_t limit, const Progress& progress) {
  if (!requestURL(url)) return ErrBootstrapDownload();
  const std::string target(path);
  const auto now = client.now ? client.now : [] { return std::chrono::steady_clock::now(); };
  const auto pause = client.pause ? client.pause : wait;
  auto refused = [&](const base::Error& sentinel, const base::Error& cause) {
    return causedBy(ctx, sentinel, "bootstrap.download", cause);
  };
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // One second after the first attempt and two after the second, unless the server names its own
    // pause.
    const std::chrono::nanoseconds defaultPause = std::chrono::seconds(attempt);
    // An attempt that failed without a verdict: cancelled, the last one, or a pause.
    auto retry = [&](std::chrono::nanoseconds d, const base::Error& cause) -> std::optional<base::Error> {
      // Cancellation is tested first, so a cancelled download is not reported as a failed one. No
      // value tells the caller to go on with the next attempt.
      if (ctx.Err()) return ErrBootstrapCanceled();
      if (attempt == 3) return refused(ErrBootstrapDownload(), cause);
      (void)fault::Record(ctx, "bootstrap.download-retry", cause);  // the next attempt follows
      if (pause(ctx, d)) return ErrBootstrapCanceled();
      return std::nullopt;
    };

    // Stops, file, hash and counter are new for each attempt, as the file is truncated and the
    // body starts again from its first byte.
    attemptStop stop;
    safeio::sys::File file;
    base::Sha512 hash;
    const auto start = now();
    downloadProgress counter{0, start, start, &progress, &now};
    base::HttpRequest req = client.Request(std::string(url));
    req.body_status = 200;
    req.on_head = [&](const base::HttpResponse& head) -> base::Error {
      // Checked before the file is opened, so a body declared too large leaves an existing target
      // untouched.
      if (auto n = contentLength(head); n && *n > limit) return stop.declaredTooLarge;
      auto f = safeio::sys::File::OpenTruncate(target);
      if (!f) {
        stop.cause = f.error();
        return stop.openFailed;
      }
      file = std::move(*f);
      return {};
    };
    req.body_sink = [&](std::string_view block) -> base::Error {
      // One byte beyond the limit is let through to prove the excess. With a limit of 100 and 90
      // received, room is 11; a block of 50 is cut to 11, the count becomes 101 and the transfer
      // stops.
      const int64_t room = limit + 1 - counter.received;
      if (static_cast<int64_t>(block.size()) > room) block = block.substr(0, static_cast<size_t>(room));
      // Written before hashing, so the hash covers just the blocks that reached the file.
      if (base::Error e = file.WriteAll(block)) {
        stop.cause = e;
        return stop.writeFailed;
      }
      hash.Update(block);
      counter.Add(block.size());
      return counter.received > limit ? stop.overLimit : base::Error();
    };
    req.on_tick = [&]() -> base::Error {
      return counter.Idle() >= client.stallTimeout ? stop.stalled : base::Error();
    };
    auto resp = base::HttpDo(ctx, req);
    base::Error finish;
    // Synced and closed before the outcome is judged, so no return below leaves it open. The sync
    // error wins over a later close error.
    if (file.IsOpen()) {
      finish = file.Sync();
      if (base::Error c = file.Close(); !finish) finish = c;
    }
    if (!resp) {
      const base::Error& e = resp.error();
      // A body above the limit will not shrink on another try, so it ends as an integrity failure
      // without a retry.
      if (e == stop.declaredTooLarge || e == stop.overLimit) return ErrBootstrapIntegrity();
      if (e == stop.openFailed) return refused(ErrBootstrapDownload(), stop.cause);
      // A certificate failure is final as well. Other transport errors, stalls and failed writes
      // go on to the retry.
      if (e != stop.writeFailed && fatalTLS(e)) return refused(ErrBootstrapIntegrity(), e);
      if (auto verdict = retry(defaultPause, e == stop.writeFailed ? stop.cause : e)) return *verdict;
      continue;
    }
    if (resp->status == 200) {
      // A complete body does not count until it is on disk, so a failed sync or close costs an
      // attempt.
      if (finish) {
        if (auto verdict = retry(defaultPause, finish)) return *verdict;
        continue;
      }
      // Without a stated hash the comparison is skipped, and only the size limit and the transfer
      // itself have been checked.
      if (!integrity.empty()) {
        auto sum = hash.Final();
        std::string got = "sha512-" + base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
        // A mismatch is not retried.
        if (got != integrity) return ErrBootstrapIntegrity();
      }
      return {};
    }
    const base::Error status = base::NewError("official download HTTP " + std::to_string(resp->status));
    // On the last attempt a pause would serve nothing, so Retry-After is no longer read.
    if (!retryable(resp->status) || attempt == 3) return refused(ErrBootstrapDownload(), status);
    std::chrono::nanoseconds d = defaultPause;
    if (auto after = retryAfterPause(resp->Header("Retry-After"), std::chrono::system_clock::now())) {
      // A pause of 10 s is still accepted and 11 s ends the download; the server's value otherwise
      // replaces the default, even when it is 0.
      if (*after > 10s) return refused(ErrBootstrapDownload(), pairError(status, "Retry-After beyond 10 s"));
      d = *after;
    }
    if (auto verdict = retry(d, status)) return *verdict;
  }
  return ErrBootstrapDownload();
}

}  // namespace vq::bootstrap
