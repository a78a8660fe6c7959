/*
 * Builds the outcome document of a setup run and turns it into JSON. BaseResult gives a value that
 * already reads as a failure, and Failure takes such a value and returns it with error details,
 * message, exit code and status set. Both text forms go through the one WriteJson for Result, so
 * the compact output and the local report hold the same keys in the same order. The order of the
 * statements in that function is the key order of the output.
 */
#include "cmd/setup/result.hpp"

#include "buildsettings.hpp"
#include "cmd/setup/outcome.hpp"
#include "cmd/setup/texts.hpp"

namespace vq::setup {

// The start value counts as not done: a caller that returns it unchanged reports the
// not-configured status and kInput, although exit_code in the struct itself defaults to 0. Of the
// sandbox option only the fact that a path was given is kept, not the path.
Result BaseResult(const Options& opts) {
  Result r;
  r.schema_version = 1;
  r.status = text::kStatusNotConfigured;
  r.exit_code = exitcode::kInput;
  r.stage = "preflight";
  r.edition = opts.repair ? "repair" : "installer";
  r.reused_managed_key = opts.reusedKey;
  r.version = build::kVersion;
  r.sandbox = !opts.sandbox.empty();
  r.not_measured.assign(text::kNotMeasured.begin(), text::kNotMeasured.end());
  return r;
}

// Works on its own copy, so the caller must use the returned value. Details are appended, which
// keeps those of an earlier call, and r.stage must name the failing step beforehand because it
// goes into each of them.
Result Failure(Result r, int exit_code, std::string_view message, const std::vector<base::Error>& errors) {
  for (const auto& err : errors) {
    // An empty Error is skipped, so callers can pass errors that may not have occurred without
    // checking them first.
    if (err) r.technical_details.push_back(fault::Describe(r.stage, err));
  }
  r.message = fault::Scrub(message, fault::kMessageLimit);
  r.exit_code = exit_code;
  r.status = r.installation_complete ? text::kStatusVerificationPending : text::kStatusNotCompleted;
  return r;
}

namespace {

// WriteJson is called unqualified so that the record's own namespace can supply the overload, as
// for engine::Report or probe::GatewayResult. An absent record writes neither a key nor a null.
template <class T>
void optionalRecord(base::JsonWriter& w, std::string_view key, const std::optional<T>& rec) {
  if (!rec) return;
  w.Key(key);
  WriteJson(w, *rec);
}

template <class T>
void nonEmptyList(base::JsonWriter& w, std::string_view key, const std::vector<T>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& item : list) WriteJson(w, item);
  w.EndArray();
}

void nonEmptyStrings(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) w.Key(key).Strings(list);
}

// int64_t is long on some platforms and long long on others; the cast hands the writer the same
// type on each without changing the value.
long long n(int64_t v) { return static_cast<long long>(v); }

}  // namespace

void WriteJson(base::JsonWriter& w, const CompatibilityRepairReport& r) {
  w.BeginObject().Member("attempted", r.attempted).MemberOmitEmpty("code", r.code);
  w.MemberOmitEmpty("before_version", r.before_version).MemberOmitEmpty("after_version", r.after_version);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ShutdownMeasurement& m) {
  w.BeginObject().Member("phase", m.phase).Member("confirmed", m.confirmed);
  w.MemberOmitEmpty("stop_code", m.stop_code).MemberOmitEmpty("check_code", m.check_code);
  w.Member("roots_absent", m.roots_absent);
  if (m.process_id) w.Key("process_id").Uint(m.process_id);
  if (m.windows_error) w.Key("windows_error").Uint(m.windows_error);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const InstallConsent& c) {
  w.BeginObject().Member("client", c.client).Member("required", c.required).Member("accepted", c.accepted);
  w.Member("source", c.source).EndObject();
}

// A new field of Result needs its own statement here and an entry in the key list of the
// EveryKeyInTableOrder test. Use Member for a key that readers may count on, and MemberOmitEmpty
// or one of the helpers for a key that may be absent.
void WriteJson(base::JsonWriter& w, const Result& r) {
  w.BeginObject();
  w.Member("edition", r.edition);
  w.MemberOmitEmpty("reused_managed_key", r.reused_managed_key);
  w.MemberOmitEmpty("catalog_attempts", n(r.catalog_attempts));
  w.MemberOmitEmpty("chat_followup_only", r.chat_followup_only);
  if (!r.technical_details.empty()) {
    w.Key("technical_details");
    fault::WriteJson(w, r.technical_details);
  }
  w.MemberOmitEmpty("report_id", r.report_id);
  w.MemberOmitEmpty("duration_ms", n(r.duration_ms));
  if (!r.diagnostic_events.empty()) {
    w.Key("diagnostic_events");
    diagnostics::WriteJson(w, r.diagnostic_events);
  }
  optionalRecord(w, "diagnostic_delivery", r.diagnostic_delivery);
  w.MemberOmitEmpty("panic_stack", r.panic_stack);
  w.Member("schema_version", r.schema_version).Member("version", r.version).Member("status", r.status);
  w.Member("exit_code", r.exit_code).Member("stage", r.stage).Member("message", r.message);
  w.Member("installation_complete", r.installation_complete);
  w.MemberOmitEmpty("ferretkit_skill", r.ferretkit_skill).MemberOmitEmpty("workspace_network", r.workspace_network);
  w.Member("login_pending", r.login_pending).Member("sandbox", r.sandbox);
  w.MemberOmitEmpty("client", r.client);
  optionalRecord(w, "host", r.host);
  optionalRecord(w, "configuration", r.configuration);
  optionalRecord(w, "gateway", r.gateway);
  if (!r.native.empty()) {
    w.Key("native").BeginObject();
    for (const auto& [name, res] : r.native) {
      w.Key(name);
      WriteJson(w, res);
    }
    w.EndObject();
  }
  optionalRecord(w, "thread_migration", r.thread_migration);
  optionalRecord(w, "model_selection", r.model_selection);
  optionalRecord(w, "project_models", r.project_models);
  optionalRecord(w, "catalog_compatibility", r.catalog_compatibility);
  optionalRecord(w, "compatibility_repair", r.compatibility_repair);
  optionalRecord(w, "removal", r.removal);
  w.Member("client_opened", r.client_opened);
  optionalRecord(w, "desktop_launch", r.desktop_launch);
  optionalRecord(w, "completion_guide", r.completion_guide);
  nonEmptyStrings(w, "warnings", r.warnings);
  nonEmptyList(w, "shutdown", r.shutdown);
  // Written without the empty check that warnings gets, so the key stays even when the list has no
  // entries.
  w.Key("not_measured").Strings(r.not_measured);
  w.Member("finished_at", r.finished_at);
  optionalRecord(w, "install_consent", r.install_consent);
  w.MemberOmitEmpty("canceled_by_user", r.canceled_by_user);
  w.Member("shared_default_home", r.shared_default_home);
  w.MemberOmitEmpty("client_launch_failed", r.client_launch_failed);
  w.MemberOmitEmpty("desktop_download_url", r.desktop_download_url);
  nonEmptyStrings(w, "progress_events", r.progress_events);
  w.EndObject();
}

std::string ToJson(const Result& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

std::string ToReportJson(const Result& r) {
  base::JsonWriter w("  ");
  WriteJson(w, r);
  return w.Take() + "\n";
}

}  // namespace vq::setup
