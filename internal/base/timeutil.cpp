/*
 * Converts between nanosecond time points and RFC 3339 text or a compact stamp, with integer
 * calendar arithmetic in UTC. Formatting splits a time into date and clock parts and appends them
 * as zero-padded numbers. Parsing reads fields at fixed positions, turns the date back into a day
 * count and subtracts the zone offset. The validity check rewrites what the parser has no value
 * for and then runs the same parser.
 */
#include "internal/base/timeutil.hpp"

#include <algorithm>
#include <cstdint>

namespace vq::base {

namespace {

using std::chrono::nanoseconds;

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date and back (Howard
// Hinnant's algorithms), so no formatting depends on the process time zone.
Civil CivilFromDays(int64_t z) {
  // Counts from 0000-03-01 instead, so a leap day is the last day of its counted year. Day 0
  // becomes 719468: era 4, year of era 369, day of year 306, which is 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted to round down: z = -1 gives era
  // -1 and doe 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  // The corrections take out the leap days, so the last day of an era, 146096, still falls in year
  // 399 and not 400.
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end the counted year that began the March before, so they belong to the
  // next calendar year.
  return {y + (m <= 2), m, d};
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const uint64_t yoe = static_cast<uint64_t>(y - era * 400);
  const uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Parts {
  Civil date;
  unsigned hour, minute, second;
  uint32_t nanos;
};

Parts Split(SystemTime t) {
  constexpr int64_t kNsPerSec = 1000000000;
  constexpr int64_t kSecPerDay = 86400;
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNsPerSec;
  int64_t frac = ns % kNsPerSec;
  // A remainder takes the sign of the time, so times before 1970 borrow from the next larger unit
  // here and again for the days. -1 ns becomes second -1 with 999999999 ns, then day -1 at
  // 23:59:59.
  if (frac < 0) {
    frac += kNsPerSec;
    --secs;
  }
  int64_t days = secs / kSecPerDay;
  int64_t sod = secs % kSecPerDay;
  if (sod < 0) {
    sod += kSecPerDay;
    --days;
  }
  Parts p;
  p.date = CivilFromDays(days);
  p.hour = static_cast<unsigned>(sod / 3600);
  p.minute = static_cast<unsigned>(sod / 60 % 60);
  p.second = static_cast<unsigned>(sod % 60);
  p.nanos = static_cast<uint32_t>(frac);
  return p;
}

// Digits come out lowest first and are emitted backwards. The width is a minimum, so longer
// numbers are not cut; 24 bytes hold the 20 digits of the largest value.
void AppendNum(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = n; i < width; ++i) out += '0';
  while (n) out += buf[--n];
}

void AppendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out += '-';
    AppendNum(out, static_cast<uint64_t>(-y), 4);
  } else {
    AppendNum(out, static_cast<uint64_t>(y), 4);
  }
}

std::string Rfc3339(SystemTime t, bool fraction) {
  Parts p = Split(t);
  std::string out;
  out.reserve(32);
  AppendYear(out, p.date.year);
  out += '-';
  AppendNum(out, p.date.month, 2);
  out += '-';
  AppendNum(out, p.date.day, 2);
  out += 'T';
  AppendNum(out, p.hour, 2);
  out += ':';
  AppendNum(out, p.minute, 2);
  out += ':';
  AppendNum(out, p.second, 2);
  if (fraction && p.nanos) {
    std::string f;
    // Padding to nine digits first keeps leading zeros: 1000 ns becomes "000001000" and then
    // ".000001". Nanos are not zero here, so the trimming stops at a digit.
    AppendNum(f, p.nanos, 9);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

// The value in v may be used only after a true result; a failure can leave it unset or partly
// built.
bool Digits(std::string_view s, size_t pos, size_t n, unsigned& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

SystemTime Now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

Clock SystemClock() { return [] { return Now(); }; }

Clock FixedClock(SystemTime t) {
  return [t] { return t; };
}

std::string FileStamp(SystemTime t) {
  Parts p = Split(t);
  std::string out;
  out.reserve(26);
  AppendYear(out, p.date.year);
  AppendNum(out, p.date.month, 2);
  AppendNum(out, p.date.day, 2);
  out += 'T';
  AppendNum(out, p.hour, 2);
  AppendNum(out, p.minute, 2);
  AppendNum(out, p.second, 2);
  out += '.';
  // The fraction keeps its trailing zeros, so stamps with four-digit years have equal length and
  // sort as text in time order.
  AppendNum(out, p.nanos, 9);
  out += 'Z';
  return out;
}

std::string Rfc3339Nano(SystemTime t) { return Rfc3339(t, true); }

std::string Rfc3339Seconds(SystemTime t) { return Rfc3339(t, false); }

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM); 't' and 'z' are accepted as RFC
// 3339 allows. Leap seconds (:60) are refused.
std::optional<SystemTime> ParseRfc3339(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The length test comes before the first direct index, which keeps s[4] to s[16] in bounds.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before DaysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return std::nullopt;
    // Missing digits count as zeros, so ".25" gives 250000000.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(year, month, day);
  // The offset is local time minus UTC, so it is subtracted: 01:30 at +02:00 is 23:30 UTC on the
  // day before.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Nanoseconds since 1970 in 64 bits reach the years 1677..2262.
  if (secs > 9223372035 || secs < -9223372035) return std::nullopt;
  // The limit on secs leaves over a second of room below the 64-bit maximum, so adding nanos
  // cannot overflow.
  return SystemTime(nanoseconds(secs * 1000000000 + nanos));
}

// The parser covers the years 1677 to 2262 and nine fraction digits, so the
// year is swapped for one with the same leap-year rule and the fraction cut
// to nine digits before parsing. A leap second (:60) is valid RFC 3339 though
// the parser has no time value for it, so it is checked as :59.
bool ValidRfc3339(std::string_view s) {
  std::string t(s);
  if (t.size() >= 19 && t[16] == ':' && t.compare(17, 2, "60") == 0) t.replace(17, 2, "59");
  if (t.size() >= 4 && std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    const int year = std::stoi(t.substr(0, 4));
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    t.replace(0, 4, leap ? "2000" : "2001");
  }
  if (t.size() > 20 && t[19] == '.') {
    size_t end = 20;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    // The fraction starts at index 20, so its first nine digits end at 28.
    if (end > 29) t.erase(29, end - 29);
  }
  return ParseRfc3339(t).has_value();
}

}  // namespace vq::base
