// Opening the usage-guide page in the user's default browser: only a plain
// https root address, only when Windows has an application for https, and
// never waiting more than 6 s for the shell, which can hang. A failure here
// changes nothing; the caller only reports it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/activation.hpp"
#include "internal/platform/launch_reports.hpp"

namespace vq::platform {

inline constexpr std::string_view kBrowserMethod = "windows-default-https";
inline constexpr auto kBrowserWait = std::chrono::seconds(6);
inline constexpr size_t kAssociationMaxUnits = 32768;

inline constexpr std::string_view kCodeGuideURL = "E_GUIDE_URL";
inline constexpr std::string_view kCodeGuideCanceled = "E_GUIDE_CANCELED";
inline constexpr std::string_view kCodeBrowserDefault = "E_BROWSER_DEFAULT";
inline constexpr std::string_view kCodeBrowserDispatch = "E_BROWSER_DISPATCH";
inline constexpr std::string_view kCodeBrowserTimeout = "E_BROWSER_TIMEOUT";

// The one E_BROWSER_DEFAULT value, so that callers recognise it by identity.
const base::Error& ErrBrowserDefault();

// E_GUIDE_URL unless the address is "https" (any case), a host name without
// port or user information, the path "/" and nothing after it.
base::Error validateGuideURL(std::string_view url);
// ErrBrowserDefault() unless Windows names an executable for https.
base::Error defaultHTTPSAssociation();

// What the worker asks of the system; tests script it.
struct browserOps {
  std::function<base::Error()> association;
  std::function<activationReply(const std::string& target)> shell;
  std::chrono::milliseconds wait = kBrowserWait;
};
browserOps systemBrowserOps();

std::pair<BrowserLaunchReport, base::Error> openDefaultHTTPSWith(const base::Context& ctx, std::string_view url,
                                                                 const browserOps& ops);
// The report always says attempted; the error is the failure's.
std::pair<BrowserLaunchReport, base::Error> OpenDefaultHTTPS(const base::Context& ctx, std::string_view url);

}  // namespace vq::platform
