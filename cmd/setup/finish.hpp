// What follows the run: the usage guide opened in the browser, the post-setup
// notices and whether the program waits for Enter before it ends.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "cmd/setup/options.hpp"
#include "cmd/setup/report.hpp"
#include "cmd/setup/result.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/launch_reports.hpp"

namespace vq::setup {

// Opens an https address in the default browser; the report is kept even
// with an error.
using GuideOpener =
    std::function<std::pair<platform::BrowserLaunchReport, base::Error>(const base::Context&, std::string_view url)>;

bool shouldOpenCompletionGuide(bool interactive, const Options& opts, const Result& r);
// `run` followed, when the run ended well, by the guide page: `releaseFocus`
// first, then `open`; its report lands in completion_guide and an error in
// technical_details under "completion-guide". Exit code and status stay.
RunFunc withCompletionGuide(RunFunc run, bool interactive, std::function<void()> releaseFocus, GuideOpener open,
                            std::string url);

// Whether the post-setup notices follow the result screen.
bool shouldShowSetupTips(bool consoles, const Options& opts, const Result& r);
// Whether the notices start with the zero-quota one: no login is pending and
// every verified ChatGPT account has spent its allowance until a reset ahead.
bool setupTipsZeroQuota(const Result& r, std::chrono::system_clock::time_point now);
// Whether the program waits for Enter after the result screen.
bool shouldPauseAfterResult(bool consoles, const Options& opts, const Result& r);

}  // namespace vq::setup
