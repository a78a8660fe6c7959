// The migration entry and its native policy gate.
#include <filesystem>
#include <system_error>

#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/base/path.hpp"
#include "internal/base/syserror.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/helper.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_entry.hpp"
#include "internal/probe/history_guard.hpp"
#include "internal/probe/history_restore.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

namespace {

namespace np = base::path::native;
constexpr std::string_view kOperation = "history-migration.native";
// Symbolic-ref text for the scratch project's .git/HEAD; no such branch is created there.
constexpr std::string_view kHead = "ref: refs/heads/migration\n";

// A bare code to the caller; what caused it goes to the run's failure collector.
base::Error recorded(const base::Context& ctx, std::string_view suffix, const base::Error& cause) {
  // An empty cause skips the record, and a failure to record doesn't alter the code returned.
  if (cause) (void)fault::Record(ctx, kOperation, cause);
  return migrationError(suffix);
}

// Going through u8string makes the path decode as UTF-8; a plain char string would use the ANSI
// code page on Windows.
std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

struct userFile {
  std::string path;
  safeio::Snapshot before;
  bool unchanged() const {
    // Reads the file afresh; one that can no longer be read counts as changed.
    auto now = safeio::Read(path);
    return now && safeio::Same(*now, before);
  }
};

}  // namespace

base::Result<std::string> newNativeFolder(std::string_view root) {
  for (int i = 0; i < 16; ++i) {
    std::string dir = np::Join(root, "native-" + base::RandomHex(8));
    std::error_code ec;
    // False without an error means a directory of that name already exists, so the loop draws
    // another; a real error ends it at once.
    if (std::filesystem::create_directory(fsPath(dir), ec)) {
      if (base::Error e = safeio::PrivateDir(dir)) return base::Fail(e);
      return dir;
    }
    if (ec) return base::Fail(base::ErrnoError("native.folder", ec.value()));
  }
  return base::Fail(base::NewError("native: nenhum nome livre"));
}

// Each entry becomes the key=value argument of one -c flag; the inner quotes around file belong to
// the value. A test compares the list in this exact order.
std::vector<std::string> migrationOverrides() {
  return {"features.hooks=false",        "features.codex_hooks=false",     "features.plugins=false",
          "features.apps=false",         "features.memories=false",        "features.shell_snapshot=false",
          "features.remote_control=false", "analytics.enabled=false",      "notify=[]",
          "cli_auth_credentials_store=\"file\""};
}

// Touches histories only once the client's managed requirements are judged compatible; tests pass
// a scripted starter.
base::Error dispatchMigration(const base::Context& ctx, const migrationStarter& start, std::string_view home,
                              const StopCheck& stop, const config::Settings& settings,
                              const std::vector<std::string>& catalog, ThreadMigrationReport& report) {
  auto rpc = start(ctx);
  if (!rpc) return recorded(ctx, "POLICY_UNVERIFIED", rpc.error());
  // The client is closed before the reply is examined, so every path below has let go of it, the
  // migration itself included.
  auto reply = (*rpc)->call(ctx, "configRequirements/read", std::nullopt);
  (*rpc)->close();
  if (!reply) return recorded(ctx, "POLICY_UNVERIFIED", reply.error());
  auto doc = base::ParseJson(*reply);
  // An explicit null means no requirements and passes with an empty map; a missing member or
  // another type, as in {} or {"requirements":[]}, leaves the policy unknown.
  const base::JsonValue* req = doc && doc->IsObject() ? doc->Find("requirements") : nullptr;
  if (!req || !(req->IsObject() || req->IsNull())) {
    return recorded(ctx, "POLICY_UNVERIFIED", doc ? base::Error() : doc.error());
  }
  std::map<std::string, std::string> members;
  for (const auto& [name, value] : req->members) members[name] = std::string(value.raw);
  if (!compatibleMigrationRequirements(members)) return migrationError("MANAGED_POLICY");
  // Moving back skips the catalog check, so the configured model need not be listed there.
  if (settings.Provider == kRestoreProvider) return moveBackLocalHistories(ctx, home, stop, report);
  auto selection = migrationSelection(settings.Provider, settings.Model, catalog);
  if (!selection) return selection.error();
  return migrateLocalHistories(ctx, home, historyJournalFolder(home), settings.Provider, stop, {}, *selection,
                               report);
}

