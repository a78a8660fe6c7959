// The result of one run: the document that --json prints and the local report
// holds, its start value and the one operation that turns errors into a
// failed outcome.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/setup/options.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/diagnostics/records.hpp"
#include "internal/engine/engine.hpp"
#include "internal/fault/fault.hpp"
#include "internal/platform/launch_reports.hpp"
#include "internal/platform/records.hpp"
#include "internal/probe/catalog_records.hpp"
#include "internal/probe/gateway_result.hpp"
#include "internal/probe/history_report.hpp"
#include "internal/probe/model_reports.hpp"
#include "internal/probe/native_result.hpp"

namespace vq::setup {

// The desktop app's compatibility update. JSON: attempted, then code,
// before_version, after_version (each omitted when empty).
struct CompatibilityRepairReport {
  bool attempted = false;
  std::string code;
  std::string before_version;
  std::string after_version;
};

// One client shutdown measurement. JSON keys in field order; the codes are
// omitted when empty, process_id and windows_error when 0.
struct ShutdownMeasurement {
  std::string phase;  // "before-compatibility-update" or "before-configuration"
  bool confirmed = false;
  std::string stop_code;
  std::string check_code;
  bool roots_absent = false;
  uint32_t process_id = 0;
  uint32_t windows_error = 0;
};

// Whether a first client install applied. JSON keys in field order.
struct InstallConsent {
  std::string client;
  bool required = false;
  bool accepted = false;
  std::string source;  // "automatic-empty" or "not-needed"
};

// JSON keys in field order. Always written: edition, schema_version, version,
// status, exit_code, stage, message, installation_complete, login_pending,
// sandbox, client_opened, not_measured, finished_at, shared_default_home; every
// other key is left out when empty (text "", 0, false, empty list or map,
// absent record).
struct Result {
  std::string edition;
  bool reused_managed_key = false;
  int64_t catalog_attempts = 0;
  bool chat_followup_only = false;
  std::vector<fault::Detail> technical_details;
  std::string report_id;
  int64_t duration_ms = 0;
  std::vector<diagnostics::Event> diagnostic_events;
  std::optional<diagnostics::Delivery> diagnostic_delivery;
  std::string panic_stack;
  int schema_version = 1;
  std::string version;
  std::string status;
  int exit_code = 0;
  std::string stage;
  std::string message;
  bool installation_complete = false;
  std::string ferretkit_skill;
  std::string workspace_network;
  bool login_pending = false;
  bool sandbox = false;
  std::string client;
  std::optional<platform::Host> host;
  std::optional<engine::Report> configuration;
  std::optional<probe::GatewayResult> gateway;
  std::map<std::string, probe::NativeResult> native;  // by client name, written in ascending order
  std::optional<probe::ThreadMigrationReport> thread_migration;
  std::optional<probe::ModelSelectionReport> model_selection;
  std::optional<probe::ProjectModelReport> project_models;
  std::optional<probe::CatalogModeReport> catalog_compatibility;
  std::optional<CompatibilityRepairReport> compatibility_repair;
  std::optional<engine::RemovalReport> removal;
  bool client_opened = false;
  std::optional<platform::DesktopLaunchReport> desktop_launch;
  std::optional<platform::BrowserLaunchReport> completion_guide;
  std::vector<std::string> warnings;
  std::vector<ShutdownMeasurement> shutdown;
  std::vector<std::string> not_measured;
  std::string finished_at;
  std::optional<InstallConsent> install_consent;
  bool canceled_by_user = false;
  bool shared_default_home = false;
  bool client_launch_failed = false;
  std::string desktop_download_url;
  std::vector<std::string> progress_events;
};

// The start value of every run.
Result BaseResult(const Options& opts);

// The failed outcome: each present error described under the current stage
// into technical_details, the message scrubbed to 2048 bytes, the exit code,
// and the status by installation_complete. Nothing else changes.
Result Failure(Result r, int exit_code, std::string_view message, const std::vector<base::Error>& errors = {});

void WriteJson(base::JsonWriter& w, const CompatibilityRepairReport& r);
void WriteJson(base::JsonWriter& w, const ShutdownMeasurement& m);
void WriteJson(base::JsonWriter& w, const InstallConsent& c);
void WriteJson(base::JsonWriter& w, const Result& r);
// One line of compact JSON, no line feed.
std::string ToJson(const Result& r);
// The local report form: two-space indent and a final line feed.
std::string ToReportJson(const Result& r);

}  // namespace vq::setup
