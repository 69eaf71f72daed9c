/*
 * Parses PostgreSQL's ISO text form of a date, timestamp or timestamptz into core::Time. A Cursor
 * reads the date, an optional clock reading and an optional UTC offset, strictly from left to
 * right. A trailing " BC" is taken off first and turns the year into a proleptic year. Ranges are
 * then checked, and the instant is computed as days times 86400 plus the clock, minus the offset.
 */
#include "pg/timestamp.hpp"

#include <cstdint>

namespace pg {
namespace {

// A left-to-right reader over the text; every step fails without moving on a mismatch.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  bool Eat(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }

  // Between `min` and `max` decimal digits; `count` receives how many were read.
  bool Number(std::size_t min, std::size_t max, std::int64_t& out, std::size_t* count = nullptr) {
    std::size_t n = 0;
    std::int64_t value = 0;
    // At most max digits are read.
    while (n < max && pos_ + n < text_.size() && IsDigit(text_[pos_ + n])) {
      value = value * 10 + (text_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return false;
    // Digits beyond max make the read fail instead of being left for the next step: Number(2, 2)
    // on "123" fails.
    if (pos_ + n < text_.size() && IsDigit(text_[pos_ + n])) return false;  // too many digits
    pos_ += n;
    out = value;
    if (count != nullptr) *count = n;
    return true;
  }

  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool IsLeap(std::int64_t y) {
  // Gregorian rule: 1900 is not a leap year, 2000 is.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(std::int64_t y, std::int64_t m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The caller checks that month is in 1..12 before calling this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

struct ClockReading {
  std::int64_t hour = 0, minute = 0, second = 0, nanos = 0;
};

bool ReadClock(Cursor& in, ClockReading& out) {
  if (!in.Number(2, 2, out.hour) || !in.Eat(":") || !in.Number(2, 2, out.minute) || !in.Eat(":") ||
      !in.Number(2, 2, out.second)) {
    return false;
  }
  // A reading of 60 seconds is rejected.
  if (out.hour > 23 || out.minute > 59 || out.second > 59) return false;
  if (in.Eat(".")) {
    std::size_t digits = 0;
    if (!in.Number(1, 9, out.nanos, &digits)) return false;
    // The fraction is scaled to nanoseconds: ".5" reads 5 from one digit and becomes 500000000.
    for (; digits < 9; ++digits) out.nanos *= 10;
  }
  return true;
}

// "+hh", "+hh:mm" or "+hh:mm:ss" (or with "-"), as seconds east of UTC.
bool ReadOffset(Cursor& in, std::int32_t& out) {
  int sign = 0;
  if (in.Eat("+")) {
    sign = 1;
  } else if (in.Eat("-")) {
    sign = -1;
  } else {
    return false;
  }
  std::int64_t h = 0, m = 0, s = 0;
  if (!in.Number(2, 2, h)) return false;
  if (in.Eat(":")) {
    if (!in.Number(2, 2, m)) return false;
    // Seconds are only read after minutes.
    if (in.Eat(":") && !in.Number(2, 2, s)) return false;
  }
  if (h > 23 || m > 59 || s > 59) return false;
  // Example: "-03:30" gives -(3*3600 + 30*60) = -12600.
  out = static_cast<std::int32_t>(sign * (h * 3600 + m * 60 + s));
  return true;
}

}  // namespace

std::optional<core::Time> ParseTimestamp(std::string_view text) noexcept {
  // The suffix is removed first, so the cursor sees only the date and time.
  const bool before_christ = text.ends_with(" BC");
  if (before_christ) text.remove_suffix(3);
  Cursor in(text);
  std::int64_t year = 0, month = 0, day = 0;
  if (!in.Number(4, 9, year) || !in.Eat("-") || !in.Number(2, 2, month) || !in.Eat("-") ||
      !in.Number(2, 2, day)) {
    return std::nullopt;
  }
  ClockReading clock;
  std::int32_t offset = 0;
  if (in.Eat(" ")) {
    if (!ReadClock(in, clock)) return std::nullopt;
    // An offset can only follow a clock reading; a date alone keeps offset 0.
    if ((in.Peek('+') || in.Peek('-')) && !ReadOffset(in, offset)) return std::nullopt;
  }
  // A written year counts from 1 in both eras, so year 0 is rejected before the BC conversion.
  if (!in.AtEnd() || year == 0) return std::nullopt;
  if (before_christ) year = 1 - year;  // 1 BC is year 0 of the proleptic calendar
  // Checked after the conversion, so leap years follow the proleptic year: 1 BC is year 0, a leap
  // year, and allows February 29.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;

  const std::int64_t days =
      core::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t local = days * 86400 + clock.hour * 3600 + clock.minute * 60 + clock.second;
  // Subtracting the offset gives UTC: "12:00:00+02" is 10:00 UTC.
  return core::Time::FromUnix(local - offset, static_cast<std::int32_t>(clock.nanos), offset);
}

}  // namespace pg
