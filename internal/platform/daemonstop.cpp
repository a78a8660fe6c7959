/*
 * Works in two phases. Planning groups the listed processes by the home of their known daemon
 * image and ties each pid file to one process by pid, creation time, owner and session; a home
 * with a running daemon that no pid file names is refused. Stopping reads the pid files again,
 * holds a handle to each recorded process, runs the client's stop command with CODEX_HOME set, and
 * then waits for the daemon. Only an updater that is still running after that is terminated
 * directly.
 */
#include "internal/platform/daemonstop.hpp"

#include <algorithm>
#include <charconv>

#include "internal/base/path.hpp"
#include "internal/base/process.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/clients.hpp"
#include "internal/platform/daemon.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::platform {

namespace {

namespace np = base::path::native;

base::Error scope() { return base::NewError(std::string(kErrDaemonScope)); }

// The whole text has to be a decimal number above zero that fits 64 bits: "12x" fails because
// parsing ends before the x, and "0" is refused by its value.
std::optional<uint64_t> startTime(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

// The pointer leads into host.daemonImages and holds only while that map keeps the entry; null
// means the image is no known daemon.
const managedDaemonImage* imageOf(const Host& host, const std::string& image) {
  auto it = host.daemonImages.find(normalizeImage(image));
  return it == host.daemonImages.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<daemonRecord> readDaemonRecord(const std::string& home, std::string_view name) {
  std::string storage;
  auto doc = readDaemonJSON(np::Join(np::Join(home, "app-server-daemon"), name), &storage);
  if (!doc) return base::Fail(doc.error());
  const base::JsonValue* pid = doc->IsObject() ? doc->Find("pid") : nullptr;
  const base::JsonValue* start = doc->IsObject() ? doc->Find("processStartTime") : nullptr;
  auto value = pid ? pid->AsInt64() : std::nullopt;
  // The pid is read as a signed 64-bit value and checked before the cast, so -1 or 4294967296 is
  // refused instead of wrapping to another pid.
  if (!value || *value < 0 || *value > UINT32_MAX || !start || !start->IsString()) return base::Fail(scope());
  return daemonRecord{static_cast<uint32_t>(*value), start->string};
}

base::Result<std::vector<daemonStopPlan>> planManagedDaemonStops(const std::vector<processInfo>& processes,
                                                                 const Host& host) {
  std::map<uint32_t, const processInfo*> by_pid;
  std::map<std::string, managedDaemonImage> homes;
  for (const auto& p : processes) {
    by_pid.emplace(p.PID, &p);
    // Several processes of one home share one entry, so a daemon and its updater give one plan.
    if (const managedDaemonImage* image = imageOf(host, p.Image)) homes[image->home] = *image;
  }
  std::vector<daemonStopPlan> plans;
  for (const auto& [home, image] : homes) {
    if (!image.current || !image.current()) return base::Fail(scope());
    daemonStopPlan plan{image, {}};
    for (std::string_view file : {kDaemonPidFile, kDaemonUpdaterPidFile}) {
      auto record = readDaemonRecord(home, file);
      if (!record) {
        // A missing file only means that this role has no record; a file that exists but cannot be
        // read or parsed refuses the whole plan.
        if (safeio::sys::IsNotFound(record.error())) continue;
        return base::Fail(scope());
      }
      auto start = startTime(record->processStartTime);
      auto it = by_pid.find(record->pid);
      if (!start || it == by_pid.end()) return base::Fail(scope());
      const processInfo& p = *it->second;
      const managedDaemonImage* own = imageOf(host, p.Image);
      // A pid can be reused, so the creation time must match too: a later process under the old
      // pid has another one.
      if (p.Created != *start || p.InspectError || p.OwnerSID != host.ownerSID || p.SessionID != host.SessionID ||
          !own || normalizeImage(own->home) != normalizeImage(home) || !own->current || !own->current()) {
        return base::Fail(scope());
      }
      plan.records.emplace(std::string(file), p);
    }
    // The reverse check: each process running from this home's image must be in a pid file, or the
    // stop would leave it out.
    for (const auto& p : processes) {
      const managedDaemonImage* own = imageOf(host, p.Image);
      if (!own || own->home != home) continue;
      bool recorded = false;
      for (const auto& [file, r] : plan.records) recorded = recorded || r.PID == p.PID;
      if (!recorded) return base::Fail(scope());
    }
    if (plan.records.empty()) return base::Fail(scope());
    plans.push_back(std::move(plan));
  }
  return plans;  // the map kept the homes in byte order
}

base::Result<std::vector<std::string>> daemonStopEnvironment(const std::vector<std::string>& environment,
                                                             const std::string& home) {
  if (!np::IsAbs(home) || safeio::CheckPath(home)) return base::Fail(scope());
  auto env = WindowsHelperEnvironment(environment);
  if (!env) return env;
  env->push_back("CODEX_HOME=" + home);
  return env;
}

base::Error stopManagedDaemon(const base::Context& ctx, const std::string& home, const std::string& executable,
                              const std::function<bool()>& current, const std::map<std::string, processInfo>& records,
                              const Host& host) {
  if (base::Error e = ctx.Err()) return e;
  if (base::Error e = validateScope(host)) return e;
  if (!current || !current()) return scope();
  // Handles are opened before the command runs and kept to the end: a handle stays with its
  // process even when the pid is given to another one afterwards.
  std::map<std::string, processHandle> handles;
  for (const auto& [file, recorded] : records) {
    auto again = readDaemonRecord(home, file);
    if (!again || again->pid != recorded.PID || again->processStartTime != std::to_string(recorded.Created)) {
      return scope();
    }
    // Only the updater is ever terminated from here, so only its handle asks for that right.
    auto handle = sys::openProcess(recorded.PID, file == kDaemonUpdaterPidFile);
    if (!handle) return scope();
    if (!sameProcess(recorded, inspectProcessHandle(handle->get(), recorded))) return scope();
    handles.emplace(file, std::move(*handle));
  }
  auto env = daemonStopEnvironment(base::CurrentEnvironment(), home);
  if (!env) return env.error();

  base::Command cmd;
  cmd.path = executable;
  cmd.args.assign(std::begin(kCliDaemonStop), std::end(kCliDaemonStop));
  cmd.env = std::move(*env);
  cmd.dir = home;
  auto limited = base::WithTimeout(ctx, kDaemonStopTimeout);
  HelperRun run = runHelper(limited.ctx, "client.daemon-stop", std::move(cmd), nullptr);
  limited.cancel();
  // A failed command ends the stop here, before the updater could be terminated.
  if (run.error) return fault::Wrap("E_DAEMON_STOP", "client.daemon-stop", run.error);

  if (auto it = handles.find(std::string(kDaemonPidFile)); it != handles.end()) {
    if (sys::waitProcess(it->second, kDaemonExitWait) != waitResult::exited) {
      return base::NewError(std::string(kErrDaemonStillOpen));
    }
  }
  if (auto it = handles.find(std::string(kDaemonUpdaterPidFile)); it != handles.end()) {
    // A zero wait only asks for the state; an updater that has already ended needs nothing more.
    const waitResult now = sys::waitProcess(it->second, std::chrono::milliseconds(0));
    if (now == waitResult::failed) return scope();
    if (now == waitResult::exited) return {};
    if (base::Error e = ctx.Err()) return e;
    const processInfo& recorded = records.at(std::string(kDaemonUpdaterPidFile));
    if (!current()) return scope();
    if (!sameProcess(recorded, inspectProcessHandle(it->second.get(), recorded))) {
      // An updater that is ending can no longer be inspected; one that ends now was left alone.
      if (sys::waitProcess(it->second, kDaemonExitWait) == waitResult::exited) return {};
      return scope();
    }
    if (!sys::terminateProcess(it->second)) return base::NewError(std::string(kErrUpdaterRefused));
    // The call above only starts the termination, so success is reported once the exit has been
    // seen.
    if (sys::waitProcess(it->second, kDaemonExitWait) != waitResult::exited) {
      return base::NewError(std::string(kErrUpdaterStillOpen));
    }
  }
  return {};
}

}  // namespace vq::platform
