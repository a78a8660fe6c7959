// The three date forms of HTTP/1.1 (IMF-fixdate, RFC 850, asctime), read in
// UTC as a Retry-After value may carry them.
#include <array>
#include <charconv>
#include <string>

#include "internal/base/http.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timeutil.hpp"

namespace vq::base {

namespace {

// Weekday names are only matched; the index that Name returns for them is not used.
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
// In calendar order, because the month number is the index plus one: "Nov" is at index 10 and
// gives 11.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A left-to-right reader of one date text.
class Cursor {
 public:
  // Keeps a view and no copy, so the text must outlive the cursor.
  explicit Cursor(std::string_view s) : s_(s) {}
  // Consumes the text only on a match, which is case-sensitive. A miss moves nothing, so Name can
  // try one entry after another and Asctime can probe for an optional space.
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // One of `names`; its index.
  template <size_t N>
  std::optional<int> Name(const std::array<std::string_view, N>& names) {
    // The first match wins, which is enough because no name in these tables is the start of
    // another in the same table.
    for (size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // From `min` to `max` decimal digits.
  std::optional<int> Digits(size_t min, size_t max) {
    // Stops at max even if more digits follow: Digits(2, 2) on "123" yields 12 and leaves the 3
    // for the next Lit to refuse. With fewer than min digits nothing is consumed.
    size_t n = 0;
    while (n < max && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') ++n;
    if (n < min) return std::nullopt;
    int v = 0;
    // Callers ask for at most four digits, so the value fits an int and the conversion's result
    // needs no check.
    std::from_chars(s_.data(), s_.data() + n, v);
    s_.remove_prefix(n);
    return v;
  }
  bool End() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// The numbers as read, with the month counted from 1; Build does the range checks.
struct Parts {
  int year, month, day, hour, minute, second;
};

// "HH:MM:SS" (one or two hour digits).
bool Clock(Cursor& c, Parts& p) {
  // The parts are stored only after the whole time has been read, so a failure leaves p untouched.
  auto h = c.Digits(1, 2);
  if (!h || !c.Lit(":")) return false;
  auto m = c.Digits(2, 2);
  if (!m || !c.Lit(":")) return false;
  auto s = c.Digits(2, 2);
  if (!s) return false;
  p.hour = *h, p.minute = *m, p.second = *s;
  return true;
}

std::optional<SystemTime> Build(const Parts& p) {
  // Digits never yields a negative number, so checking the upper limits is enough.
  if (p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(p.year), std::chrono::month(static_cast<unsigned>(p.month)),
                                  std::chrono::day(static_cast<unsigned>(p.day))};
  // Refuses days the calendar does not have, such as day 0, 31 April, or 29 February outside a
  // leap year.
  if (!ymd.ok()) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(p.hour) + std::chrono::minutes(p.minute) +
           std::chrono::seconds(p.second);
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<SystemTime> ImfFixdate(std::string_view text) {
  Cursor c(text);
  Parts p{};
  if (!c.Name(kDays) || !c.Lit(", ")) return std::nullopt;
  auto d = c.Digits(2, 2);
  if (!d || !c.Lit(" ")) return std::nullopt;
  auto mon = c.Name(kMonths);
  if (!mon || !c.Lit(" ")) return std::nullopt;
  auto y = c.Digits(4, 4);
  // End makes the match cover the whole text, so anything after "GMT" refuses the date.
  if (!y || !c.Lit(" ") || !Clock(c, p) || !c.Lit(" GMT") || !c.End()) return std::nullopt;
  p.year = *y, p.month = *mon + 1, p.day = *d;
  return Build(p);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year from 69 is 19xx.
std::optional<SystemTime> Rfc850(std::string_view text) {
  Cursor c(text);
  Parts p{};
  if (!c.Name(kLongDays) || !c.Lit(", ")) return std::nullopt;
  auto d = c.Digits(2, 2);
  if (!d || !c.Lit("-")) return std::nullopt;
  auto mon = c.Name(kMonths);
  if (!mon || !c.Lit("-")) return std::nullopt;
  auto y = c.Digits(2, 2);
  if (!y || !c.Lit(" ") || !Clock(c, p) || !c.Lit(" GMT") || !c.End()) return std::nullopt;
  // Thus 94 becomes 1994 and 25 becomes 2025; the range covered is 1969 to 2068.
  p.year = *y >= 69 ? 1900 + *y : 2000 + *y;
  p.month = *mon + 1, p.day = *d;
  return Build(p);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<SystemTime> Asctime(std::string_view text) {
  Cursor c(text);
  Parts p{};
  if (!c.Name(kDays) || !c.Lit(" ")) return std::nullopt;
  auto mon = c.Name(kMonths);
  if (!mon || !c.Lit(" ")) return std::nullopt;
  (void)c.Lit(" ");  // a one-digit day is padded with a space
  // In "Nov  6" the optional Lit has taken the padding space, and in "Nov 16" it found none; both
  // arrive here at the first digit.
  auto d = c.Digits(1, 2);
  if (!d || !c.Lit(" ") || !Clock(c, p) || !c.Lit(" ")) return std::nullopt;
  auto y = c.Digits(4, 4);
  if (!y || !c.End()) return std::nullopt;
  p.year = *y, p.month = *mon + 1, p.day = *d;
  return Build(p);
}

}  // namespace

// The characters after the weekday separate the forms ("Sun,", "Sunday,", "Sun "), so at most one
// can match and the order does not affect the result. Each attempt reads the whole text with a
// cursor of its own. Surrounding spaces are not skipped, and nullopt means that no form matched.
std::optional<SystemTime> ParseHTTPDate(std::string_view text) {
  if (auto t = ImfFixdate(text)) return t;
  if (auto t = Rfc850(text)) return t;
  return Asctime(text);
}

}  // namespace vq::base
