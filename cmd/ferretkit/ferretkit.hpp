// ferretkit: one web or image search, printed as a numbered plain-text list.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace vq::reader {

struct Row {
  std::string title;
  std::string link;     // the result page; for images the page showing the image
  std::string image;    // images only: the image address
  std::string snippet;  // snippets only; may be empty
};

// What one GET returned.
struct Page {
  long status = 0;
  std::string body;
};

// A fetch failure whose chain holds this sentinel is a body that could not be
// read whole (or was over the cap); any other failure means no response.
const base::Error& ErrBodyUnreadable();

// One GET of `url`. Tests hand in canned pages.
using Fetch = std::function<base::Result<Page>(const std::string& url)>;

inline constexpr size_t kMaxBody = 5u << 20;  // 5 MiB
inline constexpr int kMaxRows = 8;

// The search engine's own hosts, never printed as results.
inline constexpr std::string_view kSearchHost = "search.yahoo.co.jp";
inline constexpr std::string_view kRedirectHost = "rdsig.yahoo.co.jp";
inline constexpr std::string_view kThumbnailHost = "msp.c.yimg.jp";

// Checks the arguments (after the program name), fetches from `base_url`
// ("https://host"), parses and renders. `out` is set only on success.
base::Error Query(const std::vector<std::string>& args, std::string_view base_url, const Fetch& fetch,
                  std::string& out);

// Query, then the text on standard output, or the error line on standard
// error. Returns the exit code.
int Run(const std::vector<std::string>& args, std::string_view base_url, const Fetch& fetch);

// The rows of a result page; an unrecognised page is an error.
base::Result<std::vector<Row>> Parse(std::string_view page, bool images, int limit);

// Whether an address may be printed as a result.
bool Direct(std::string_view address);

// Tags removed, references decoded, separators collapsed, cut to n code points.
std::string Plain(std::string_view fragment, size_t n);

// Runs of separators (controls, white space, bidirectional controls) become
// one blank; none at the ends.
std::string Clean(std::string_view text);

// URL query component: space as "+", everything but A-Z a-z 0-9 - _ . ~ as %XX.
std::string QueryEscape(std::string_view s);

// Terminal guard for printed text: control and bidirectional-control
// characters become visible escapes (\x1B, \u202E).
std::string TerminalSafe(std::string_view text);

// The whole exchange of one GET, body included.
inline constexpr std::chrono::milliseconds kRequestLimit{14000};

// The GET used by the program: libcurl through base::HttpDo, `limit` for the
// whole exchange, no redirects, proxies from the environment, 5 MiB cap.
Fetch HttpFetch(std::chrono::milliseconds limit = kRequestLimit);

}  // namespace vq::reader
