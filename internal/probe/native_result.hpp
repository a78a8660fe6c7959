// The outcome of one client's native verification and of its config-schema
// check; the setup result holds them under "native" by client name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/probe/native_usage.hpp"

namespace vq::probe {

// JSON keys in field order; config_sha256 and catalog_sha256 omitted when empty.
struct ConfigSchemaResult {
  bool Verified = false;
  std::string ConfigSHA256;
  std::string CatalogSHA256;
  bool ConfigUnchanged = false;
  bool CatalogUnchanged = false;
  bool AuthUnchanged = false;
  bool ShadowConfigUnchanged = false;
  bool ShadowAuthAbsent = false;
  std::string Scope;
};

// JSON keys in field order; account_type, catalog_models and config_sha256
// omitted when empty, config_schema when absent; Usage is never written.
struct NativeResult {
  bool Available = false;
  std::string Login;
  std::string AccountType;
  bool RequiresOpenAIAuth = false;
  std::vector<std::string> CatalogModels;
  bool RateLimitsVerified = false;
  std::optional<CodexUsage> Usage;  // the tightest window, when there is one
  bool InferenceComplete = false;
  bool ConfigSchemaVerified = false;
  std::string ConfigSHA256;
  bool ConfigUnchanged = false;
  std::optional<ConfigSchemaResult> ConfigSchema;
  bool AuthUnchanged = false;
  bool ShadowAuthUnchanged = false;
  bool AccountVerifiedAfterInference = false;
  bool UsedRefreshToken = false;
  std::string Scope;
};

void WriteJson(base::JsonWriter& w, const ConfigSchemaResult& r);
void WriteJson(base::JsonWriter& w, const NativeResult& r);
std::string ToJson(const NativeResult& r);

}  // namespace vq::probe
