/*
 * Compares whole JSON strings for deliveries and events, so a change in key order, omission or
 * escaping fails a test.
 */
#include <gtest/gtest.h>

#include "internal/diagnostics/records.hpp"

namespace vq::diagnostics {
namespace {

TEST(DeliveryJson, OptionalKeysAndCause) {
  Delivery d;
  d.report_id = "vq-00";
  d.status = "disabled";
  EXPECT_EQ(ToJson(d), R"({"report_id":"vq-00","status":"disabled","attempts":0,"local_pending":false})");

  // The same object is filled further, so each optional key must now appear. The expected cause
  // comes from fault::ToJson, which leaves its format to the fault module.
  d.status = "pending";
  d.http_status = 503;
  d.attempts = 3;
  d.code = "E_REPORT_HTTP";
  d.local_pending = true;
  fault::Detail cause;
  cause.operation = "report.send";
  cause.kind = "error";
  cause.code = "E_REPORT_HTTP";
  cause.message = "E_REPORT_HTTP: HTTP 503";
  d.cause = cause;
  EXPECT_EQ(ToJson(d), R"({"cause":)" + fault::ToJson(cause) +
                           R"(,"report_id":"vq-00","status":"pending","http_status":503,"attempts":3,)"
                           R"("code":"E_REPORT_HTTP","local_pending":true})");
}

TEST(EventJson, KeysInOrder) {
  base::JsonWriter w;
  WriteJson(w, std::vector<Event>{{12, "gateway", "[1/7] <chave>"}});
  EXPECT_EQ(w.str(), R"([{"elapsed_ms":12,"stage":"gateway","message":"[1/7] \u003cchave\u003e"}])");
}

}  // namespace
}  // namespace vq::diagnostics
