/*
 * Starts the desktop app with a checked environment and proves success by watching for a window
 * that lasts. A launch begins with a direct start, looks the package up again, and then works
 * through the remaining methods until one is proved, recording each try in the report. All tries
 * share one working Host, which rediscovery may replace. The steps that touch the system are
 * passed in as functions, so the order of methods and the timing of the watch can be driven
 * without a real desktop.
 */
#include "internal/platform/desktoplaunch.hpp"

#include <algorithm>
#include <optional>

#include "internal/base/encoding.hpp"
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/activation.hpp"
#include "internal/platform/errors.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::platform {

namespace {

namespace np = base::path::native;

// An entry without "=" is returned whole, because find then gives npos. The result points into the
// entry and must not outlive it.
std::string_view entryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// 0 means that the error carries no system code.
uint32_t windowsCode(const base::Error& e) {
  const auto code = base::SystemErrorCode(e);
  return code ? static_cast<uint32_t>(*code) : 0;
}

// The condition for every method that starts the app by its registration and not by its path.
bool registered(const Host& host) {
  return host.Desktop && host.Desktop->RegistrationVerified && !host.Desktop->AppUserModelID.empty();
}

}  // namespace

// ---- the launch environment ----

base::Error validateDesktopEnvironment(const std::vector<std::string>& environment) {
  // Each of the two names must occur exactly once with a value. Names compare without case, as
  // Windows treats them, so "openai_api_key" counts as a second occurrence.
  for (std::string_view name : {"OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
    int seen = 0;
    for (const std::string& e : environment) {
      if (e.find('\0') != std::string::npos) return base::NewError(kErrLaunchEnvInvalid);
      if (!base::EqualFoldAscii(entryName(e), name)) continue;
      const size_t eq = e.find('=');
      // "OPENAI_API_KEY=" has its sign at 14 and a size of 15, so it is a name without a value.
      if (eq == std::string::npos || eq + 1 == e.size()) return base::NewError(kErrLaunchEnvIncomplete);
      ++seen;
    }
    // A count of 0 ends here as well: a missing name gives the same error as a repeated one.
    if (seen != 1) return base::NewError(kErrLaunchEnvDuplicate);
  }
  // Other credentials are refused by name alone, even with an empty value.
  for (const std::string& e : environment) {
    const std::string_view name = entryName(e);
    if (base::EqualFoldAscii(name, "CODEX_API_KEY") || base::EqualFoldAscii(name, "CODEX_ACCESS_TOKEN")) {
      return base::NewError(kErrLaunchEnvConflict);
    }
  }
  return {};
}

std::optional<std::u16string> windowsEnvironmentBlock(const std::vector<std::string>& entries) {
  // An empty entry would end the block early and an embedded NUL would split one entry in two.
  for (const std::string& e : entries) {
    if (e.empty() || e.find('\0') != std::string::npos || e.find('=') == std::string::npos) return std::nullopt;
  }
  std::vector<std::string> sorted = entries;
  // Windows expects the block sorted without regard to case. Entries that compare equal keep the
  // caller's order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return base::ToUpperAscii(a) < base::ToUpperAscii(b);
  });
  std::string joined;
  for (const std::string& e : sorted) {
    joined += e;
    joined.push_back('\0');
  }
  // Each entry ends with a NUL and one more ends the block: A=1 and B=2 give A=1, NUL, B=2, NUL,
  // NUL. An empty block still needs two, hence the next line.
  joined.push_back('\0');
  if (sorted.empty()) joined.push_back('\0');
  return base::Utf8ToUtf16(joined);
}

base::Result<std::u16string> desktopEnvironmentBlock(const std::vector<std::string>& environment) {
  if (auto e = validateDesktopEnvironment(environment)) return base::Fail(e);
  auto block = windowsEnvironmentBlock(environment);
  if (!block) return base::Fail(kErrLaunchEnvBare);
  return *block;
}

// ---- one launch ----

base::Error launchPause(const base::Context& ctx, std::chrono::milliseconds duration) {
  if (ctx.WaitFor(duration)) return ctx.Err();
  return {};
}

