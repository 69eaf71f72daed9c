// A point in time with nanosecond resolution, together with the UTC offset at which it is
// shown. The default value is the zero time, 0001-01-01T00:00:00Z.
#pragma once

#include <cstdint>

namespace core {

struct Civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr Civil CivilFromDays(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d};
}

struct Time {
  // Seconds since 0001-01-01T00:00:00 UTC.
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;   // 0..999'999'999
  std::int32_t offset = 0;  // seconds east of UTC at which the time is shown

  static constexpr std::int64_t kUnixToInternal = -DaysFromCivil(1, 1, 1) * 86400;

  static constexpr Time FromUnix(std::int64_t unix_seconds, std::int32_t nanos,
                                 std::int32_t offset = 0) noexcept {
    return Time{unix_seconds + kUnixToInternal, nanos, offset};
  }
  constexpr std::int64_t Unix() const noexcept { return seconds - kUnixToInternal; }
  constexpr bool IsZero() const noexcept { return seconds == 0 && nanos == 0; }

  friend constexpr bool operator==(const Time&, const Time&) = default;
};

}  // namespace core
