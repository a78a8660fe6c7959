/*
 * Writes launch reports as JSON, with ToJson running the matching WriteJson on a writer of its own
 * and returning the finished text.
 */
#include "internal/platform/launch_reports.hpp"

namespace vq::platform {

void WriteJson(base::JsonWriter& w, const DesktopLaunchAttempt& a) {
  w.BeginObject().Member("method", a.Method).MemberOmitEmpty("code", a.Code);
  // Key and value share the condition, because a key without a value would break the object.
  if (a.NativeError) w.Key("windows_error").Uint(a.NativeError);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const DesktopLaunchReport& r) {
  w.BeginObject();
  w.MemberOmitEmpty("method", r.Method).MemberOmitEmpty("pid", static_cast<long long>(r.PID));
  w.Member("process_verified", r.ProcessVerified).Member("window_observed", r.WindowObserved);
  w.Member("explicit_environment", r.ExplicitEnvironment).Member("registration_refreshed", r.RegistrationRefreshed);
  w.MemberOmitEmpty("app_user_model_id", r.AppUserModelID).MemberOmitEmpty("requested_mode", r.RequestedMode);
  w.Member("mode_selection_verified", r.ModeSelectionVerified);
  w.Key("attempts");
  // The key is already written, so each branch must write exactly one value: null when the list is
  // absent, [] when it is present but empty.
  if (!r.Attempts) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : *r.Attempts) WriteJson(w, a);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const BrowserLaunchReport& r) {
  w.BeginObject().Member("attempted", r.Attempted).Member("dispatched", r.Dispatched);
  w.MemberOmitEmpty("method", r.Method).MemberOmitEmpty("code", r.Code).EndObject();
}

std::string ToJson(const DesktopLaunchReport& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

std::string ToJson(const BrowserLaunchReport& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

}  // namespace vq::platform
