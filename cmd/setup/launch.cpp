#include "cmd/setup/launch.hpp"

#include <algorithm>

#include "cmd/setup/texts.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/strings.hpp"
#include "internal/environment/environment.hpp"

namespace vq::setup {

OpenedClient OpenClient(const base::Context& ctx, std::string_view word, std::string_view home,
                        const platform::Host& host, const config::Settings& settings, const Launchers& l) {
  const std::vector<std::string> env = environment::ForChild(
      l.environment(),
      {{"OPENAI_API_KEY", settings.APIKey}, {"OPENAI_BASE_URL", settings.BaseURL}, {"CODEX_HOME", std::string(home)}});
  if (word == "desktop" || word == "both") {
    l.armNoticeFocus(ctx);
    platform::DesktopLaunchReport report;
    base::Error err = l.launchDesktop(ctx, env, host, report);
    return {report, err};
  }
  if (word == "cli" && host.StandaloneCLI && !host.StandaloneCLIPath.empty()) {
    l.armNoticeFocus(ctx);
    return {std::nullopt, l.launchCLI(ctx, host.StandaloneCLIPath, host.Profile, env)};
  }
  return {std::nullopt, base::NewError(std::string(text::kErrCLILaunchMissing))};
}

base::Result<std::u16string> WindowsEnvironment(const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    if (e.empty() || e.find('\0') != std::string::npos || e.find('=') == std::string::npos) {
      return base::Fail(std::string(text::kErrLaunchEnv));
    }
  }
  std::vector<std::string> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return base::ToUpperAscii(a) < base::ToUpperAscii(b);
  });
  std::string joined;
  for (const std::string& e : sorted) {
    joined += e;
    joined.push_back('\0');
  }
  joined.push_back('\0');
  if (sorted.empty()) joined.push_back('\0');
  return base::Utf8ToUtf16(joined);
}

}  // namespace vq::setup
