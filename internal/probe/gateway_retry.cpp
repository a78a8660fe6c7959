// The pause between tries: Retry-After as seconds or an HTTP date, the
// doubling base pause, the 8 s ceiling and the jitter.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "internal/base/crypto.hpp"
#include "internal/base/strings.hpp"
#include "internal/probe/gateway.hpp"

namespace vq::probe {

namespace {

using namespace std::chrono_literals;

constexpr auto kBasePause = 500ms;
constexpr auto kLongestPause = 8s;

}  // namespace

std::optional<std::chrono::nanoseconds> retryDelay(std::string_view retry_after, int index) {
  return retryDelay(retry_after, index, base::Now());
}

std::optional<std::chrono::nanoseconds> retryDelay(std::string_view retry_after, int index, base::SystemTime now) {
  std::string_view text = base::TrimSpace(retry_after);
  std::chrono::nanoseconds delay = kBasePause * (int64_t{1} << std::clamp(index, 0, 30));

  // A base-10 integer with an optional sign, as strconv reads it.
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  } else if (digits.starts_with('-')) {
    digits.remove_prefix(1);
  }
  bool integer = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  int64_t seconds = 0;
  std::errc ec{};
  if (integer) {
    std::string_view number = text.starts_with('+') ? text.substr(1) : text;
    ec = std::from_chars(number.data(), number.data() + number.size(), seconds).ec;
  }
  if (integer && ec == std::errc::result_out_of_range) return std::nullopt;
  if (integer && ec == std::errc()) {
    if (seconds > 8) return std::nullopt;
    if (seconds >= 0) delay = std::chrono::seconds(seconds);
  } else if (auto when = ParseHTTPDate(text); when && *when > now) {
    delay = *when - now;
  }
  if (delay > kLongestPause) return std::nullopt;

  if (auto b = base::RandomBytes(1)) {
    delay += std::chrono::milliseconds(static_cast<unsigned char>((*b)[0]));
  }  // without a random byte the pause is used unchanged
  return delay;
}

base::Error retrySleep(const base::Context& ctx, std::chrono::nanoseconds delay) {
  if (ctx.WaitFor(delay)) return ctx.Err();
  return {};
}

}  // namespace vq::probe
