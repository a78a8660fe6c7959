/*
 * Turns the two model reports into JSON objects. The WriteJson overloads append to a writer the
 * caller owns, so a report can be nested in a larger document, while the ToJson overloads wrap
 * them with a writer of their own and return its text.
 */
#include "internal/probe/model_reports.hpp"

namespace vq::probe {

void WriteJson(base::JsonWriter& w, const ModelSelectionReport& r) {
  w.BeginObject().Member("complete", r.Complete).Key("discovered").Int(r.Discovered);
  w.Key("changed").Int(r.Changed).Key("already_valid").Int(r.AlreadyValid);
  // OtherProviders is written under a longer key here than in the project report below.
  w.Key("inherited_default").Int(r.InheritedDefault).Key("other_providers_preserved").Int(r.OtherProviders);
  w.Key("catalog_models").Int(r.CatalogModels).Member("default_model", r.DefaultModel);
  w.MemberOmitEmpty("backup", r.Backup).EndObject();
}

void WriteJson(base::JsonWriter& w, const ProjectModelReport& r) {
  w.BeginObject().Member("complete", r.Complete).Key("directories").Int(r.Directories);
  w.Key("verified").Int(r.Verified).Key("files_changed").Int(r.FilesChanged);
  w.Key("disabled_layers").Int(r.DisabledLayers).Key("missing_directories").Int(r.MissingDirectories);
  w.Key("failed").Int(r.Failed).Key("other_providers").Int(r.OtherProviders).EndObject();
}

std::string ToJson(const ModelSelectionReport& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

std::string ToJson(const ProjectModelReport& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

}  // namespace vq::probe
