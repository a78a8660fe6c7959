// Injectable clock and the two time layouts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vq::base {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Clock = std::function<SystemTime()>;

SystemTime Now();                 // the real clock, nanosecond resolution where the system has it
Clock SystemClock();              // returns Now
Clock FixedClock(SystemTime t);   // tests

// "20261219T124134.507218903Z" (UTC, nine fraction digits).
std::string FileStamp(SystemTime t);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped:
// "2026-12-19T12:41:34.507218903Z", "2026-12-19T12:41:34Z".
std::string Rfc3339Nano(SystemTime t);
// RFC 3339 in UTC to the whole second.
std::string Rfc3339Seconds(SystemTime t);
// Parses RFC 3339 (any offset, optional fraction); nullopt when malformed.
std::optional<SystemTime> ParseRfc3339(std::string_view s);
// Whether `s` is an RFC 3339 date and time of any four-digit year ("0001-...",
// "9999-12-31...") with any number of fraction digits and a leap second
// ("23:59:60"); ParseRfc3339 covers only what fits a SystemTime.
bool ValidRfc3339(std::string_view s);

}  // namespace vq::base