base::Error launchDesktopWith(const base::Context& ctx, const std::vector<std::string>& environment,
                              const RediscoverFunc& rediscover, const StartFunc& start, const ObserveFunc& observe,
                              const PauseFunc& pause, const Host& host, DesktopLaunchReport& report) {
  report = DesktopLaunchReport{};
  // Created before the first return, so the list is present, if empty, even when the launch is
  // refused.
  report.Attempts.emplace();
  if (auto e = ctx.Err()) return e;
  if (auto e = validateDesktopEnvironment(environment)) return e;
  if (!host.Desktop) return base::NewError(kErrDesktopMissing);

  // Later tries must use the rediscovered package, while the caller's host stays as it was.
  Host current = host;
  auto unstable = [&report] {
    return std::count_if(report.Attempts->begin(), report.Attempts->end(),
                         [](const DesktopLaunchAttempt& a) { return a.Code == kCodeDesktopUnstable; });
  };
  // One method: start, watch, record. True once a stable window was proved.
  auto attempt = [&](std::string_view method) {
    // A cancelled launch adds no attempt to the report.
    if (ctx.Done()) return false;
    const desktopStart started = start(ctx, environment, method, current);
    DesktopLaunchAttempt a{std::string(method), "", started.code};
    if (started.error) {
      (void)fault::Record(ctx, "desktop-launch." + std::string(method), started.error);  // kept for the report
      a.Code = kCodeDesktopStart;
    } else {
      const desktopObservation seen = observe(ctx, started.pid, current);
      // A process alone proves nothing: a known pid, a window and its lasting are needed together.
      if (seen.stable && seen.window && seen.pid > 0) {
        report.Method = std::string(method);
        report.PID = seen.pid;
        report.ProcessVerified = true;
        report.WindowObserved = true;
        if (method != kMethodAppsFolder) report.RequestedMode = std::string(kRequestedModeCodex);
        // The environment is known to have reached the app only if the watched process is the very
        // one started with it. If pid 40 was started but the window belongs to 52, this stays
        // false.
        report.ExplicitEnvironment = (method == kMethodDirect || method == kMethodStoreAlias) &&
                                     started.pid == seen.pid && started.pid > 0;
      } else {
        // Unstable means that a window was seen but did not last, which counts towards the limit
        // of two below.
        a.Code = seen.window && seen.pid > 0 ? kCodeDesktopUnstable : kCodeDesktopNotObserved;
      }
    }
    report.Attempts->push_back(std::move(a));
    return report.ProcessVerified;
  };

  if (attempt(kMethodDirect)) return {};
  // Taken now, because current may be replaced by the rediscovery.
  const std::string firstPath = normalizeImage(current.Desktop->Path);
  const bool firstUnstable = unstable() > 0;

  // Rediscovery works on a copy, so a failure leaves the host of the first try in use.
  Host refreshed = current;
  base::Error again = rediscover(ctx, refreshed);
  if (again || !refreshed.Desktop) {
    if (!again) again = base::NewError(kErrDesktopRediscoveryBare);
    (void)fault::Record(ctx, "desktop-launch.rediscovery", again);  // an attempt record, not a launch failure
    report.Attempts->push_back({std::string(kAttemptRediscovery), std::string(kCodeDesktopRediscovery), 0});
  } else {
    current = std::move(refreshed);
    report.RegistrationRefreshed = true;
  }
  if (auto e = pause(ctx, kRediscoveryPause)) return e;

  // Bound only after current has its final value; the tries below do not change it.
  const Desktop& desktop = *current.Desktop;
  const bool isRegistered = registered(current);
  // A second direct start is made if the path changed, if no registered method can follow, or if
  // there is no alias and the first try was not unstable. With an unchanged path and a registered
  // package that has an alias, the alias comes next instead.
  if (normalizeImage(desktop.Path) != firstPath || !isRegistered || (!desktop.storeAlias && !firstUnstable)) {
    if (attempt(kMethodDirect)) return {};
  }
  if (isRegistered) {
    report.AppUserModelID = desktop.AppUserModelID;
    if (desktop.storeAlias && unstable() < 2 && attempt(kMethodStoreAlias)) return {};
    for (std::string_view method : {kMethodAppActivation, kMethodCodexProtocol, kMethodAppsFolder}) {
      // Two unstable windows end the launch, since the app does start and further methods would
      // only open it again.
      if (ctx.Done() || unstable() > 1) break;
      if (attempt(method)) return {};
    }
  }
  // Cancellation takes precedence over the summary of the tries.
  if (auto e = ctx.Err()) return e;
  return base::NewError(unstable() == 0 ? kErrDesktopLaunch : kErrDesktopUnstable);
}

