// The remote catalog snapshot, each client's catalog capability and the
// catalog mode chosen for them ("catalog_compatibility" in the setup result).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.hpp"

namespace vq::probe {

// The fetched catalog; no JSON form.
struct RemoteCatalogSnapshot {
  int64_t Attempts = 0;  // the try that produced it (1 to 3); 0 when none ran
  std::string SourceURL;
  std::string Bytes;
  std::vector<std::string> Models;  // catalog order
  std::string Digest;               // SHA-256, lowercase hex
};

// JSON: client, version (both omitted when empty), known, supports_url,
// supports_local_snapshot, evidence, code (both omitted when empty).
struct CatalogCapability {
  std::string Client;
  std::string Version;
  bool Known = false;
  bool SupportsURL = false;
  bool SupportsLocalSnapshot = false;
  std::string Evidence;
  std::string Code;
};

// JSON: mode, source_url, snapshot_sha256, automatic_refresh, clients.
struct CatalogModeReport {
  std::string Mode;  // "url" or "remote-snapshot"
  std::string SourceURL;
  std::string SnapshotSHA256;
  bool AutomaticRefresh = false;
  std::vector<CatalogCapability> Clients;
};

void WriteJson(base::JsonWriter& w, const CatalogCapability& c);
void WriteJson(base::JsonWriter& w, const CatalogModeReport& r);
std::string ToJson(const CatalogModeReport& r);

}  // namespace vq::probe
