// The machine-wide Codex policy files: only keys that cannot change the
// login, the provider or an isolated check may stand in them.
#include "internal/base/path.hpp"
#include "internal/base/strings.hpp"
#include "internal/probe/appserver.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

namespace {

// Decides whether the machine's policy files leave the login and the checks alone.
// CheckHostConfigLayers finds the folder, rejectSchemaSystemFiles reads and decodes the three
// files in turn, and compatibleSystemSetting judges one top-level key at a time against an allow
// list. The first refused key, unreadable file or broken TOML ends the check with an error, and
// nothing is written.
constexpr int64_t kPolicyLimit = 1048576;
constexpr std::string_view kPolicyFiles[] = {"config.toml", "requirements.toml", "managed_config.toml"};

enum class Want { Table, Text, Boolean };
struct Allowed {
  std::string_view key;
  Want want;
};
constexpr Allowed kConfigKeys[] = {
    {"tui", Want::Table},
    {"notice", Want::Table},
    {"history", Want::Table},
    {"windows", Want::Table},
    {"feedback", Want::Table},
    {"analytics", Want::Table},
    {"personality", Want::Text},
    {"model_verbosity", Want::Text},
    {"model_reasoning_effort", Want::Text},
    {"model_reasoning_summary", Want::Text},
    {"disable_paste_burst", Want::Boolean},
    {"hide_agent_reasoning", Want::Boolean},
    {"show_raw_agent_reasoning", Want::Boolean},
    {"check_for_update_on_startup", Want::Boolean},
};

std::string WithName(std::string_view format, std::string_view name) {
  return base::ReplaceAll(std::string(format), "%s", name);
}

}  // namespace

bool compatibleSystemSetting(std::string_view file, std::string_view key, const config::TomlValue& value) {
  if (file == "requirements.toml") {
    // Both the type and the value count: allow_local = false is refused just like a text value.
    if (key == "allow_local") return value.IsBoolean() && value.boolean;
    if (key == "allowed_login_methods") {
      // Exactly one entry may stand here, so ["chatgpt", "api"] is refused although it contains
      // the accepted method.
      return value.IsArray() && value.array.size() == 1 && value.array[0].IsString() &&
             value.array[0].string == "chatgpt";
    }
    return false;
  }
  if (file != "config.toml" && file != "managed_config.toml") return false;
  if (key == "forced_login_method") return value.IsString() && value.string == "chatgpt";
  if (key == "cli_auth_credentials_store") return value.IsString() && value.string == "file";
  // For these keys only the type is compared, so tui = 1 fails while a [tui] table passes. A key
  // that is not in the list falls through to the refusal at the end.
  for (const auto& a : kConfigKeys) {
    if (a.key != key) continue;
    switch (a.want) {
      case Want::Table: return value.IsTable();
      case Want::Text: return value.IsString();
      case Want::Boolean: return value.IsBoolean();
    }
  }
  return false;
}

base::Error rejectSchemaSystemFiles(std::string_view folder) {
  for (std::string_view name : kPolicyFiles) {
    auto snap = safeio::ReadLimit(base::path::native::Join(folder, name), kPolicyLimit);
    if (!snap) return fault::Wrap(std::string(kErrPolicyRead) + std::string(name), "policy.read", snap.error());
    // A missing file sets no policy, so it passes and the next name is tried.
    if (!snap->exists) continue;
    auto doc = config::DecodeToml(snap->bytes);
    if (!doc) return base::NewError(WithName(kErrPolicyTOML, name));
    // Only the top level is walked; what stands inside an accepted table is not looked at.
    for (const auto& [key, value] : doc->table) {
      if (!compatibleSystemSetting(name, key, value)) return base::NewError(WithName(kErrPolicyKey, name));
    }
  }
  return {};
}

base::Error CheckHostConfigLayers() {
  auto folder = hostPolicyFolder();
  if (!folder) return base::NewError(std::string(kErrPolicyFolder));
  return rejectSchemaSystemFiles(*folder);
}

}  // namespace vq::probe