base::Error LaunchDesktopMeasured(const base::Context& ctx, const std::vector<std::string>& environment,
                                  const Host& host, DesktopLaunchReport& report) {
  // Cleared before the scope check, so a refusal can't leave the results of an earlier launch in
  // the report.
  report = DesktopLaunchReport{};
  if (auto e = validateScope(host)) return e;
  return launchDesktopWith(ctx, environment, refreshLaunchPackage, startDesktopMethod, observeDesktop, launchPause,
                           host, report);
}

desktopStart startDesktopMethod(const base::Context& ctx, const std::vector<std::string>& environment,
                                std::string_view method, const Host& host) {
  if (method == kMethodDirect || method == kMethodStoreAlias) {
    auto created = createDesktopProcess(environment, method == kMethodStoreAlias, host);
    if (!created) return {0, windowsCode(created.error()), created.error()};
    // The watch goes by pid, so nothing of the created process is held open meanwhile.
    closeDesktopProcess(*created);
    return {created->pid, 0, {}};
  }
  const ActivationResult activated = runActivationHelper(ctx, environment, method, host);
  if (activated.error) {
    // The helper's own code is preferred; the one inside the error is used only when that is 0.
    return {0, activated.code ? activated.code : windowsCode(activated.error), activated.error};
  }
  return {activated.pid, 0, {}};
}

base::Result<std::u16string> desktopStartBlock(const std::vector<std::string>& environment, const Host& host) {
  // The image must already be in knownImages, so a host changed by rediscovery passes only because
  // refreshLaunchPackageFrom adds the new path.
  if (!host.Desktop || !host.knownImages || !host.knownImages->contains(normalizeImage(host.Desktop->Path)) ||
      !nativeExecutable(host.Desktop->Path) || !np::IsAbs(host.Profile)) {
    return base::Fail(kErrDesktopMissingBare);
  }
  return desktopEnvironmentBlock(environment);
}

base::Result<std::string> desktopStoreAliasPath(const Host& host) {
  const auto refused = [] { return base::Fail(kErrDesktopAlias); };
  if (!host.Desktop || !host.Desktop->RegistrationVerified || !host.Desktop->storeAlias ||
      !np::IsAbs(host.LocalAppData)) {
    return refused();
  }
  const std::string& id = host.Desktop->AppUserModelID;
  const size_t bang = id.find('!');
  // Position 0 would mean an empty family name.
  if (bang == std::string::npos || bang == 0) return refused();
  const std::string family = id.substr(0, bang);
  // The family becomes a folder name below, so the id is rebuilt from the package's full name and
  // must come out identical. A family that fails the rule gives "", which never equals an id
  // containing "!".
  if (registeredAppID(host.Desktop->Package, family, id.substr(bang + 1)) != id) return refused();
  const std::string folder =
      np::Join(np::Join(np::Join(host.LocalAppData, "Microsoft"), "WindowsApps"), family);
  if (auto e = safeio::CheckPath(folder)) return base::Fail(e);
  return np::Join(folder, kStoreAliasName);
}

