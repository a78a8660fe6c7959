/*
 * Fixes the exact JSON text that ToJson gives for the probe's report records. The first test uses
 * default records and shows which keys vanish when they hold nothing; the second fills records and
 * shows key order, nesting and escaping. Nearly all comparisons are on the complete string, so
 * renaming, moving, adding or dropping a key breaks them.
 */
#include <gtest/gtest.h>

#include "internal/probe/catalog_records.hpp"
#include "internal/probe/gateway_result.hpp"
#include "internal/probe/history_report.hpp"
#include "internal/probe/model_reports.hpp"
#include "internal/probe/native_result.hpp"

namespace vq::probe {
namespace {

TEST(ProbeRecordsJson, EmptyRecordsLeaveOutOnlyTheOptionalKeys) {
  // An empty `model` is still written, whereas `returned_model`, seen in the filled record below,
  // is left out.
  EXPECT_EQ(ToJson(GatewayResult{}),
            R"({"http_status":0,"attempts":0,"model":"","completed":false,"has_text":false,"alternate_header":false})");
  // Zero counters are not treated alike: `discovered` and `failed` are written as 0, while
  // `remaining_provider`, `verified_providers` and `recovered_transactions` disappear. An empty
  // entry list disappears too.
  EXPECT_EQ(ToJson(ThreadMigrationReport{}),
            R"({"complete":false,"discovered":0,"migrated":0,"already_configured":0,"other_providers_preserved":0,)"
            R"("failed":0,"auth_unchanged":false,"config_unchanged":false})");
  EXPECT_EQ(ToJson(ModelSelectionReport{}),
            R"({"complete":false,"discovered":0,"changed":0,"already_valid":0,"inherited_default":0,)"
            R"("other_providers_preserved":0,"catalog_models":0,"default_model":""})");
  EXPECT_EQ(ToJson(ProjectModelReport{}),
            R"({"complete":false,"directories":0,"verified":0,"files_changed":0,"disabled_layers":0,)"
            R"("missing_directories":0,"failed":0,"other_providers":0})");
  // Here the empty list is kept as [], unlike the `entries` of a migration report.
  EXPECT_EQ(ToJson(CatalogModeReport{}),
            R"({"mode":"","source_url":"","snapshot_sha256":"","automatic_refresh":false,"clients":[]})");
  // The nested `config_schema` object is left out entirely when unset, as are `account_type`,
  // `catalog_models` and `config_sha256`.
  EXPECT_EQ(ToJson(NativeResult{}),
            R"({"available":false,"login":"","requires_openai_auth":false,"rate_limits_verified":false,)"
            R"("inference_complete":false,"config_schema_verified":false,"config_unchanged":false,)"
            R"("auth_unchanged":false,"shadow_auth_unchanged":false,"account_verified_after_inference":false,)"
            R"("used_refresh_token":false,"scope":""})");
}

TEST(ProbeRecordsJson, FilledRecordsInFieldOrder) {
  // The values are positional, so reordering the members of the struct changes what this line
  // sets. The differing 200 and 2 show up a swap of the two counters.
  GatewayResult g{200, 2, "gpt-6-kestrel", "gpt-6-kestrel-2026", true, true, true};
  EXPECT_EQ(ToJson(g), R"({"http_status":200,"attempts":2,"model":"gpt-6-kestrel","returned_model":"gpt-6-kestrel-2026",)"
                       R"("completed":true,"has_text":true,"alternate_header":true})");

  // Some keys differ from the member names: PhysicalFiles is written as `physical_files_migrated`
  // and MissingLocal as `missing_local_history_index_only`.
  ThreadMigrationReport t;
  t.RemainingProvider = 1;
  t.VerifiedProviders = 4;
  t.RecoveredTransactions = 2;
  t.Discovered = 5;
  t.Migrated = 4;
  t.PhysicalFiles = 3;
  t.MissingLocal = 1;
  t.Failed = 1;
  // The C++ literal holds one backslash. The raw string below expects two, which is its JSON
  // escape.
  t.BackupDirectory = "D:\\b";
  // The first entry has no title and the second no backup, and each loses just that key and its
  // other empty strings. `archived` is written even when false.
  t.Entries = {{"", "0190", "migrated", true, "D:\\b\\backup-1", "", ""},
               {"Plano", "0191", "preserved", false, "", "", "E_THREAD_MIGRATION_LOCKED"}};
  t.Code = "E_THREAD_MIGRATION_PARTIAL";
  EXPECT_EQ(ToJson(t),
            R"({"remaining_provider":1,"verified_providers":4,"recovered_transactions":2,"complete":false,)"
            R"("discovered":5,"migrated":4,"physical_files_migrated":3,"missing_local_history_index_only":1,)"
            R"("already_configured":0,"other_providers_preserved":0,"failed":1,"auth_unchanged":false,)"
            R"("config_unchanged":false,"backup_directory":"D:\\b","entries":[{"id":"0190","status":"migrated",)"
            R"("archived":true,"backup":"D:\\b\\backup-1"},{"title":"Plano","id":"0191","status":"preserved",)"
            R"("archived":false,"code":"E_THREAD_MIGRATION_LOCKED"}],"code":"E_THREAD_MIGRATION_PARTIAL"})");

  NativeResult n;
  n.Available = true;
  n.Login = "chatgpt";
  n.AccountType = "chatgpt";
  n.CatalogModels = {"a", "b"};
  n.ConfigSHA256 = "ab";
  // The third value is empty and has no key in the expected text. The nested scope "s" and the
  // outer "native" differ, so the two levels cannot be mixed up unnoticed.
  n.ConfigSchema = ConfigSchemaResult{true, "ab", "", true, true, true, true, true, "s"};
  n.Scope = "native";
  EXPECT_EQ(ToJson(n),
            R"({"available":true,"login":"chatgpt","account_type":"chatgpt","requires_openai_auth":false,)"
            R"("catalog_models":["a","b"],"rate_limits_verified":false,"inference_complete":false,)"
            R"("config_schema_verified":false,"config_sha256":"ab","config_unchanged":false,)"
            R"("config_schema":{"verified":true,"config_sha256":"ab","config_unchanged":true,"catalog_unchanged":true,)"
            R"("auth_unchanged":true,"shadow_config_unchanged":true,"shadow_auth_absent":true,"scope":"s"},)"
            R"("auth_unchanged":false,"shadow_auth_unchanged":false,"account_verified_after_inference":false,)"
            R"("used_refresh_token":false,"scope":"native"})");

  // The second client leaves its strings empty except for the code: its three flags are still
  // written as false, while `client`, `version` and `evidence` are dropped.
  CatalogModeReport c{"url", "https://x/c.json", "ff", true,
                      {{"cli", "0.9.0", true, true, false, "native-config-read-provider-fields", ""},
                       {"", "", false, false, false, "", "E_CATALOG_CAPABILITY_UNKNOWN"}}};
  EXPECT_EQ(ToJson(c),
            R"({"mode":"url","source_url":"https://x/c.json","snapshot_sha256":"ff","automatic_refresh":true,)"
            R"("clients":[{"client":"cli","version":"0.9.0","known":true,"supports_url":true,)"
            R"("supports_local_snapshot":false,"evidence":"native-config-read-provider-fields"},)"
            R"({"known":false,"supports_url":false,"supports_local_snapshot":false,)"
            R"("code":"E_CATALOG_CAPABILITY_UNKNOWN"}]})");

  ModelSelectionReport m{true, 3, 1, 1, 1, 0, 5, "gpt-6-kestrel", "D:\\b\\previous-models.json"};
  // Only the tail is searched for. It shows that `backup` follows `default_model` and closes the
  // object, leaving the counters before it unchecked.
  EXPECT_NE(ToJson(m).find(R"("default_model":"gpt-6-kestrel","backup":"D:\\b\\previous-models.json"})"),
            std::string::npos);
}

}  // namespace
}  // namespace vq::probe
