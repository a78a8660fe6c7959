/*
 * Writes capabilities and mode reports as JSON with a fixed member order, the report writing each
 * client through the capability overload and ToJson returning the finished text.
 */
#include "internal/probe/catalog_records.hpp"

namespace vq::probe {

// The flags are written even when false; only empty strings are left out.
void WriteJson(base::JsonWriter& w, const CatalogCapability& c) {
  w.BeginObject().MemberOmitEmpty("client", c.Client).MemberOmitEmpty("version", c.Version);
  w.Member("known", c.Known).Member("supports_url", c.SupportsURL);
  w.Member("supports_local_snapshot", c.SupportsLocalSnapshot);
  w.MemberOmitEmpty("evidence", c.Evidence).MemberOmitEmpty("code", c.Code).EndObject();
}

void WriteJson(base::JsonWriter& w, const CatalogModeReport& r) {
  w.BeginObject().Member("mode", r.Mode).Member("source_url", r.SourceURL);
  w.Member("snapshot_sha256", r.SnapshotSHA256).Member("automatic_refresh", r.AutomaticRefresh);
  w.Key("clients").BeginArray();
  for (const auto& c : r.Clients) WriteJson(w, c);
  w.EndArray().EndObject();
}

std::string ToJson(const CatalogModeReport& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

}  // namespace vq::probe
