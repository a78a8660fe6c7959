/*
 * Moves a start with administrator rights into a new unelevated process of the same account and
 * session, and tells the caller whether that copy took over. restartUnelevated reads this
 * process's identity, settles the cases that need no copy, then tries the shell's token, the
 * linked token and last a launch through the desktop shell. Both launch functions check the target
 * identity before they start anything. The shell launch yields no process to watch, so the copy
 * proves itself by creating an event named after a random id from its command line. rejectElevated
 * applies the same exception for an unsplit desktop, so the two agree on it.
 */
#include "cmd/setup/elevation.hpp"

#include "cmd/setup/profile.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/environment/environment.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/helper.hpp"

namespace vq::setup {

namespace {

base::Error fail(std::string_view text) { return base::NewError(std::string(text)); }

base::Error wrapSession(std::string_view message, const base::Error& cause) {
  return fault::Wrap(message, text::kOperationUserSession, cause);
}

constexpr std::string_view kHandoffPrefix = "--user-handoff=";

// The request the shell script reads from its standard input.
std::string shellLaunchRequest(std::string_view exe, const std::vector<std::string>& args, std::string_view dir) {
  // ShellExecute takes its arguments as one string, so each is quoted for Windows before joining;
  // an argument with a space then reaches the copy as one argument.
  std::vector<std::string> quoted;
  for (const std::string& a : args) quoted.push_back(base::QuoteWindowsArg(a));
  base::JsonWriter w;
  w.BeginObject();
  w.Key("path");
  w.String(exe);
  w.Key("args");
  w.String(base::JoinStrings(quoted, " "));
  w.Key("dir");
  w.String(dir);
  w.EndObject();
  return w.Take();
}

}  // namespace

// The request comes as JSON on standard input, so path and arguments are data and not script text.
// The script tries the desktop window's application object first, then an open window of the
// explorer.exe under WINDIR that offers one. With neither it throws before anything is launched.
const std::string_view explorerHandoffScript =
    "$ErrorActionPreference='Stop'; "
    "$request=[Console]::In.ReadToEnd() | ConvertFrom-Json; "
    "$shell=$null; "
    "$windows=[Activator]::CreateInstance([Type]::GetTypeFromCLSID('9BA05972-F6A8-11CF-A442-00A0C90A8F39')); "
    "try { $hwnd=0; $desktop=$windows.FindWindowSW(0, 0, 8, [ref]$hwnd, 1); "
    "if ($hwnd -ne 0 -and $desktop) { $shell=$desktop.Document.Application } } catch { $shell=$null }; "
    "if (-not $shell) { $explorer=Join-Path $env:WINDIR 'explorer.exe'; "
    "foreach ($w in $windows) { try { if ($w.FullName -ieq $explorer -and $w.Document.Application) "
    "{ $shell=$w.Document.Application; break } } catch {} } }; "
    "if (-not $shell) { throw 'E_ADMIN_SHELL: no interactive shell available' }; "
    "$shell.ShellExecute($request.path, $request.args, $request.dir, 'open', 1)";

tokenServices sharedTokenServices() {
  tokenServices s;
  s.ownExecutable = OwnExecutable;
  s.environment = base::CurrentEnvironment;
  s.newHandoffID = []() -> base::Result<std::string> {
    // 16 bytes give 32 hexadecimal digits, the length handoffName demands.
    auto bytes = base::RandomBytes(16);
    if (!bytes) return base::Fail(bytes.error());
    return base::HexLower(*bytes);
  };
  s.runShellHelper = [](const base::Context& ctx, base::Command cmd) {
    // Read before the call, because function arguments are evaluated in no fixed order and cmd
    // could already have been moved from.
    const auto grace = cmd.drain_grace;
    return platform::runHelper(ctx, text::kOperationUserSession, std::move(cmd), nullptr, grace).error;
  };
  return s;
}

// True for a desktop that is elevated as a whole, with no unelevated counterpart to hand over to:
// account A elevated in session 1 with the default type, and an elevated shell of A in session 1.
// An unelevated shell, no shell, or session 0 gives false.
bool nativeUnsplitDesktop(bool defaultElevationType, const adminIdentity& current,
                          const std::optional<adminIdentity>& shell) {
  return defaultElevationType && current.Elevated && current.Session != 0 && !current.SID.empty() && shell &&
         shell->SID == current.SID && shell->Session == current.Session && shell->Elevated;
}

// An empty SID is refused first, since two identities without one would otherwise compare as
// equal. The shell check is skipped when no shell identity is given, as launchWithExplorer does
// when the shell itself is the target.
base::Error validateAdminTarget(const adminIdentity& current, const adminIdentity& target,
                                const std::optional<adminIdentity>& shell) {
  if (current.SID.empty() || target.SID != current.SID || target.Session != current.Session || target.Elevated) {
    return fail(text::kErrAdminTarget);
  }
  if (shell && (shell->SID != current.SID || shell->Session != current.Session)) return fail(text::kErrAdminAccount);
  return {};
}

base::Result<std::string> handoffName(std::string_view id) {
  auto bytes = base::HexDecode(id);
  if (!bytes || bytes->size() != 16) return base::Fail(std::string(text::kErrAdminHandoffInvalid));
  return "Local\\Veltrasquimore-Ready-" + std::string(id);
}

base::Error acknowledgeUserHandoff(const tokenServices& s, std::string_view id) {
  auto name = handoffName(id);
  if (!name) return name.error();
  return s.createReadyEvent(*name);
}

base::Error launchAsInteractiveUser(const tokenServices& s, const adminIdentity& current,
                                    const std::optional<adminIdentity>& shell, const adminToken& token,
                                    const std::vector<std::string>& args) {
  auto target = s.readAdminIdentity(token);
  if (!target) return wrapSession(text::kCodeAdminToken, target.error());
  if (base::Error err = validateAdminTarget(current, *target, shell)) return err;
  auto exe = s.ownExecutable();
  if (!exe) return exe.error();
  auto profile = s.profileFolder(token);
  if (!profile || !base::path::win::IsAbs(*profile)) {
    return wrapSession(text::kCodeAdminProfile,
                       base::Join({fail(text::kAdminProfileMissing), profile ? base::Error() : profile.error()}));
  }
  auto env = s.defaultEnvironment(token);
  if (!env) return wrapSession(text::kCodeAdminEnvironment, env.error());
  std::vector<std::string> childEnv = *env;
  for (const std::string& e : s.environment()) {
    const size_t eq = e.find('=');
    // The name is matched without regard to ASCII case and the value is trimmed, so "codex_home=
    // D:\c" is passed on as CODEX_HOME with D:\c. A relative path is left out; the child starts in
    // the profile folder, where it could mean another place.
    if (eq == std::string::npos || !base::EqualFoldAscii(e.substr(0, eq), "CODEX_HOME")) continue;
    const std::string home(base::TrimSpace(std::string_view(e).substr(eq + 1)));
    if (base::path::win::IsAbs(home)) childEnv = environment::ForChild(childEnv, {{"CODEX_HOME", home}});
  }
  return s.createAdminUserProcess(token, *exe, args, *profile, childEnv);
}

base::Error launchWithExplorer(const tokenServices& s, const base::Context& ctx, const adminIdentity& current,
                               const std::optional<adminIdentity>& shell, const adminToken* shellToken,
                               const std::vector<std::string>& args) {
  if (!shell || !shellToken) return fail(text::kErrAdminShell);
  if (base::Error err = validateAdminTarget(current, *shell, std::nullopt)) return err;
  auto exe = s.ownExecutable();
  if (!exe) return exe.error();
  auto profile = s.profileFolder(*shellToken);
  if (!profile) return profile.error();
  if (!base::path::win::IsAbs(*profile)) return fail(text::kCodeAdminProfile);
  auto system = s.systemFolder();
  if (!system) return system.error();
  auto helperEnv = platform::WindowsHelperEnvironment(s.environment());
  if (!helperEnv) return helperEnv.error();
  auto id = s.newHandoffID();
  if (!id) return id.error();
  auto name = handoffName(*id);
  if (!name) return name.error();

  std::vector<std::string> relaunch = args;
  relaunch.push_back(std::string(kHandoffPrefix) + *id);
  // The time starts before the helper runs, so both share it: a helper that takes 5 s of the
  // default 25 s leaves 20 s for the polling.
  auto deadline = base::WithTimeout(ctx, s.confirmWait);
  base::Command cmd;
  cmd.path = base::path::win::Join(*system, "WindowsPowerShell\\v1.0\\powershell.exe");
  cmd.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
              platform::WindowsPowerShellScript(explorerHandoffScript)};
  cmd.env = *helperEnv;
  cmd.dir = *profile;
  cmd.stdin_data = shellLaunchRequest(*exe, relaunch, *profile);
  cmd.drain_grace = std::chrono::seconds(1);
  base::Error ran = s.runShellHelper(deadline.ctx, std::move(cmd));
  if (ran) {
    deadline.cancel();
    return ran;
  }
  // A helper that succeeded shows that the shell was asked, not that the copy runs, so the event
  // decides. It is looked for before each wait, and a copy that is already up costs no delay.
  for (;;) {
    if (s.eventExists(*name)) {
      deadline.cancel();
      return {};
    }
    if (deadline.ctx.WaitFor(s.confirmPoll)) break;
  }
  deadline.cancel();
  return fail(text::kErrAdminHandoffUnconfirmed);
}

