/*
 * Writes progress events and delivery outcomes as JSON, where the order of the calls fixes the
 * order of the keys. The vector overload builds an array through the single-event one, and ToJson
 * gives a delivery a writer of its own and takes the finished text.
 */
#include "internal/diagnostics/records.hpp"

namespace vq::diagnostics {

void WriteJson(base::JsonWriter& w, const Event& e) {
  w.BeginObject().Key("elapsed_ms").Int(e.elapsed_ms).Member("stage", e.stage).Member("message", e.message);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const std::vector<Event>& events) {
  w.BeginArray();
  for (const auto& e : events) WriteJson(w, e);
  w.EndArray();
}

void WriteJson(base::JsonWriter& w, const Delivery& d) {
  w.BeginObject();
  if (d.cause) {
    w.Key("cause");
    fault::WriteJson(w, *d.cause);
  }
  w.Member("report_id", d.report_id).Member("status", d.status);
  w.MemberOmitEmpty("http_status", static_cast<long long>(d.http_status));
  w.Key("attempts").Int(d.attempts).MemberOmitEmpty("code", d.code).Member("local_pending", d.local_pending);
  w.EndObject();
}

std::string ToJson(const Delivery& d) {
  base::JsonWriter w;
  WriteJson(w, d);
  return w.Take();
}

}  // namespace vq::diagnostics
