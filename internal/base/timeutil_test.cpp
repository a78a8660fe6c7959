/*
 * Checks the formatters, the parser and the validator against fixed tables of instants and texts.
 * One table drives the three formatters and then feeds the nanosecond text back into the parser,
 * so writing and reading must agree on the same instant. Further tables hold inputs the parser
 * takes or refuses, and the last shows where the validator goes beyond the parser. The clock test
 * alone depends on the machine's real time.
 */
#include "internal/base/timeutil.hpp"

#include <gtest/gtest.h>

namespace vq::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The fraction is added to the seconds, so an instant before 1970 is the lower whole second plus a
// positive fraction: At(-1, 999999999) is one nanosecond before the epoch.
SystemTime At(int64_t secs, int64_t nanos = 0) { return SystemTime(seconds(secs) + nanoseconds(nanos)); }

// 2026-12-19T12:41:34Z
constexpr int64_t kStamp = 1797684094;

// The 1969 row needs rounding down: cutting -1 ns toward zero would print 1970-01-01T00:00:00. The
// last two rows hold the century rule, since 2000 has a 29 February and 2100 has none.
TEST(Time, Layouts) {
  struct Case {
    SystemTime t;
    const char *file, *nano, *secs;
  } cases[] = {
      {At(kStamp, 507218903), "20261219T124134.507218903Z", "2026-12-19T12:41:34.507218903Z", "2026-12-19T12:41:34Z"},
      {At(kStamp, 500000000), "20261219T124134.500000000Z", "2026-12-19T12:41:34.5Z", "2026-12-19T12:41:34Z"},
      {At(kStamp, 1000), "20261219T124134.000001000Z", "2026-12-19T12:41:34.000001Z", "2026-12-19T12:41:34Z"},
      {At(kStamp), "20261219T124134.000000000Z", "2026-12-19T12:41:34Z", "2026-12-19T12:41:34Z"},
      {At(0), "19700101T000000.000000000Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(-1, 999999999), "19691231T235959.999999999Z", "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {At(951782400), "20000229T000000.000000000Z", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {At(4107542399), "21000228T235959.000000000Z", "2100-02-28T23:59:59Z", "2100-02-28T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileStamp(c.t), c.file);
    EXPECT_EQ(Rfc3339Nano(c.t), c.nano);
    EXPECT_EQ(Rfc3339Seconds(c.t), c.secs);
    auto back = ParseRfc3339(c.nano);
    ASSERT_TRUE(back) << c.nano;
    EXPECT_EQ(*back, c.t) << c.nano;
  }
}

// The offset is subtracted to reach UTC: 00:11:34+11:30 on the 20th is 12:41:34Z on the 19th, so
// the date must move too.
TEST(Time, ParseOffsetsAndFractions) {
  struct Case {
    const char* text;
    SystemTime want;
  } cases[] = {
      {"2026-12-19T12:41:34Z", At(kStamp)},
      {"2026-12-19t12:41:34z", At(kStamp)},
      {"2026-12-19T09:41:34-03:00", At(kStamp)},
      {"2026-12-19T14:11:34+01:30", At(kStamp)},
      {"2026-12-20T00:11:34+11:30", At(kStamp)},
      {"2026-12-19T12:41:34.5Z", At(kStamp, 500000000)},
      {"2026-12-19T12:41:34.000000001Z", At(kStamp, 1)},
      {"2026-12-19T09:41:34.507218903-03:00", At(kStamp, 507218903)},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

// The year 9999 is well formed but refused because signed 64-bit nanoseconds since 1970 end in the
// year 2262.
TEST(Time, ParseRefusesMalformed) {
  for (const char* bad : {"", "2026-12-19", "2026-12-19T12:41:34", "2026-12-19 12:41:34Z", "2026-13-01T00:00:00Z",
                          "2026-02-29T00:00:00Z", "2026-12-32T00:00:00Z", "2026-12-19T24:00:00Z",
                          "2026-12-19T12:60:00Z", "2026-12-19T12:41:60Z", "2026-12-19T12:41:34.Z",
                          "2026-12-19T12:41:34.1234567890Z", "2026-12-19T12:41:34+0300", "2026-12-19T12:41:34+03",
                          "2026-12-19T12:41:34+24:00", "2026-12-19T12:41:34Zx", "2026-12-19T12:41:34.5 Z",
                          "9999-12-31T23:59:59Z", "+026-12-19T12:41:34Z", "2026-1-19T12:41:34Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
  // Counterpart of the 2026-02-29 row: the same day passes in a leap year, so that refusal comes
  // from the calendar.
  EXPECT_TRUE(ParseRfc3339("2024-02-29T00:00:00Z"));
}

// The row 20:59:60.5-03:00 is a leap second too, being 23:59:60.5 in UTC.
TEST(Time, ValidRfc3339BeyondTheParser) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"2026-12-19T12:41:34Z", true},
      {"0001-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59Z", true},
      {"1600-02-29T00:00:00Z", true},
      {"1900-02-29T00:00:00Z", false},
      {"2026-12-19T12:41:34.123456789012Z", true},
      {"2026-12-19T09:41:34.5-03:00", true},
      {"2026-12-31T23:59:60Z", true},
      {"2026-12-31T20:59:60.5-03:00", true},
      {"2026-12-31T23:59:61Z", false},
      {"2026-12-19T12:41:34.Z", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-12-19T12:41:34", false},
      {"2026-12-19", false},
      {"+026-12-19T12:41:34Z", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidRfc3339(c.text), c.valid) << c.text;
}

TEST(Time, Clocks) {
  SystemTime t = At(kStamp, 42);
  EXPECT_EQ(FixedClock(t)(), t);
  SystemTime a = Now();
  SystemTime b = SystemClock()();
  // Equality is allowed because both readings may fall in one tick of the clock.
  EXPECT_LE(a, b);
  EXPECT_GT(a, At(kStamp - 86400 * 365 * 10));
}

}  // namespace
}  // namespace vq::base
