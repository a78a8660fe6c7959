// The outcomes of the chat and project model reconciliations
// ("model_selection" and "project_models" in the setup result).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.hpp"

namespace vq::probe {

// JSON keys in field order; backup omitted when empty.
struct ModelSelectionReport {
  bool Complete = false;
  int64_t Discovered = 0;
  int64_t Changed = 0;
  int64_t AlreadyValid = 0;
  int64_t InheritedDefault = 0;
  int64_t OtherProviders = 0;  // "other_providers_preserved"
  int64_t CatalogModels = 0;
  std::string DefaultModel;
  std::string Backup;
};

// JSON keys in field order, every one always written.
struct ProjectModelReport {
  bool Complete = false;
  int64_t Directories = 0;
  int64_t Verified = 0;
  int64_t FilesChanged = 0;
  int64_t DisabledLayers = 0;
  int64_t MissingDirectories = 0;
  int64_t Failed = 0;
  int64_t OtherProviders = 0;
};

void WriteJson(base::JsonWriter& w, const ModelSelectionReport& r);
void WriteJson(base::JsonWriter& w, const ProjectModelReport& r);
std::string ToJson(const ModelSelectionReport& r);
std::string ToJson(const ProjectModelReport& r);

}  // namespace vq::probe
