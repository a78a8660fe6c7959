/*
 * Builds the Host record by running a fixed sequence of system queries and stopping at the first
 * fatal error. discoverWith takes the queries from a discoverOps table, and Discover supplies the
 * real ones from systemDiscoverOps. Later steps rely on earlier ones: the session selects the
 * process snapshot, the user's SID judges the shell's owner, and that snapshot feeds the package
 * fallback and the daemon search. A failed package query is not fatal at once; its error is held
 * until the fallback records and the command-line clients are known.
 */
#include "internal/platform/discover.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/daemon.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/helper.hpp"
#include "internal/platform/sys.hpp"
#include "internal/base/process.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::platform {

namespace {

namespace np = base::path::native;

// The architecture is copied into a string because %s needs a terminated text, which a string_view
// does not promise. snprintf cuts a longer message to fit the buffer.
std::string platformError(const windowsVersion& v, std::string_view arch) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kErrPlatformFormat, unsigned{v.major}, unsigned{v.minor}, unsigned{v.build}, unsigned{v.productType},
                std::string(arch).c_str());
  return buf;
}

}  // namespace

std::string architectureOf(uint16_t machine) {
  switch (machine) {
    case 0x014C: return "386";
    case 0x8664: return "amd64";
    case 0xAA64: return "arm64";
    default: return "unknown";
  }
}

std::vector<std::string> conflictNames(const std::vector<std::string>& entries) {
  // The set gives the sorted order and merges duplicates: "codex_api_key=" and "CODEX_API_KEY="
  // yield one name.
  std::set<std::string> found;
  for (const auto& e : entries) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = base::ToUpperAscii(std::string_view(e).substr(0, eq));
    if (name == "CODEX_API_KEY" || name == "CODEX_ACCESS_TOKEN") found.insert(name);
  }
  return std::vector<std::string>(found.begin(), found.end());
}

std::string searchPathFor(std::string_view name, std::string_view path_value) {
#ifdef _WIN32
  const char list_sep = ';';
#else
  const char list_sep = ':';
#endif
  for (const auto& raw : base::Split(path_value, std::string(1, list_sep))) {
    std::string dir(base::TrimSpace(raw));
    // PATH entries may be quoted. An entry of just two quotes becomes empty and is dropped by the
    // next check.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Relative entries such as ".." would resolve against the current folder, so they are not
    // searched.
    if (dir.empty() || !np::IsAbs(dir)) continue;
    const std::string candidate = np::Join(dir, name);
    // A failed or empty lookup moves on to the next entry, as does a directory of that name.
    auto st = safeio::sys::Lstat(candidate, false);
    if (st && *st && !(*st)->directory) return candidate;
  }
  return "";
}

