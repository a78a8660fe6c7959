// The outcome of one gateway probe, stored in the setup result as "gateway".
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.hpp"

namespace vq::probe {

// JSON keys in field order: http_status, attempts, model, returned_model
// (omitted when empty), completed, has_text, alternate_header.
struct GatewayResult {
  int64_t HTTPStatus = 0;
  int64_t Attempts = 0;
  std::string Model;
  std::string ReturnedModel;
  bool Completed = false;
  bool HasText = false;
  bool AlternateHeader = false;
};

void WriteJson(base::JsonWriter& w, const GatewayResult& r);
std::string ToJson(const GatewayResult& r);

}  // namespace vq::probe
