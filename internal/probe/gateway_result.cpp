/*
 * Turns a probe result into one JSON object: WriteJson adds it to a writer the caller already has,
 * and ToJson runs that on a fresh writer.
 */
#include "internal/probe/gateway_result.hpp"

namespace vq::probe {

void WriteJson(base::JsonWriter& w, const GatewayResult& r) {
  w.BeginObject().Key("http_status").Int(r.HTTPStatus).Key("attempts").Int(r.Attempts);
  w.Member("model", r.Model).MemberOmitEmpty("returned_model", r.ReturnedModel);
  w.Member("completed", r.Completed).Member("has_text", r.HasText).Member("alternate_header", r.AlternateHeader);
  w.EndObject();
}

std::string ToJson(const GatewayResult& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

}  // namespace vq::probe
