// Proof that the installed client itself loads the user's config.toml with
// the managed catalog: static checks, then the client's "features list" in a
// throw-away shadow home without login, then checks that nothing of the
// user's and nothing of the shadow copy changed meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/config/config.hpp"
#include "internal/probe/native_result.hpp"

namespace vq::probe {

inline constexpr std::string_view kErrConfigSchemaMissing = "E_CONFIG_SCHEMA_MISSING";
inline constexpr std::string_view kErrConfigSchemaProjectBoundary = "E_CONFIG_SCHEMA_PROJECT_BOUNDARY";
inline constexpr std::string_view kErrConfigSchemaCustomMarkers =
    "E_CONFIG_SCHEMA_PROJECT_BOUNDARY: marcadores de projeto personalizados requerem revisão; configuração preservada";
inline constexpr std::string_view kErrConfigSchemaUnavailable = "E_CONFIG_SCHEMA_UNAVAILABLE";
inline constexpr std::string_view kErrConfigSchemaCatalog = "E_CONFIG_SCHEMA_CATALOG";
inline constexpr std::string_view kErrConfigSchemaDirectory = "E_CONFIG_SCHEMA_DIRECTORY";
inline constexpr std::string_view kErrConfigSchemaTimeout =
    "E_CONFIG_SCHEMA_TIMEOUT: o Codex não concluiu a verificação da configuração no prazo";
inline constexpr std::string_view kErrConfigSchemaOutputLimit = "E_CONFIG_SCHEMA_OUTPUT_LIMIT";
inline constexpr std::string_view kErrConfigSchemaStart =
    "E_CONFIG_SCHEMA_START: não foi possível executar o Codex para verificar a configuração";
inline constexpr std::string_view kErrConfigSchemaRejected =
    "E_CONFIG_SCHEMA_REJECTED: o Codex recusou o config.toml";
inline constexpr std::string_view kErrConfigSchemaOutput = "E_CONFIG_SCHEMA_OUTPUT";
inline constexpr std::string_view kErrConfigSchemaShadowChanged = "E_CONFIG_SCHEMA_SHADOW_CHANGED";
inline constexpr std::string_view kErrConfigSchemaShadowAuth = "E_CONFIG_SCHEMA_SHADOW_AUTH";
inline constexpr std::string_view kErrConfigSchemaSessionCreated = "E_CONFIG_SCHEMA_SESSION_CREATED";
inline constexpr std::string_view kErrConfigChangedDuringCheck = "E_CONFIG_CHANGED_DURING_CHECK";
inline constexpr std::string_view kErrAuthChangedDuringCheck = "E_AUTH_CHANGED_DURING_CHECK";
inline constexpr std::string_view kErrCatalogChangedDuringCheck = "E_CATALOG_CHANGED_DURING_CHECK";

inline constexpr std::string_view kSchemaScopeLocal =
    "full config.toml native typed load, isolated unauthenticated features list; only managed catalog path "
    "overridden; not Desktop GUI/project/managed-cloud policy";
inline constexpr std::string_view kSchemaScopeURL =
    "full config.toml native typed load, isolated unauthenticated features list; no local catalog override; not "
    "Desktop GUI/project/managed-cloud policy";

// The name of the catalog copy in the shadow home.
inline constexpr std::string_view kShadowCatalogName = "catalogo-veltrasquimore.json";

struct ConfigSchemaOutcome {
  ConfigSchemaResult result;  // filled as far as the check got, also beside an error
  base::Error error;
};

// Runs `executable` "features list" on a copy of `home`'s config.toml in a
// "schema-*" folder inside `root`, removed on every way out.
ConfigSchemaOutcome VerifyConfigSchema(const base::Context& ctx, std::string_view executable, std::string_view home,
                                       std::string_view root, const config::Settings& settings);

// Whether a started child ended by itself: with success, with a non-zero
// exit (a crash on Windows exits with a negative NTSTATUS) or by a signal on
// POSIX, which the runner words "exit status N" and "signal: ...". A child
// that never started, or whose end status was not collected, did not.
bool childEndedByItself(const base::ProcessResult& run);

// Refuses custom project root markers (a list without ".git").
base::Error checkSchemaProjectBoundary(std::string_view config);
// The client's feature listing: lines of name, stage and enabled.
bool validFeatureListing(std::string_view output);

}  // namespace vq::probe
