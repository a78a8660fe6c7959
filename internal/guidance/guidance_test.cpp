/*
 * Tests Deliver with fake showers in place of the native message box, so no window opens. A
 * Recorder collects the titles offered and the text written, which lets the tests check both the
 * order and the exact fallback layout.
 */
#include "internal/guidance/guidance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::guidance {
namespace {

struct Recorder {
  std::vector<std::string> titles;
  std::string out;
  // The writer keeps a pointer to this Recorder, which must therefore outlive it.
  Writer writer() {
    return [this](std::string_view s) { out += s; };
  }
};

TEST(Deliver, ShownNoticesStayOffTheConsoleInOrder) {
  Recorder rec;
  Deliver(rec.writer(), true, [&](std::string_view title, std::string_view) {
    rec.titles.emplace_back(title);
    return std::pair<bool, base::Error>{true, base::Error()};
  });
  EXPECT_EQ(rec.titles, (std::vector<std::string>{std::string(kQuotaTitle), std::string(kUsageTitle)}));
  EXPECT_EQ(rec.out, "");
}

TEST(Deliver, NoticesThatFailGoToTheConsoleQuotaFirst) {
  struct Case {
    bool zeroQuota;
    bool shownButError;
    std::string want;
  };
  const std::string usage = "\n" + std::string(kUsageTitle) + "\n" + std::string(kUsageText) + "\n";
  const std::string quota = "\n" + std::string(kQuotaTitle) + "\n" + std::string(kQuotaText) + "\n";
  // In order: both notices fail, only the usage notice is due and fails, and both claim to be
  // shown yet carry an error.
  for (const Case& c : {Case{true, false, quota + usage}, Case{false, false, usage}, Case{true, true, quota + usage}}) {
    Recorder rec;
    Deliver(rec.writer(), c.zeroQuota, [&](std::string_view, std::string_view) {
      // An error counts as not shown even beside a "shown" answer.
      return std::pair<bool, base::Error>{c.shownButError, base::NewError("E_NOTICE: falhou")};
    });
    EXPECT_EQ(rec.out, c.want);
  }
}

}  // namespace
}  // namespace vq::guidance