// Order matters: checks, snapshots, scratch work, then the comparison. Exits before the comparison
// leave both Unchanged flags as the caller passed them.
base::Error MigrateThreads(const base::Context& ctx, std::string_view executable, std::string_view home,
                           std::string_view scratch, const StopCheck& stop, const config::Settings& settings,
                           const std::vector<std::string>& catalog, ThreadMigrationReport& report) {
  // Every exit goes through here, so the error and the report agree; on success Complete stays as
  // dispatchMigration left it.
  auto finish = [&](base::Error err) {
    if (err) {
      report.Complete = false;
      report.Code = migrationCode(err);
    }
    return err;
  };
  // 1 to 5: the executable, the home, the machine policy, no running client.
  if (executable.empty()) return finish(migrationError("UNAVAILABLE"));
  if (base::Error e = platform::ValidateConsoleExecutable(executable)) {
    return finish(recorded(ctx, "EXECUTABLE", e));
  }
  if (base::Error e = safeio::CheckPath(home)) return finish(e);
  if (base::Error e = CheckHostConfigLayers()) return finish(e);
  // First stop check; the starter asks again just before launching the child, and the callback is
  // also handed on to the driver.
  if (stop) {
    if (base::Error e = stop()) return finish(recorded(ctx, "CLIENT_ACTIVE", e));
  }
  // 6: what must stay as it is.
  std::vector<userFile> files;
  // The order fixes the indexes used at the end: files[0] is auth.json, files[1] is config.toml.
  for (std::string_view name : {"auth.json", "config.toml"}) {
    std::string path = np::Join(home, name);
    auto snap = safeio::Read(path);
    if (!snap) return finish(snap.error());
    files.push_back({std::move(path), *snap});
  }

  // The lambda lets a failure inside return early and still reach the preservation check, after
  // the guard and scratch objects are destroyed.
  base::Error err = [&]() -> base::Error {
    // 7, 8: the scratch folder with the shadow profile and a minimal repository.
    if (base::Error e = safeio::PrivateDir(scratch)) return e;
    auto dir = newNativeFolder(scratch);
    if (!dir) return recorded(ctx, "DIRECTORY", dir.error());
    // Removes the folder on every later exit from the lambda. Declared before the guard, it is
    // destroyed after it.
    struct removal {
      std::string root, dir;
      ~removal() { removeOwnedSchemaScratch(root, dir); }
    } remove{std::string(scratch), *dir};
    const std::string project = np::Join(*dir, "project");
    const std::string profile = np::Join(*dir, "profile");
    const std::string app_data = np::Join(profile, "AppData");
    for (const std::string& d : {project, np::Join(project, ".git"), np::Join(app_data, "Roaming"),
                                 np::Join(app_data, "Local"), np::Join(profile, "Temp")}) {
      if (base::Error e = safeio::PrivateDir(d)) return e;
    }
    if (base::Error e = safeio::WritePrivate(np::Join(np::Join(project, ".git"), "HEAD"), kHead)) return e;

    // 9 to 11: the guard, the child's environment and overrides.
    auto guard = networkGuard::Start();
    if (!guard) return recorded(ctx, "NETWORK_GUARD", guard.error());
    std::vector<std::string> env = schemaEnvironment(profile, home);
    const std::string proxy = "http://" + (*guard)->address();
    for (std::string_view name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
      env.push_back(std::string(name) + "=" + proxy);
    }
    // An empty list exempts no host, so loopback names are sent to the guard too.
    env.push_back("NO_PROXY=");
    env.push_back("no_proxy=");
    std::vector<std::string> args;
    for (auto& o : migrationOverrides()) {
      args.push_back("-c");
      args.push_back(std::move(o));
    }

    // 12, 13: the policy request, then the driver (the guard stays up until it ends).
    migrationStarter start = [&](const base::Context& c) -> base::Result<std::unique_ptr<migrationRPC>> {
      // A client may have started since the first check. This refusal leaves dispatchMigration as
      // POLICY_UNVERIFIED, not CLIENT_ACTIVE.
      if (stop) {
        if (base::Error e = stop()) return base::Fail(e);
      }
      auto child = startRPCArgs(c, executable, project, env, args);
      if (!child) return base::Fail(child.error());
      if (base::Error e = (*child)->initialize(c)) {
        (*child)->close();
        return base::Fail(e);
      }
      return std::unique_ptr<migrationRPC>(std::move(*child));
    };
    base::Error run = dispatchMigration(ctx, start, home, stop, settings, catalog, report);
    (*guard)->close();
    return run;
  }();

  // 14: the preservation check replaces any other error.
  report.AuthUnchanged = files[0].unchanged();
  report.ConfigUnchanged = files[1].unchanged();
  // A changed file outranks the run's own result, even a success; an earlier error is recorded
  // first so that its cause isn't lost.
  if (!report.AuthUnchanged || !report.ConfigUnchanged) {
    if (err) (void)fault::Record(ctx, kOperation, err);
    err = migrationError("PRESERVATION");
  }
  return finish(err);
}

}  // namespace vq::probe