base::Error rejectElevated(const tokenServices& s) {
  auto token = s.processToken();
  if (!token) return token.error();
  auto current = s.readAdminIdentity(**token);
  if (!current) return current.error();
  if (!current->Elevated) return {};
  auto shell = s.shellAdminToken();
  std::optional<adminIdentity> shellID;
  // Both layers are tested: a failed lookup and a desktop without a shell window leave shellID
  // empty, and the run is then refused.
  if (shell && *shell) shellID = (*shell)->identity;
  if (!shell || !nativeUnsplitDesktop(s.defaultElevationType(**token), *current, shellID)) {
    return fail(text::kErrElevated);
  }
  return {};
}

base::Error rejectElevated() { return rejectElevated(tokenServicesOfSystem()); }

base::Result<bool> restartUnelevated(const tokenServices& s, const Options& opts,
                                     const std::vector<std::string>& args) {
  if (!opts.sandbox.empty() || opts.diagnose) return false;
  auto token = s.processToken();
  base::Result<adminIdentity> current = token ? s.readAdminIdentity(**token) : base::Fail(token.error());
  if (!current) return base::Fail(wrapSession(text::kCodeAdminCheck, current.error()));
  // This process is the copy. It confirms by creating the event and returns false to go on with
  // the workflow; a copy that is still elevated stops with an error.
  if (!opts.userHandoff.empty()) {
    if (current->Elevated) return base::Fail(fail(text::kErrAdminHandoffElevated));
    if (base::Error err = acknowledgeUserHandoff(s, opts.userHandoff)) return base::Fail(err);
    return false;
  }
  if (!current->Elevated) return false;
  if (opts.keyStdin || opts.nonInteractive || opts.json) return base::Fail(fail(text::kErrElevatedAutomation));

  auto shell = s.shellAdminToken();
  if (!shell) return base::Fail(wrapSession(text::kCodeAdminSession, shell.error()));
  std::optional<adminIdentity> shellID;
  if (*shell) shellID = (*shell)->identity;
  if (shellID && (shellID->SID != current->SID || shellID->Session != current->Session)) {
    return base::Fail(fail(text::kErrAdminAccount));
  }
  if (nativeUnsplitDesktop(s.defaultElevationType(**token), *current, shellID)) return false;

  // Every copy carries the marker, so one that still comes up elevated stops
  // instead of relaunching itself again.
  auto id = s.newHandoffID();
  std::vector<std::string> marked = args;
  if (id) marked.push_back(std::string(kHandoffPrefix) + *id);
  auto viaToken = [&](const adminToken& t) {
    return id ? launchAsInteractiveUser(s, *current, shellID, t, marked) : id.error();
  };
  base::Error errA, errB, errC;
  if (shellID && !shellID->Elevated) {
    errA = viaToken(*(*shell)->token);
    if (!errA) return true;
  }
  {
    // The linked token is the other half of a split administrator logon. launchAsInteractiveUser
    // still checks that it is unelevated and of the same account and session.
    auto linked = s.linkedToken(**token);
    errB = linked ? viaToken(**linked) : linked.error();
    if (!errB) return true;
  }
  if (shellID && !shellID->Elevated) {
    // Takes args and not marked, because launchWithExplorer adds an id of its own and waits for
    // the event of that id.
    errC = launchWithExplorer(s, base::Context::Background(), *current, shellID, (*shell)->token.get(), args);
    if (!errC) return true;
  }
  return base::Fail(wrapSession(text::kErrAdminRelaunch, base::Join({errA, errC, errB})));
}

base::Result<bool> restartUnelevated(const Options& opts, const std::vector<std::string>& args) {
  return restartUnelevated(tokenServicesOfSystem(), opts, args);
}

}  // namespace vq::setup
