/*
 * Decides which client is opened and with what environment. The process's own entries are merged
 * with the key, base URL and Codex home, and the chosen launcher receives the result. The notice
 * focus is armed just before a launch and left alone when there is nothing to open.
 */
#include "cmd/setup/launch.hpp"

#include "cmd/setup/texts.hpp"
#include "internal/environment/environment.hpp"
#include "internal/platform/desktoplaunch.hpp"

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
  // Reached by "cli" without a usable standalone client and by an unknown word alike.
  return {std::nullopt, base::NewError(std::string(text::kErrCLILaunchMissing))};
}

base::Result<std::u16string> WindowsEnvironment(const std::vector<std::string>& entries) {
  auto block = platform::windowsEnvironmentBlock(entries);
  if (!block) return base::Fail(std::string(text::kErrLaunchEnv));
  return *block;
}

}  // namespace vq::setup