base::Error refreshLaunchPackageFrom(const std::vector<packageRecord>& packages, Host& host) {
  std::optional<Desktop> best;
  for (const packageRecord& record : packages) {
    auto d = desktopFromManifest(record);
    // A record that doesn't decode or isn't verified is passed over and doesn't fail the refresh.
    if (!d || !d->RegistrationVerified) continue;
    // Strictly greater, so the first of two equal versions is kept.
    if (!best || versionGreater(d->Version, best->Version)) best = std::move(*d);
  }
  if (!best) return base::NewError(kErrDesktopRediscoveryBare);
  host.Desktop = *best;
  addKnown(host, best->Path);
  return {};
}

base::Error refreshLaunchPackage(const base::Context& ctx, Host& host) {
  auto packages = queryPackages(ctx);
  if (!packages) return packages.error();
  return refreshLaunchPackageFrom(*packages, host);
}

// ---- the watch ----

bool desktopProcessMatches(const Host& host, const processInfo& process) {
  // Creation time and owner must be known, as an unset value could otherwise match by accident.
  // Owner, session and image together tie the process to this user's desktop.
  return host.Desktop && !process.InspectError && process.Created != 0 && !process.OwnerSID.empty() &&
         process.OwnerSID == host.ownerSID && process.SessionID == host.SessionID &&
         normalizeImage(process.Image) == normalizeImage(host.Desktop->Path);
}

processInfo selectDesktopWindow(const std::vector<processInfo>& processes, uint32_t preferred,
                                const WindowVerifyFunc& verify, const Host& host) {
  processInfo lowest;
  for (const processInfo& p : processes) {
    // The window check comes last, so it runs only for processes that already match.
    if (p.PID == 0 || !desktopProcessMatches(host, p) || !verify(host, p)) continue;
    if (p.PID == preferred) return p;
    // Without the preferred process the lowest pid wins, which makes the choice independent of the
    // snapshot's order: from 30 and 12 it is 12. A pid of 0 means that none qualified.
    if (lowest.PID == 0 || p.PID < lowest.PID) lowest = p;
  }
  return lowest;
}

observeOps systemObserveOps() {
  observeOps ops;
  ops.snapshot = snapshotProcesses;
  ops.verify = verifiedDesktopWindow;
  ops.exited = processHasExited;
  ops.pause = launchPause;
  ops.now = [] { return std::chrono::steady_clock::now(); };
  return ops;
}

desktopObservation observeDesktopWith(const base::Context& ctx, uint32_t started, const Host& host,
                                      const observeOps& ops, std::chrono::milliseconds stable,
                                      std::chrono::milliseconds limit) {
  auto limited = base::WithTimeout(ctx, limit);
  const auto begin = ops.now();
  std::optional<processInfo> current;
  auto firstSeen = begin;
  // The last pid seen with a window, kept even after that window is gone.
  uint32_t proved = 0;
  desktopObservation out;
  bool done = false;
  while (!done && !limited.ctx.Done() && ops.now() - begin < limit) {
    auto processes = ops.snapshot(host.SessionID);
    if (!processes) {
      // A failed snapshot breaks the proof, so the stable time starts over.
      current.reset();
    } else if (processInfo chosen = selectDesktopWindow(*processes, started, ops.verify, host); chosen.PID != 0) {
      // Compared as processes and not by pid alone, since a pid can be reused; a different process
      // restarts the clock.
      if (!current || !sameProcess(*current, chosen)) {
        current = chosen;
        firstSeen = ops.now();
      }
      proved = chosen.PID;
      if (ops.now() - firstSeen >= stable) {
        out = {chosen.PID, true, true};
        done = true;
      }
    } else if (current && ops.exited(current->PID)) {
      out = {current->PID, true, false};
      done = true;
    } else {
      current.reset();
    }
    if (!done && ops.pause(limited.ctx, kObservePoll)) break;
  }
  limited.cancel();
  if (done) return out;
  // Out of time: a window seen at some point gives an unstable result, and none at all gives pid
  // 0.
  return {proved, proved != 0, false};
}

desktopObservation observeDesktop(const base::Context& ctx, uint32_t started, const Host& host) {
  return observeDesktopWith(ctx, started, host, systemObserveOps(), kStableTime);
}

}  // namespace vq::platform
