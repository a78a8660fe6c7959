/*
 * Settles which client programs and which model catalog a setup run works with, and records how
 * stopping the clients went. Functions that touch the system, such as installing, inspecting and
 * stopping, come in through Neighbours, while the code here orders the calls and judges their
 * results. A platform::Host describes what was found; steps that may change it return a new one,
 * which later steps must use in place of the old. PrepareCompatibleClients inspects the clients,
 * updates at most once, inspects again and then selects the catalog mode.
 */
#include "cmd/setup/clients.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "buildsettings.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/fspath.hpp"
#include "internal/base/json.hpp"
#include "internal/base/syserror.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/cli.hpp"

namespace vq::setup {

// Offline the bytes come from catalog::Bytes(), otherwise from fetch, and both then pass the same
// checks. A missing default model sets the error but leaves the snapshot filled, so callers must
// test the error and not the presence of models.
probe::CatalogFetch SelectionCatalogSnapshot(const base::Context& ctx, bool offline,
                                             const std::function<probe::CatalogFetch(const base::Context&,
                                                                                     std::string_view)>& fetch,
                                             const config::Settings& settings) {
  probe::CatalogFetch out;
  if (settings.CatalogURL.empty()) {
    out.error = base::NewError(std::string(text::kErrCatalogURLMissing));
    return out;
  }
  if (offline) {
    out.snapshot.SourceURL = settings.CatalogURL;
    out.snapshot.Bytes = catalog::Bytes();
  } else {
    out = fetch(ctx, settings.CatalogURL);
    if (out.error) return out;
  }
  // Refuses a snapshot that names another source than the configured address. The offline branch
  // sets the address itself and so passes.
  if (out.snapshot.SourceURL != settings.CatalogURL) {
    out.error = base::NewError(std::string(text::kErrCatalogSnapshotURL));
    return out;
  }
  auto models = catalog::Models(out.snapshot.Bytes);
  if (!models) {
    // Bytes that could not be read as a catalog are dropped; only the record of attempts is kept
    // with the error.
    probe::CatalogFetch empty;
    empty.snapshot.Attempts = out.snapshot.Attempts;
    empty.error = models.error();
    return empty;
  }
  out.snapshot.Models = *models;
  if (std::find(models->begin(), models->end(), settings.Model) == models->end()) {
    out.error = base::NewError(std::string(text::kErrCatalogDefault));
  }
  return out;
}

// Takes the first model of the hosted catalog as the selection, but only when no model was
// requested, the run is online and both addresses are the built-in one. Any doubt about the
// document falls back to settings.Model, so this function has no error to report.
std::string HostedSelection(const Options& opts, const config::Settings& settings,
                            const probe::RemoteCatalogSnapshot& snapshot) {
  if (!opts.model.empty() || opts.offline || settings.CatalogURL != build::kCatalogURL ||
      snapshot.SourceURL != settings.CatalogURL) {
    return settings.Model;
  }
  auto doc = base::ParseJson(snapshot.Bytes);
  if (!doc || !doc->IsObject()) return settings.Model;
  const base::JsonValue* models = doc->Find("models");
  if (!models || !models->IsArray() || models->items.empty()) return settings.Model;
  const base::JsonValue& first = models->items.front();
  const base::JsonValue* slug = first.Find("slug");
  const base::JsonValue* priority = first.Find("priority");
  const base::JsonValue* api = first.Find("supported_in_api");
  if (!slug || !slug->IsString()) return settings.Model;
  // The first entry counts only with priority 0, API support set to true and a slug that is
  // allowed; being first in the list is not enough.
  if (!priority || !priority->IsNumber() || priority->AsInt64() != 0) return settings.Model;
  if (!api || !api->IsBool() || !api->boolean) return settings.Model;
  if (!config::IsAllowedModel(slug->string)) return settings.Model;
  return slug->string;
}

// True only if no trace of a client was found. An incomplete desktop search counts as a possible
// client, so nothing is installed on the strength of a failed look.
bool NeedsFirstClient(const platform::Host& h) {
  return !h.Desktop && !h.DesktopDiscoveryIncomplete && !h.StandaloneCLI && h.StandaloneCLIPath.empty() &&
         h.CLI.empty() && h.DesktopCLI.empty() && h.UnverifiedCLI.empty();
}

// An unverified CLI counts here only without a standalone one. If it came bundled with the
// desktop, the desktop itself must also be missing.
bool UnverifiedClientOnly(const platform::Host& h) {
  if (h.UnverifiedCLI.empty() || h.StandaloneCLI) return false;
  // An unanswered desktop agent of an installed Desktop is primed later like a missing one.
  return h.UnverifiedCLISource != platform::kSourceDesktopBundled || !h.Desktop;
}

// Installs a CLI only when no client exists. Each failure returns the host that was passed in, so
// a half-finished result from ensure never replaces it; only a verified result is handed on.
HostOutcome EnsureFirstClient(const base::Context& ctx, const Progress& progress, const Neighbours& n,
                              const platform::Host& host) {
  if (base::Error err = ctx.Err()) return {host, err};
  if (!NeedsFirstClient(host)) return {host, {}};
  HostOutcome got = n.ensure(ctx, "cli", progress, host);
  if (got.error) return {host, got.error};
  // Tested before the required client, so that an incomplete search gets its own message and not
  // that of a missing CLI.
  if (got.host.DesktopDiscoveryIncomplete) return {host, base::NewError(std::string(text::kErrFirstClientDiscovery))};
  if (base::Error err = RequireSelectedClients("cli", got.host)) return {host, err};
  return got;
}

// Primes the desktop agent only if neither pending journal file exists. Either one means that
// recovery is outstanding, and the host is returned unchanged with an error.
HostOutcome PrepareRegisteredDesktop(const base::Context& ctx, const Neighbours& n, std::string_view home,
                                     const platform::Host& host, const PathRules& paths) {
  const std::string dir = paths.Join(paths.Join(paths.Join(home, "backups"), "veltrasquimore"), "history-v1");
  for (const char* name : {"pending.json", "pending-family.json"}) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and blocks.
    const auto st = std::filesystem::symlink_status(base::FsPath(paths.Join(dir, name)), ec);
    // Anything but a plain "does not exist" (also a failed look) blocks the priming.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      const base::Error err = base::WrapError(std::string(text::kErrDesktopRecovery),
                                              base::ErrorCodeError("symlink_status", ec));
      return {host, fault::Record(ctx, "desktop.history-journal", err)};
    }
    // An absent file may be reported as an error code or as the type not_found without one; both
    // let the loop go on.
    if (!ec && st.type() != std::filesystem::file_type::not_found) {
      return {host, base::NewError(std::string(text::kErrDesktopRecovery))};
    }
  }
  return n.primeDesktopAgent(ctx, host);
}

