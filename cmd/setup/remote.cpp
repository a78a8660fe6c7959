/*
 * Flattens a workflow Result and its events into a diagnostics document whose facts are a map of
 * dotted keys to strings. RemoteDocument fills in state, stage and message, lets fixedFacts write
 * a chosen set of keys, then has optional records written as JSON, parsed back and walked into the
 * same map. The order matters, because walked facts stop once the map is full, so earlier sections
 * take room from later ones. The whole document goes through diagnostics::Clean at the end.
 */
#include <charconv>
#include <cmath>
#include <set>

#include "buildsettings.hpp"
#include "cmd/setup/report.hpp"
#include "cmd/setup/texts.hpp"
#include "internal/base/strings.hpp"

namespace vq::setup {

namespace {

// Compared with the size of the whole map, so the fixed facts use up part of it. Only walk obeys
// this limit; facts assigned directly are still written beyond it.
constexpr size_t kWalkedFactLimit = 240;
constexpr size_t kWalkedListLimit = 20;

std::string yesNo(bool b) { return b ? "true" : "false"; }

// The order of the tests sets the priority: a sandbox run reads "sandbox" even with a nonzero exit
// code. A nonzero exit after a complete installation is "configured_with_warnings", not "failed".
std::string state(const Result& r, bool final) {
  if (!final) return "running";
  if (r.sandbox) return "sandbox";
  if (r.canceled_by_user) return "canceled";
  if (r.exit_code == 0) return "succeeded";
  return r.installation_complete ? "configured_with_warnings" : "failed";
}

// Looks for a code from the most specific source to the least: message, technical details, then
// warnings. With exit code 0 only the message can supply one, and the result may be empty.
std::string errorCode(const Result& r) {
  std::string code = diagnostics::Code(r.message);
  // For a failed history migration the migration's own code replaces even one found in the
  // message, provided diagnostics::Code accepts it.
  if (r.exit_code != 0 && r.stage == "history-migration" && r.thread_migration && !r.thread_migration->Code.empty()) {
    if (std::string tm = diagnostics::Code(r.thread_migration->Code); !tm.empty()) code = tm;
  }
  if (code.empty() && r.exit_code != 0 && !r.canceled_by_user) {
    // Only a detail whose operation is the stage the run ended in counts, so a code from an
    // earlier step is not blamed for this failure.
    for (const auto& d : r.technical_details) {
      if (d.operation == r.stage && !d.code.empty()) {
        code = d.code;
        break;
      }
    }
  }
  if (code.empty() && r.exit_code != 0) {
    for (const auto& w : r.warnings) {
      // This assigns the outer code instead of declaring a new one, so the match survives the
      // loop.
      if (code = diagnostics::Code(w); !code.empty()) break;
    }
  }
  return code;
}

// Keys of an optional record appear only when the record exists, so a missing key means "no
// record", which differs from "false".
void fixedFacts(const Result& r, std::map<std::string, std::string>& f) {
  f["installation_complete"] = yesNo(r.installation_complete);
  f["repair_edition"] = yesNo(r.edition == "repair");
  f["catalog_attempts"] = std::to_string(r.catalog_attempts);
  f["login_pending"] = yesNo(r.login_pending);
  f["client_opened"] = yesNo(r.client_opened);
  f["client_launch_failed"] = yesNo(r.client_launch_failed);
  if (const auto& g = r.completion_guide) {
    f["completion_guide.attempted"] = yesNo(g->Attempted);
    f["completion_guide.dispatched"] = yesNo(g->Dispatched);
    f["completion_guide.code"] = g->Code;
  }
  f["sandbox"] = yesNo(r.sandbox);
  f["client"] = r.client;
  if (const auto& c = r.catalog_compatibility) {
    f["catalog_compatibility.mode"] = c->Mode;
    f["catalog_compatibility.automatic_refresh"] = yesNo(c->AutomaticRefresh);
    f["catalog_compatibility.client_count"] = std::to_string(c->Clients.size());
    for (size_t i = 0; i < c->Clients.size(); ++i) {
      const auto& cap = c->Clients[i];
      // The index is part of the key: the second client's version is stored under
      // "catalog_compatibility.clients.1.version".
      const std::string p = "catalog_compatibility.clients." + std::to_string(i) + ".";
      f[p + "client"] = cap.Client;
      f[p + "version"] = diagnostics::Scrub(cap.Version, 128);
      f[p + "known"] = yesNo(cap.Known);
      f[p + "supports_url"] = yesNo(cap.SupportsURL);
      f[p + "supports_snapshot"] = yesNo(cap.SupportsLocalSnapshot);
    }
  }
  if (const auto& c = r.compatibility_repair) {
    f["compatibility_repair.attempted"] = yesNo(c->attempted);
    f["compatibility_repair.code"] = c->code;
    f["compatibility_repair.before_version"] = diagnostics::Scrub(c->before_version, 128);
    f["compatibility_repair.after_version"] = diagnostics::Scrub(c->after_version, 128);
  }
  if (const auto& h = r.host) {
    f["host.os"] = h->OS;
    f["host.build"] = std::to_string(h->Build);
    f["host.architecture"] = h->Architecture;
    f["host.cli_version"] = h->CLIVersion;
    f["host.cli_source"] = h->CLISource;
    f["host.desktop_cli_version"] = h->DesktopCLIVersion;
    f["host.standalone_cli"] = yesNo(h->StandaloneCLI);
    f["host.conflict_count"] = std::to_string(h->Conflicts.size());
    if (h->Desktop) {
      f["host.desktop_version"] = h->Desktop->Version;
      f["host.registration_verified"] = yesNo(h->Desktop->RegistrationVerified);
    }
  }
}

// Text members are walked into facts only under these names, at whatever depth they occur; text
// under another name is dropped. Adding a name here therefore sends that member from every walked
// section.
const std::set<std::string, std::less<>>& takenTextMembers() {
  static const std::set<std::string, std::less<>> names = {
      "code", "stop_code", "check_code", "method", "requested_mode", "login", "model", "returned_model", "phase"};
  return names;
}

// Recurses through the JSON and extends the key at each level: {"clients":[{"known":true}]} under
// "gateway" gives "gateway.clients.0.known" = "true".
void walk(const base::JsonValue& v, const std::string& prefix, std::map<std::string, std::string>& f) {
  if (f.size() >= kWalkedFactLimit) return;
  switch (v.kind) {
    case base::JsonKind::Object:
      for (const auto& [name, member] : v.members) {
        if (f.size() >= kWalkedFactLimit) return;
        // Skipped at every depth. RemoteDocument later adds totals taken from the migration
        // entries and the configuration backups.
        if (name == "entries" || name == "backups" || name == "catalog_models") continue;
        const std::string key = prefix + "." + name;
        if (member.IsString()) {
          if (takenTextMembers().contains(name)) f[key] = diagnostics::Scrub(member.string, 512);
          continue;
        }
        walk(member, key, f);
      }
      return;
    case base::JsonKind::Array:
      for (size_t i = 0; i < v.items.size() && i < kWalkedListLimit; ++i) {
        walk(v.items[i], prefix + "." + std::to_string(i), f);
      }
      return;
    case base::JsonKind::Bool:
      f[prefix] = yesNo(v.boolean);
      return;
    case base::JsonKind::Number:
      // A number that can't be read as a double adds no fact.
      if (auto d = v.AsDouble()) f[prefix] = FactNumber(*d);
      return;
    default:
      return;  // text outside an object member, and null
  }
}

// Going through JSON means a record type needs only a WriteJson overload to be walked. If the text
// fails to parse, the section adds nothing.
template <class T>
void walkSection(std::string_view name, const T& record, std::map<std::string, std::string>& f) {
  base::JsonWriter w;
  WriteJson(w, record);
  const std::string json = w.Take();
  auto v = base::ParseJson(json);
  if (v) walk(*v, std::string(name), f);
}

template <class T>
void walkOptional(std::string_view name, const std::optional<T>& record, std::map<std::string, std::string>& f) {
  if (record) walkSection(name, *record, f);
}

}  // namespace

// Without a precision, to_chars gives the shortest text that reads back as the same double: 250000
// stays "250000", 1500000 becomes "1.5e+06" and 0.00005 becomes "5e-05".
std::string FactNumber(double x) {
  char buf[64];
  const double mag = std::fabs(x);
  // Zero is excluded because it is below 1e-4 and would otherwise print as "0e+00".
  const bool exponent = mag != 0 && (mag >= 1e6 || mag < 1e-4);
  auto res = std::to_chars(buf, buf + sizeof buf, x,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// While the run is not final, exit code and error code keep their defaults and the message is a
// fixed text, so a half-finished Result is not reported as an outcome.
diagnostics::Document RemoteDocument(const Result& r, const std::vector<diagnostics::Event>& events, bool final) {
  diagnostics::Document d;
  d.details = r.technical_details;
  d.version = build::kVersion;
  d.state = state(r, final);
  d.stage = r.stage.empty() ? "preflight" : r.stage;
  d.warnings = r.warnings;
  d.events = events;
  if (final) {
    d.exit_code = r.exit_code;
    d.error_code = errorCode(r);
    d.message = r.message;
  } else {
    d.message = text::kRunningMessage;
  }
  fixedFacts(r, d.facts);
  walkOptional("gateway", r.gateway, d.facts);
  // The named results are wrapped in one object, so the name becomes the second part of each key,
  // after "native".
  if (!r.native.empty()) {
    base::JsonWriter w;
    w.BeginObject();
    for (const auto& [name, res] : r.native) {
      w.Key(name);
      probe::WriteJson(w, res);
    }
    w.EndObject();
    const std::string json = w.Take();
    if (auto v = base::ParseJson(json)) walk(*v, "native", d.facts);
  }
  walkOptional("configuration", r.configuration, d.facts);
  walkOptional("desktop_launch", r.desktop_launch, d.facts);
  for (size_t i = 0; i < r.shutdown.size() && i < kWalkedListLimit; ++i) {
    walkSection("shutdown." + std::to_string(i), r.shutdown[i], d.facts);
  }
  walkOptional("thread_migration", r.thread_migration, d.facts);
  walkOptional("model_selection", r.model_selection, d.facts);
  walkOptional("project_models", r.project_models, d.facts);
  walkOptional("removal", r.removal, d.facts);
  walkOptional("install_consent", r.install_consent, d.facts);
  // Counts entries per code: three entries with code "E_X" give "history_errors.e_x" = "3".
  // Entries without a code are left out.
  if (r.thread_migration) {
    std::map<std::string, int> counts;
    for (const auto& e : r.thread_migration->Entries) {
      if (std::string code = diagnostics::Code(e.Code); !code.empty()) ++counts[code];
    }
    for (const auto& [code, n] : counts) d.facts["history_errors." + base::ToLowerAscii(code)] = std::to_string(n);
  }
  if (r.configuration) d.facts["configuration.backup_count"] = std::to_string(r.configuration->backups.size());
  // Must stay last so that it covers every fact and message set above.
  return diagnostics::Clean(std::move(d));
}

}  // namespace vq::setup
