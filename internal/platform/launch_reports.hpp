// What a measured desktop launch and the opening of the usage-guide page
// report; the setup result carries them as "desktop_launch" and
// "completion_guide".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.hpp"

namespace vq::platform {

// One launch attempt. JSON: method, code (omitted when empty), windows_error
// (omitted when 0).
struct DesktopLaunchAttempt {
  std::string Method;
  std::string Code;
  uint32_t NativeError = 0;
};

// JSON keys in field order; method, pid, app_user_model_id and requested_mode
// are omitted when empty. Attempts is absent (null) until the launch began,
// then a list, [] when empty.
struct DesktopLaunchReport {
  std::string Method;
  int64_t PID = 0;
  bool ProcessVerified = false;
  bool WindowObserved = false;
  bool ExplicitEnvironment = false;
  bool RegistrationRefreshed = false;
  std::string AppUserModelID;
  std::string RequestedMode;
  bool ModeSelectionVerified = false;
  std::optional<std::vector<DesktopLaunchAttempt>> Attempts;
};

// JSON: attempted, dispatched, method and code (both omitted when empty).
struct BrowserLaunchReport {
  bool Attempted = false;
  bool Dispatched = false;
  std::string Method;
  std::string Code;
};

void WriteJson(base::JsonWriter& w, const DesktopLaunchAttempt& a);
void WriteJson(base::JsonWriter& w, const DesktopLaunchReport& r);
void WriteJson(base::JsonWriter& w, const BrowserLaunchReport& r);
std::string ToJson(const DesktopLaunchReport& r);
std::string ToJson(const BrowserLaunchReport& r);

}  // namespace vq::platform
