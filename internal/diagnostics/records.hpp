// Records of the support report that the setup result also carries: the
// progress events and the outcome of one delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/fault/fault.hpp"

namespace vq::diagnostics {

// One progress event. JSON: elapsed_ms, stage, message.
struct Event {
  int64_t elapsed_ms = 0;
  std::string stage;
  std::string message;
};

// The outcome of sending one report document. JSON: cause (omitted when
// absent), report_id, status, http_status (omitted when 0), attempts, code
// (omitted when empty), local_pending.
struct Delivery {
  std::optional<fault::Detail> cause;
  std::string report_id;
  std::string status;  // "disabled", "pending" or "received"
  int64_t http_status = 0;
  int64_t attempts = 0;
  std::string code;
  bool local_pending = false;
};

void WriteJson(base::JsonWriter& w, const Event& e);
void WriteJson(base::JsonWriter& w, const std::vector<Event>& events);
void WriteJson(base::JsonWriter& w, const Delivery& d);
std::string ToJson(const Delivery& d);

}  // namespace vq::diagnostics