// The two tests exclude by word, so "both" runs through each of them. A CLI needs its path and
// version as well as the flag, and a desktop needs a path.
base::Error RequireSelectedClients(std::string_view word, const platform::Host& h) {
  if (word != "cli" && word != "desktop" && word != "both") return base::NewError(std::string(text::kErrClientSelection));
  if (word != "desktop" && (!h.StandaloneCLI || h.StandaloneCLIPath.empty() || h.StandaloneCLIVersion.empty())) {
    return base::NewError(std::string(text::kErrRequiredCLI));
  }
  if (word != "cli" && (!h.Desktop || h.Desktop->Path.empty())) {
    return base::NewError(std::string(text::kErrRequiredDesktop));
  }
  return {};
}

base::Result<std::map<std::string, std::string>> SelectedNativeClients(std::string_view word,
                                                                      const platform::Host& h) {
  if (base::Error err = RequireSelectedClients(word, h)) return base::Fail(err);
  std::map<std::string, std::string> out;
  if (word != "desktop") out["cli"] = h.StandaloneCLIPath;
  // This path may be empty, because the check above looks at the desktop and not at its agent.
  // capabilityPass turns an empty one into an error.
  if (word != "cli") out["desktop_agent"] = h.DesktopCLI;
  return out;
}

namespace {

// caps may be partly filled when error is set: it holds the clients inspected up to the failure.
struct Pass {
  std::vector<probe::CatalogCapability> caps;
  base::Error error;
};

// In a sandbox only the executables named in the options are inspected and the host's clients are
// ignored. Otherwise the word selects them, and the first failure ends the pass.
Pass capabilityPass(const base::Context& ctx, std::string_view word, std::string_view root, const Neighbours& n,
                    const Options& opts, const platform::Host& host, const PathRules& paths) {
  Pass pass;
  std::map<std::string, std::string> clients;  // ascending byte order of the names
  if (!opts.sandbox.empty()) {
    if (!opts.codexEXE.empty()) clients["isolated_cli"] = opts.codexEXE;
    if (!opts.desktopEXE.empty()) clients["desktop_agent"] = opts.desktopEXE;
  } else {
    auto selected = SelectedNativeClients(word, host);
    if (!selected) return {{}, selected.error()};
    clients = std::move(*selected);
  }
  // Remembers results by executable path, so two names for the same file cost one inspection.
  std::map<std::string, probe::CatalogCapability> byPath;
  const std::string scratch = paths.Join(root, "catalog-capability");
  for (const auto& [name, exe] : clients) {
    if (base::Error err = ctx.Err()) {
      pass.error = err;
      return pass;
    }
    if (name == "desktop_agent" && exe.empty()) {
      pass.error = base::NewError(std::string(text::kErrDesktopEngine));
      return pass;
    }
    auto seen = byPath.find(exe);
    if (seen == byPath.end()) {
      CapabilityOutcome got = n.inspectCatalogURLCapability(ctx, exe, scratch);
      if (got.error) {
        // The failed client is still added under its name, so a report can show where the pass
        // stopped.
        got.capability.Client = name;
        pass.caps.push_back(got.capability);
        pass.error = got.error;
        return pass;
      }
      seen = byPath.emplace(exe, got.capability).first;
    }
    // Works on a copy, as the remembered entry may serve another name with another version.
    probe::CatalogCapability cap = seen->second;
    cap.Client = name;
    if (name == "cli") cap.Version = host.StandaloneCLIVersion;
    if (name == "desktop_agent") cap.Version = host.DesktopCLIVersion;
    pass.caps.push_back(cap);
  }
  return pass;
}

std::string desktopVersion(const platform::Host& h) { return h.Desktop ? h.Desktop->Version : ""; }

}  // namespace

