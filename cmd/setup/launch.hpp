// Opening the configured client at the end of a run: the desktop app through
// its measured launch, or the standalone command-line client in a console of
// its own, each with the proxy's environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/launch_reports.hpp"
#include "internal/platform/records.hpp"

namespace vq::setup {

// How the launch reaches the system; Launchers() are the real ones.
struct Launchers {
  std::function<std::vector<std::string>()> environment;  // the process's own entries
  std::function<void(const base::Context&)> armNoticeFocus;
  // Fills the report as far as the launch got, also beside an error.
  std::function<base::Error(const base::Context&, const std::vector<std::string>&, const platform::Host&,
                            platform::DesktopLaunchReport&)>
      launchDesktop;
  std::function<base::Error(const base::Context&, std::string_view exe, std::string_view dir,
                            const std::vector<std::string>& env)>
      launchCLI;
};

struct OpenedClient {
  std::optional<platform::DesktopLaunchReport> report;
  base::Error error;
};

// Opens the selected client with OPENAI_API_KEY, OPENAI_BASE_URL and
// CODEX_HOME set; "both" opens the desktop app only.
OpenedClient OpenClient(const base::Context& ctx, std::string_view word, std::string_view home,
                        const platform::Host& host, const config::Settings& settings, const Launchers& l);

// The UTF-16 environment block of "NAME=value" entries, sorted by their
// upper-case text; E_LAUNCH_ENV for an empty entry, a NUL or no "=".
base::Result<std::u16string> WindowsEnvironment(const std::vector<std::string>& entries);

// Starts `exe` alone in a new console and process group with `env`, in
// `dir`; never waits and keeps no handle (POSIX: a detached session).
base::Error LaunchCLI(const base::Context& ctx, std::string_view exe, std::string_view dir,
                      const std::vector<std::string>& env);

}  // namespace vq::setup
