// Activating the packaged desktop app. The COM and shell calls can show
// dialogs and hang, so the setup program never makes them itself: it starts
// a copy of itself in the child mode "--desktop-activate", writes one JSON
// request to its standard input and reads one JSON reply. Both sides are
// here, with the two activations and the priming of the desktop agent (the
// app activated once, then new discoveries until the agent it carries is
// found).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/desktop.hpp"
#include "internal/platform/records.hpp"

namespace vq::platform {

inline constexpr std::string_view kDesktopActivateMode = "--desktop-activate";
inline constexpr std::string_view kMethodAppActivation = "app-activation";
inline constexpr std::string_view kMethodCodexProtocol = "codex-protocol";
inline constexpr std::string_view kMethodAppsFolder = "apps-folder";
inline constexpr std::string_view kDesktopActivationURI = "codex://threads/new?mode=codex";
inline constexpr std::string_view kAppsFolderPrefix = "shell:AppsFolder\\";

inline constexpr auto kActivationTimeout = std::chrono::seconds(20);
inline constexpr size_t kActivationRequestLimit = 2048;
inline constexpr auto kRegistrationCheckTimeout = std::chrono::seconds(15);
inline constexpr auto kPrimeTimeout = std::chrono::seconds(70);

// {"method","app_user_model_id"}.
struct activationRequest {
  std::string Method;
  std::string AppID;
};
// {"pid","windows_error","accepted"}.
struct activationReply {
  uint32_t PID = 0;          // as the activation service reports it; 0 for the shell methods
  uint32_t NativeError = 0;  // HRESULT or Windows error of the failed step
  bool Accepted = false;
};

std::string encodeActivationRequest(const activationRequest& r);
// Exactly one object with the two texts and nothing but white space after it.
std::optional<activationRequest> decodeActivationRequest(std::string_view bytes);
// One object and a line break.
std::string encodeActivationReply(const activationReply& r);
std::optional<activationReply> decodeActivationReply(std::string_view bytes);

// ---- parent side ----

struct ActivationResult {
  uint32_t pid = 0;
  uint32_t code = 0;  // the Windows code of a rejection
  base::Error error;
};
// Runs this program's own copy in the child mode with the method (at most
// 20 s, hidden, the Host's profile as current folder, the given
// environment). E_DESKTOP_REGISTRATION (bare), E_ACTIVATION_HELPER,
// E_ACTIVATION_REJECTED.
ActivationResult runActivationHelper(const base::Context& ctx, const std::vector<std::string>& environment,
                                     std::string_view method, const Host& host);

// ---- child side ----

// What the child asks of the system; tests script it.
struct activationOps {
  std::function<base::Result<std::vector<packageRecord>>(const base::Context&)> packages;
  std::function<activationReply(const std::string& appID)> application;
  std::function<activationReply(const std::string& target)> shell;
};
activationOps systemActivationOps();

int desktopActivationEntryWith(std::istream& in, std::ostream& out, const activationOps& ops);
// The child mode: 0 once a reply was written, 2 for every other outcome.
int DesktopActivationEntry(std::istream& in, std::ostream& out);

// COM application activation on a pinned single-threaded apartment, with
// the argument text of a new thread.
activationReply activateRegisteredApplication(const std::string& appID);
// ShellExecuteExW "open" of the target (pid always 0).
activationReply shellActivateDesktopTarget(const std::string& target);

// ---- priming ----

struct HostResult {
  Host host;
  base::Error error;
};

// What priming asks of the rest; tests script it.
struct primeOps {
  std::function<base::Result<std::vector<std::string>>()> environment;
  std::function<ActivationResult(const base::Context&, const std::vector<std::string>&, std::string_view method,
                                 const Host&)>
      activate;
  std::function<base::Error(const base::Context&, Host&)> discover;
  // Waits the pause; the context's error when it ends first.
  std::function<base::Error(const base::Context&, std::chrono::milliseconds)> pause;
};
primeOps systemPrimeOps();
inline const std::vector<std::chrono::milliseconds> kPrimePauses = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(6),
    std::chrono::seconds(8)};

HostResult primeDesktopAgentWith(const base::Context& ctx, const Host& host, const primeOps& ops);
// Activates the registered app once and waits, with growing pauses, for a
// discovery of the same user and session that finds its agent.
HostResult PrimeDesktopAgent(const base::Context& ctx, const Host& host);

}  // namespace vq::platform
