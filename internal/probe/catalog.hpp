// The remote model catalog: the fetch of one snapshot per run, the catalog
// mode chosen for all clients from their capabilities, and the byte search
// for the catalog-URL setting in a client executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/probe/catalog_records.hpp"
#include "internal/probe/gateway.hpp"

namespace vq::probe {

// The largest catalog accepted.
inline constexpr int64_t kCatalogLimit = 1048576;

inline constexpr std::string_view kErrCatalogURL = "E_CATALOG_URL";
inline constexpr std::string_view kErrCatalogRequest = "E_CATALOG_REQUEST";
inline constexpr std::string_view kErrCatalogFetch = "E_CATALOG_FETCH";
inline constexpr std::string_view kErrCatalogRead = "E_CATALOG_READ";
inline constexpr std::string_view kErrCatalogSize = "E_CATALOG_SIZE: catálogo excede 1 MiB";
inline constexpr std::string_view kErrCatalogSnapshot = "E_CATALOG_SNAPSHOT: snapshot remoto inconsistente";
inline constexpr std::string_view kErrCatalogDefault = "E_CATALOG_DEFAULT";
inline constexpr std::string_view kErrCatalogUnsupported = "E_CATALOG_UNSUPPORTED";
inline constexpr std::string_view kErrCatalogCapabilityUnknown = "E_CATALOG_CAPABILITY_UNKNOWN";
inline constexpr std::string_view kErrCatalogModeUnknown =
    "E_CATALOG_CAPABILITY_UNKNOWN: nao foi possivel determinar o formato do cliente";
inline constexpr std::string_view kErrCatalogURLUnsupported =
    "E_CATALOG_URL_UNSUPPORTED: esta versão do Codex não contém suporte ao catálogo por URL; a atualização do "
    "cliente é necessária";

// A catalog reply with a status other than 200:
// "E_CATALOG_HTTP: catálogo respondeu HTTP <status>".
class CatalogStatusError final : public base::ErrorNode {
 public:
  explicit CatalogStatusError(int64_t status) : status_(status) {}
  std::string Message() const override;
  int64_t status() const { return status_; }

 private:
  int64_t status_;
};
base::Error catalogStatusError(int64_t status);

// The fetched snapshot (attempts and source URL are kept also on failure).
struct CatalogFetch {
  RemoteCatalogSnapshot snapshot;
  base::Error error;
};

// How the catalog is fetched: the built-in profile, or a test's.
struct CatalogClient {
  std::chrono::milliseconds total_timeout{14000};  // per request
  std::string test_ca_file;                        // test builds only (see NewHTTPClient)
  SleepFunc sleep = retrySleep;                    // the pause between tries
};

// GET of the catalog at `url`: https only, no redirects, 14 s a request, at
// most 3 tries within 45 s, at most 1 MiB, and the document must pass
// catalog::Models.
CatalogFetch FetchCatalogSnapshot(const base::Context& ctx, std::string_view url);
// The tries: pauses of unit x try number between them.
CatalogFetch fetchWithRetry(const base::Context& ctx, std::string_view url, const CatalogClient& client,
                            std::chrono::milliseconds unit);
// One try (15 s).
CatalogFetch fetchCatalogSnapshot(const base::Context& ctx, std::string_view url, const CatalogClient& client);
// Whether a failed try is worth another.
bool retryCatalogError(const base::Error& err);

// The catalog mode for the whole configuration, and the settings adjusted to
// it. On failure the settings come back unchanged and the report as far as
// it was built.
struct CatalogModeOutcome {
  config::Settings settings;
  CatalogModeReport report;
  base::Error error;
};
CatalogModeOutcome SelectCatalogMode(const std::vector<CatalogCapability>& capabilities,
                                     const config::Settings& settings, const RemoteCatalogSnapshot& snapshot);

// What a client executable's own app-server says of the catalog settings,
// asked in a throw-away home under `root` that cannot reach any network.
struct CapabilityOutcome {
  CatalogCapability capability;  // Client and Version are the caller's to fill
  base::Error error;
};
CapabilityOutcome InspectCatalogURLCapability(const base::Context& ctx, std::string_view executable,
                                              std::string_view root);
// Reads the config/read result into `capability`.
base::Error parseCatalogCapability(std::string_view reply, CatalogCapability& capability);

inline constexpr std::string_view kCapabilityEvidence = "native-config-read-provider-fields";
inline constexpr std::string_view kErrCapabilityNoExecutable = "E_CATALOG_CAPABILITY_UNKNOWN: executavel ausente";
inline constexpr std::string_view kErrCapabilityIncomplete = "E_CATALOG_CAPABILITY_UNKNOWN: resposta nativa incompleta";
inline constexpr std::string_view kErrCapabilityDivergent = "E_CATALOG_CAPABILITY_UNKNOWN: provider nativo divergente";
inline constexpr std::string_view kErrCapabilityNone =
    "E_CATALOG_CAPABILITY_UNKNOWN: nenhum formato nativo reconhecido";

// Succeeds when the executable holds the bytes "model_catalog_url"; read in
// 128 KiB chunks, never whole.
base::Error requireCatalogURLCapability(std::string_view path);

}  // namespace vq::probe
