// The elevation handoff: an elevated start hands itself over to the same
// account, unelevated, in the same session, and the workflow refuses a run
// that stays elevated. The ladder is pure over a table of token services, so
// it runs on the host with fakes; tokenServicesOfSystem() are the real ones
// (POSIX: a process that is never elevated).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/setup/options.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"

namespace vq::setup {

struct adminIdentity {
  std::string SID;
  uint32_t Session = 0;
  bool Elevated = false;
};

// A token the services opened; dropping it closes it.
class adminToken {
 public:
  virtual ~adminToken() = default;
};
using adminTokenPtr = std::unique_ptr<adminToken>;

// The desktop shell's token and its identity.
struct shellAdmin {
  adminTokenPtr token;
  adminIdentity identity;
};

// What the handoff asks of the system, one function each.
struct tokenServices {
  std::function<base::Result<adminTokenPtr>()> processToken;
  std::function<base::Result<adminIdentity>(const adminToken&)> readAdminIdentity;
  // The token's elevation type is the default one (no split counterpart).
  std::function<bool(const adminToken&)> defaultElevationType;
  // None without a shell window.
  std::function<base::Result<std::optional<shellAdmin>>()> shellAdminToken;
  std::function<base::Result<adminTokenPtr>(const adminToken&)> linkedToken;
  std::function<base::Result<std::string>(const adminToken&)> profileFolder;
  std::function<base::Result<std::vector<std::string>>(const adminToken&)> defaultEnvironment;
  std::function<base::Error(const adminToken&, std::string_view exe, const std::vector<std::string>& args,
                            std::string_view dir, const std::vector<std::string>& env)>
      createAdminUserProcess;
  std::function<base::Result<std::string>()> ownExecutable;
  std::function<std::vector<std::string>()> environment;  // this process's NAME=value entries
  std::function<base::Result<std::string>()> systemFolder;
  // Runs the Windows PowerShell child of the shell relaunch to its end.
  std::function<base::Error(const base::Context&, base::Command)> runShellHelper;
  std::function<bool(const std::string& name)> eventExists;
  // Creates the ready event and holds it until the process exits.
  std::function<base::Error(const std::string& name)> createReadyEvent;
  std::function<base::Result<std::string>()> newHandoffID;
  // How long the shell relaunch waits for the copy's confirmation.
  std::chrono::milliseconds confirmWait{25000};
  std::chrono::milliseconds confirmPoll{100};
};

// The services of this system.
const tokenServices& tokenServicesOfSystem();
// The parts both systems share (executable, environment, ids, the helper
// run); each system's tokenServicesOfSystem() adds its token functions.
tokenServices sharedTokenServices();

// The shell relaunch's PowerShell script (behind the shared preamble).
extern const std::string_view explorerHandoffScript;

bool nativeUnsplitDesktop(bool defaultElevationType, const adminIdentity& current,
                          const std::optional<adminIdentity>& shell);
base::Error validateAdminTarget(const adminIdentity& current, const adminIdentity& target,
                                const std::optional<adminIdentity>& shell);
// "Local\Veltrasquimore-Ready-" + id for an id of 32 hexadecimal digits.
base::Result<std::string> handoffName(std::string_view id);
base::Error acknowledgeUserHandoff(const tokenServices& s, std::string_view id);

// Starts this program with `args` under `token` in the token's profile folder
// with its default environment (plus an absolute CODEX_HOME of this process).
base::Error launchAsInteractiveUser(const tokenServices& s, const adminIdentity& current,
                                    const std::optional<adminIdentity>& shell, const adminToken& token,
                                    const std::vector<std::string>& args);
// Asks the running desktop shell to start this program with `args` and a new
// "--user-handoff=<id>", then waits for the copy's ready event.
base::Error launchWithExplorer(const tokenServices& s, const base::Context& ctx, const adminIdentity& current,
                               const std::optional<adminIdentity>& shell, const adminToken* shellToken,
                               const std::vector<std::string>& args);

// The workflow's refusal of an elevated run.
base::Error rejectElevated(const tokenServices& s);
base::Error rejectElevated();

// True: an unelevated copy took over and this process ends with 0. `args`
// are this process's arguments after the program name.
base::Result<bool> restartUnelevated(const tokenServices& s, const Options& opts,
                                     const std::vector<std::string>& args);
base::Result<bool> restartUnelevated(const Options& opts, const std::vector<std::string>& args);

}  // namespace vq::setup