// Returns whatever is known at each exit, so the caller can report a failure with the host,
// warnings and repair details gathered by then.
CompatibleClients PrepareCompatibleClients(const base::Context& ctx, std::string_view word, std::string_view root,
                                           const Progress& progress, const Neighbours& n,
                                           const CompatibilityUpdate& update, const Options& opts,
                                           const platform::Host& host, const config::Settings& settings,
                                           const probe::RemoteCatalogSnapshot& snapshot) {
  CompatibleClients out{host, settings, {}, {}, {}, {}};
  Pass pass = capabilityPass(ctx, word, root, n, opts, host, n.paths);
  if (pass.error) {
    out.mode.Clients = pass.caps;
    out.error = pass.error;
    return out;
  }
  // Only a desktop agent known to lack URL support triggers an update. An unknown answer does not,
  // and neither does a sandbox run.
  const bool needsUpdate = opts.sandbox.empty() && std::any_of(pass.caps.begin(), pass.caps.end(), [](const auto& c) {
                             return c.Client == "desktop_agent" && c.Known && !c.SupportsURL;
                           });
  if (needsUpdate) {
    out.repair.attempted = true;
    out.repair.code = text::kCodeCatalogURLUnsupported;
    out.repair.before_version = desktopVersion(host);
    UpdateOutcome up = update(ctx, progress, host);
    // Host, version and warnings are copied before the error is tested, so a failed update still
    // leaves its traces in the result.
    out.host = up.host;
    out.repair.after_version = desktopVersion(up.host);
    out.warnings = up.warnings;
    if (up.error) {
      out.error = up.error;
      return out;
    }
    // Inspects again with the updated host, whose paths and versions may differ. There is no
    // second update; selectCatalogMode deals with any support still missing.
    pass = capabilityPass(ctx, word, root, n, opts, out.host, n.paths);
    if (pass.error) {
      out.error = pass.error;
      return out;
    }
  }
  probe::CatalogModeOutcome mode = n.selectCatalogMode(pass.caps, settings, snapshot);
  out.settings = mode.settings;
  out.mode = mode.report;
  out.error = mode.error;
  return out;
}

// Reduces an error to a code fit for a report: "E_BUSY: text" gives E_BUSY. A prefix that is too
// long or holds digits or lower-case letters gives the general code instead, so free text never
// gets through. No error gives an empty string.
std::string ShutdownCode(const base::Error& err) {
  if (!err) return "";
  const std::string t = err.Text();
  const std::string prefix = t.substr(0, t.find(':'));
  const bool shaped = prefix.size() >= 2 && prefix.size() <= 64 && prefix.starts_with("E_") &&
                      std::all_of(prefix.begin(), prefix.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
  return shaped ? prefix : std::string(text::kCodeShutdownUnconfirmed);
}

namespace {

// Searches the error tree depth first and returns the first node that carries process facts, or
// null. The depth limit bounds the recursion. The pointer is borrowed, so use it only while err is
// still held.
const ProcessCloseFacts* closeFacts(const base::Error& err, int depth = 0) {
  if (!err || depth > 64) return nullptr;
  if (auto f = dynamic_cast<const ProcessCloseFacts*>(err.Node())) return f;
  for (const auto& c : err.Unwrap()) {
    if (auto f = closeFacts(c, depth + 1)) return f;
  }
  return nullptr;
}

}  // namespace

// Tries to stop the clients and records the attempt in r. A failed stop is not returned as an
// error: it shows up in the measurement and as a warning, and only a cancelled context is
// returned.
base::Error AttemptShutdown(const base::Context& ctx, Result& r, std::string_view phase, const Neighbours& n,
                            const platform::Host& host) {
  if (base::Error err = ctx.Err()) return err;
  const base::Error stopErr = n.stop(ctx, host);
  // Runs even after a failed stop, since the clients may be gone all the same. That case gives
  // roots_absent true but confirmed false.
  const base::Error checkErr = n.assertStopped(host);
  ShutdownMeasurement m;
  m.phase = phase;
  m.confirmed = !stopErr && !checkErr;
  m.roots_absent = !checkErr;
  m.stop_code = ShutdownCode(stopErr);
  m.check_code = ShutdownCode(checkErr);
  if (const ProcessCloseFacts* f = closeFacts(stopErr)) {
    m.process_id = f->ProcessID();
    m.windows_error = f->WindowsCode();
  }
  r.shutdown.push_back(m);
  // Each attempt adds a measurement, but the warning appears once however many attempts fail.
  if (!m.confirmed && std::find(r.warnings.begin(), r.warnings.end(), text::kWarnShutdown) == r.warnings.end()) {
    r.warnings.emplace_back(text::kWarnShutdown);
  }
  return ctx.Err();
}

}  // namespace vq::setup
