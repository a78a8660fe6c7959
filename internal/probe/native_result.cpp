/*
 * Turns the outcome of the native verification into JSON, member by member in a fixed order.
 * ToJson owns the writer and passes it down, and the client result hands the same writer on for
 * its nested schema object, so each overload has to close the object it opens.
 */
#include "internal/probe/native_result.hpp"

namespace vq::probe {

void WriteJson(base::JsonWriter& w, const ConfigSchemaResult& r) {
  w.BeginObject().Member("verified", r.Verified);
  w.MemberOmitEmpty("config_sha256", r.ConfigSHA256).MemberOmitEmpty("catalog_sha256", r.CatalogSHA256);
  w.Member("config_unchanged", r.ConfigUnchanged).Member("catalog_unchanged", r.CatalogUnchanged);
  w.Member("auth_unchanged", r.AuthUnchanged).Member("shadow_config_unchanged", r.ShadowConfigUnchanged);
  w.Member("shadow_auth_absent", r.ShadowAuthAbsent).Member("scope", r.Scope).EndObject();
}

// Flags are written even when false. Usage is left out of the JSON.
void WriteJson(base::JsonWriter& w, const NativeResult& r) {
  w.BeginObject().Member("available", r.Available).Member("login", r.Login);
  w.MemberOmitEmpty("account_type", r.AccountType).Member("requires_openai_auth", r.RequiresOpenAIAuth);
  if (!r.CatalogModels.empty()) w.Key("catalog_models").Strings(r.CatalogModels);
  w.Member("rate_limits_verified", r.RateLimitsVerified).Member("inference_complete", r.InferenceComplete);
  w.Member("config_schema_verified", r.ConfigSchemaVerified).MemberOmitEmpty("config_sha256", r.ConfigSHA256);
  w.Member("config_unchanged", r.ConfigUnchanged);
  // Absent when the check ended before the schema stage. The key must directly precede the nested
  // object, which becomes its value.
  if (r.ConfigSchema) {
    w.Key("config_schema");
    WriteJson(w, *r.ConfigSchema);
  }
  w.Member("auth_unchanged", r.AuthUnchanged).Member("shadow_auth_unchanged", r.ShadowAuthUnchanged);
  w.Member("account_verified_after_inference", r.AccountVerifiedAfterInference);
  w.Member("used_refresh_token", r.UsedRefreshToken).Member("scope", r.Scope).EndObject();
}

std::string ToJson(const NativeResult& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

}  // namespace vq::probe
