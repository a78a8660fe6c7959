/*
 * Offers each notice to `show` and writes to `out` those it could not show.
 */
#include "internal/guidance/guidance.hpp"

namespace vq::guidance {

void Deliver(const Writer& out, bool zeroQuota, const Shower& show) {
  const auto one = [&](std::string_view title, std::string_view text) {
    auto [shown, err] = show(title, text);
    // An error outweighs a "shown" answer, so such a notice is written too.
    if (shown && !err) return;
    std::string s = "\n";
    s.append(title).append("\n").append(text).append("\n");
    out(s);
  };
  if (zeroQuota) one(kQuotaTitle, kQuotaText);
  one(kUsageTitle, kUsageText);
}

void Show(const Writer& out, bool zeroQuota) { Deliver(out, zeroQuota, ShowNative); }

}  // namespace vq::guidance
