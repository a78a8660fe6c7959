// Where the official command-line client comes from: the npm registry's
// platform packages of @openai/codex, checked against their known shape
// before anything is trusted, the HTTP client profile of every official
// download, and a download that streams to a file through a size cap and a
// SHA-512 check with bounded retries and progress lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"
#include "internal/base/json.hpp"

namespace vq::bootstrap {

// One line of progress for the customer; an empty function reports nothing.
using Progress = std::function<void(std::string_view line)>;

inline constexpr int64_t kMaxUnpackedSize = 805306368;  // 768 MiB
inline constexpr size_t kMaxMetadataBody = 1048576;     // 1 MiB
inline constexpr auto kMetadataTimeout = std::chrono::seconds(20);

// The built-in origins of this build (scheme and host; a port only in the
// test build, whose servers are loopback).
std::string_view registryOrigin();
std::string_view desktopFeedOrigin();

// One official platform package of the command-line client.
struct cliPackage {
  std::string version;        // "0.161.0"
  std::string architecture;   // "amd64" or "arm64"
  std::string targetTriple;   // "x86_64-pc-windows-msvc" or "aarch64-pc-windows-msvc"
  std::string tarballURL;
  std::string integrity;      // "sha512-" + standard Base64 of 64 bytes
  int64_t unpackedSize = 0;   // 1 to 768 MiB
  // False when the registry's document left the size out: unpackedSize is
  // then the largest one allowed, a bound and no exact total.
  bool unpackedSizeStated = true;
  friend bool operator==(const cliPackage&, const cliPackage&) = default;
};

// "win32-arm64" for "arm64", "win32-x64" otherwise.
std::string platformTag(std::string_view architecture);

// ErrBootstrapMetadata when the package breaks a rule of its shape.
base::Error validate(const cliPackage& pkg, std::string_view registry = registryOrigin());

// The built-in entry of the architecture (never downloaded; a lookup takes
// only its architecture and target triple).
base::Result<cliPackage> pinnedPackage(std::string_view architecture, std::string_view registry = registryOrigin());

// The HTTP client profile of every official request: TLS 1.2 or newer,
// proxies from the environment, no compression, no redirects, 20 s to the
// response head, 480 s for a whole exchange. The pause and the clock are the
// download's retry pause and progress clock.
struct OfficialClient {
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds headTimeout{20000};
  std::chrono::milliseconds totalTimeout{480000};
  // A download that receives nothing this long is abandoned, and retried as
  // a failed exchange is.
  std::chrono::milliseconds stallTimeout{60000};
  std::string caFile;  // test builds only: one more trust anchor
  std::function<base::Error(const base::Context&, std::chrono::nanoseconds)> pause;
  std::function<std::chrono::steady_clock::time_point()> now;

  // A request of this profile; the caller adds its own limits.
  base::HttpRequest Request(std::string url) const;
};

OfficialClient officialHTTPClient();
// Test builds also trust `ca_file` (a PEM file, the OpenSSL build only);
// product builds drop it.
OfficialClient officialHTTPClient(std::string ca_file);

// One bounded registry document: GET under 20 s, status 200, at most 1 MiB,
// then `decode` on the body. Every failure begins with E_BOOTSTRAP_METADATA
// and, apart from a URL outside the registry, is added to the run's records.
base::Error getJSON(const base::Context& ctx, const OfficialClient& client, std::string_view url,
                    const std::function<base::Error(const base::JsonValue&)>& decode,
                    std::string_view registry = registryOrigin());

// The newest official platform package of the architecture.
base::Result<cliPackage> latestPackage(const base::Context& ctx, const OfficialClient& client,
                                       std::string_view architecture, std::string_view registry = registryOrigin());

// Downloads `url` into the existing file `path` (rewritten from its start on
// every attempt, never created): at most `limit` bytes, and when `integrity`
// is not empty its SHA-512 must match. Up to three attempts; an attempt that
// receives nothing for the client's stall limit is abandoned. A refusal
// keeps what caused it (on record in the run's collector).
base::Error downloadTo(const base::Context& ctx, const OfficialClient& client, std::string_view url,
                       std::string_view path, std::string_view integrity, int64_t limit, const Progress& progress);

// The progress lines of a download: what has arrived, and that nothing has
// arrived for a while.
std::string downloadLine(int64_t received);
std::string downloadWaitingLine(int64_t received);

// True when the chain holds a certificate failure of a TLS handshake.
bool fatalTLS(const base::Error& err);

// No error after `d`; the context's error if it ends first.
base::Error wait(const base::Context& ctx, std::chrono::nanoseconds d);

// An error whose text is "<first>: <second>" and which matches both; either
// alone when the other is empty.
base::Error pairError(base::Error first, base::Error second);
base::Error pairError(base::Error first, std::string_view second);

// The pause that downloadTo takes before the next attempt from a Retry-After
// value: nullopt keeps the default, a negative duration refuses the retry
// (beyond 10 s). `now` is the wall clock for HTTP dates.
std::optional<std::chrono::seconds> retryAfterPause(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace vq::bootstrap