base::Error discoverWith(const base::Context& ctx, Host& out, const discoverOps& ops) {
  // 1: a fresh record, written out on every way out.
  Host h;
  h.knownImages.emplace();
  // Its destructor runs after the return value is made and before `h` is destroyed, so early
  // returns also hand over what was gathered. Whatever `out` held before is replaced.
  struct writeBack {
    Host& from;
    Host& to;
    ~writeBack() { to = from; }
  } finally{h, out};

  // 2-4: the platform.
  auto version = ops.version();
  // A failed version query leaves zeros, so the refusal below still has numbers to print: "Windows
  // 0.0, build 0, tipo 0".
  windowsVersion v = version ? *version : windowsVersion{};
  h.Build = v.build;
  // Set before the platform check so that a refused host is still described. Build 21999 gives
  // "Windows 10" and 22000 "Windows 11".
  h.OS = v.build >= 22000 ? "Windows 11" : "Windows 10";
  h.Architecture = ops.architecture();
  if (!version || v.major != 10 || v.productType != 1 || v.build < 19045) {
    return base::NewError(platformError(v, h.Architecture));
  }
  // 5-7: who and where.
  h.selfPID = ops.pid();
  auto session = ops.session(h.selfPID);
  if (!session) return fault::Wrap(kErrSession, "discovery.session", session.error());
  h.SessionID = *session;
  auto sid = ops.sid();
  if (!sid) return sid.error();
  h.ownerSID = *sid;
  auto profile = ops.folder(knownFolder::Profile);
  if (!profile) return fault::Wrap(kErrProfile, "discovery.profile", profile.error());
  h.Profile = *profile;
  auto local = ops.folder(knownFolder::LocalAppData);
  if (!local) return fault::Wrap(kErrLocalAppData, "discovery.local-app-data", local.error());
  h.LocalAppData = *local;
  // 8-9.
  if (h.Architecture == "unknown") return base::NewError(std::string(kErrArchitecture));
  auto conflicts = ops.conflicts();
  if (!conflicts) return conflicts.error();
  h.Conflicts = *conflicts;
  // 10-12: the inventory, the parent chain and the session's shell.
  auto inventory = ops.snapshot(h.SessionID);
  if (!inventory) return inventory.error();
  h.ParentCodex = hasCodexAncestor(*inventory, h.selfPID);
  for (const auto& p : *inventory) {
    // Refuses only on a proven foreign owner: a shell that could not be inspected, or that has no
    // SID, does not stop the run.
    if (base::EqualFoldAscii(p.Name, "explorer.exe") && p.SessionID == h.SessionID && !p.InspectError &&
        !p.OwnerSID.empty() && p.OwnerSID != h.ownerSID) {
      return base::NewError(std::string(kErrWrongUser));
    }
  }
  // 13-15: the desktop package.
  auto queried = ops.packages(ctx);
  std::vector<packageRecord> records;
  base::Error query_error;
  if (queried) {
    records = std::move(*queried);
  } else {
    // Held back, not returned: the fallback sources may still give a desktop, and the error counts
    // later only if they give no record at all.
    query_error = queried.error();
    records = ops.repository();
    auto running = ops.running(*inventory);
    records.insert(records.end(), running.begin(), running.end());
  }
  for (const auto& r : records) {
    auto d = desktopFromManifest(r);
    if (!d) {
      (void)fault::Record(ctx, "discovery.desktop-manifest", d.error());  // the record is skipped
      continue;
    }
    // Images are registered for each readable package, not just for the one chosen below, so older
    // installed versions are known as well.
    addKnown(h, d->Path);
    addKnown(h, np::Join(np::Dir(d->Path), "Codex.exe"));
    // The comparison is strict, so of two equal versions the earlier record stays. In the fallback
    // that favours the repository over running processes.
    if (!h.Desktop || versionGreater(d->Version, h.Desktop->Version)) h.Desktop = *d;
  }
  // Records without one usable manifest are an error; no records at all is not, because a
  // standalone client may be enough.
  if (!records.empty() && !h.Desktop) return base::NewError(std::string(kErrDesktopManifest));
  // 16-17: the command-line clients.
  std::string roaming;
  // A missing roaming folder is not fatal; the client search then gets an empty path.
  if (auto r = ops.folder(knownFolder::RoamingAppData)) roaming = *r;
  std::vector<std::string> shims;
  for (const char* shim : {"codex.cmd", "codex.ps1"}) {
    if (std::string found = ops.search(shim); !found.empty()) shims.push_back(found);
  }
  if (base::Error e = discoverCLI(ctx, h, ops.search("codex.exe"), roaming, ops.probe, shims)) return e;
  // Runs after discoverCLI because it judges whether the clients found there can stand in for the
  // desktop that could not be queried.
  if (query_error && records.empty()) {
    if (base::Error e = acceptStandaloneAfterPackageFailure(ctx, h, query_error)) return e;
  }
  // 18-19: the managed daemons of the Codex homes.
  std::vector<std::string> homes = {np::Join(h.Profile, ".codex")};
  if (auto env = ops.getenv("CODEX_HOME")) {
    const std::string home(base::TrimSpace(*env));
    // Skips a CODEX_HOME that names the default home in another spelling, so that the same home is
    // not searched twice.
    if (np::IsAbs(home) && normalizeImage(home) != normalizeImage(homes[0])) homes.push_back(home);
  }
  return discoverManagedDaemons(ctx, h, *inventory, homes);
}

discoverOps systemDiscoverOps() {
  discoverOps ops;
  ops.version = sys::windowsVersionInfo;
  ops.architecture = nativeArchitecture;
  ops.pid = sys::currentPID;
  ops.session = sys::sessionOf;
  ops.sid = currentSID;
  ops.folder = sys::knownFolderPath;
  ops.conflicts = environmentConflicts;
  ops.snapshot = snapshotProcesses;
  ops.packages = queryPackages;
  ops.repository = repositoryPackages;
  ops.running = runningPackages;
  // Reads PATH anew at each search; an unset variable counts as empty and finds nothing.
  ops.search = [](std::string_view name) { return searchPathFor(name, base::GetEnv("PATH").value_or("")); };
  ops.probe = cliVersion;
  ops.getenv = [](std::string_view name) { return base::GetEnv(name); };
  return ops;
}

base::Error Discover(const base::Context& ctx, Host& out) { return discoverWith(ctx, out, systemDiscoverOps()); }

}  // namespace vq::platform
