#include "core/duration.hpp"

#include <array>

namespace core {
namespace {

// Magnitudes are accumulated as unsigned so that the most negative duration, whose
// magnitude is one more than the largest positive one, still fits.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Nanoseconds per unit, or 0 for an unknown unit. Units are case-sensitive: "M" is not "m".
std::uint64_t UnitScale(std::string_view unit) {
  struct Unit {
    std::string_view name;
    std::uint64_t scale;
  };
  static constexpr std::array<Unit, 8> kUnits{{
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\xC2\xB5s", kMicrosecond},  // micro sign U+00B5
      {"\xCE\xBCs", kMicrosecond},  // Greek small letter mu U+03BC
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  }};
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.scale;
  }
  return 0;
}

// Consumes leading digits into `value`; false when they exceed kMaxMagnitude.
bool ConsumeInteger(std::string_view& s, std::uint64_t& value) {
  value = 0;
  while (!s.empty() && IsDigit(s.front())) {
    const auto digit = static_cast<std::uint64_t>(s.front() - '0');
    if (value > (kMaxMagnitude - digit) / 10) return false;
    value = value * 10 + digit;
    s.remove_prefix(1);
  }
  return true;
}

// floor(0.<digits> * scale), exactly, whatever the number of digits: Horner's scheme from
// the last digit, where flooring each step gives the same result as flooring once at the end.
std::uint64_t ScaleFraction(std::string_view digits, std::uint64_t scale) {
  std::uint64_t acc = 0;  // always below scale, so scale * 9 + acc cannot overflow
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    acc = (static_cast<std::uint64_t>(*it - '0') * scale + acc) / 10;
  }
  return acc;
}

std::string_view ConsumeWhile(std::string_view& s, bool (*pred)(char)) {
  std::size_t n = 0;
  while (n < s.size() && pred(s[n])) ++n;
  std::string_view taken = s.substr(0, n);
  s.remove_prefix(n);
  return taken;
}

// Consumes one number+unit pair and returns its magnitude in nanoseconds, or nullopt.
std::optional<std::uint64_t> ConsumeTerm(std::string_view& s) {
  if (s.empty() || !(IsDigit(s.front()) || s.front() == '.')) return std::nullopt;
  const std::size_t before = s.size();
  std::uint64_t whole = 0;
  if (!ConsumeInteger(s, whole)) return std::nullopt;
  const bool has_whole = s.size() != before;
  std::string_view fraction;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    fraction = ConsumeWhile(s, IsDigit);
  }
  if (!has_whole && fraction.empty()) return std::nullopt;  // "." or ".s"

  const std::string_view unit = ConsumeWhile(s, [](char c) { return !(IsDigit(c) || c == '.'); });
  const std::uint64_t scale = UnitScale(unit);
  if (scale == 0) return std::nullopt;  // missing or unknown unit

  if (whole > kMaxMagnitude / scale) return std::nullopt;
  const std::uint64_t total = whole * scale + ScaleFraction(fraction, scale);
  if (total > kMaxMagnitude) return std::nullopt;
  return total;
}

// Writes `v` in decimal right-aligned ending at `end`; returns the new start.
char* FormatInt(char* end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Writes the `precision` lowest decimal digits of `v` as a fraction ending at `end`, without
// trailing zeros (and without the point when all are zero); `v` keeps the remaining digits.
char* FormatFraction(char* end, std::uint64_t& v, int precision) {
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(v % 10);
    printed = printed || digit != 0;
    if (printed) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printed) *--end = '.';
  return end;
}

}  // namespace

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;

  std::uint64_t magnitude = 0;
  while (!s.empty()) {
    const std::optional<std::uint64_t> term = ConsumeTerm(s);
    if (!term || *term > kMaxMagnitude - magnitude) return std::nullopt;
    magnitude += *term;
  }
  if (negative) {
    // Two's complement negation of the magnitude; also right for exactly 2^63.
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  if (magnitude > kMaxMagnitude - 1) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string FormatDuration(std::int64_t nanoseconds) {
  std::array<char, 32> buf{};
  char* const end = buf.data() + buf.size();
  char* p = end;
  const bool negative = nanoseconds < 0;
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (negative) u = ~u + 1;  // magnitude, also for the most negative value

  if (u == 0) return "0s";
  if (u < kSecond) {
    // Below one second the unit shrinks so that the number stays short: 1.2ms, 512.3µs.
    int precision = 0;
    std::string_view unit = "ns";
    if (u >= kMillisecond) {
      precision = 6;
      unit = "ms";
    } else if (u >= kMicrosecond) {
      precision = 3;
      unit = "\xC2\xB5s";
    }
    p -= unit.size();
    unit.copy(p, unit.size());
    p = FormatFraction(p, u, precision);
    p = FormatInt(p, u);
  } else {
    *--p = 's';
    p = FormatFraction(p, u, 9);
    p = FormatInt(p, u % 60);  // u is now whole seconds
    u /= 60;
    if (u > 0) {
      *--p = 'm';
      p = FormatInt(p, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        *--p = 'h';
        p = FormatInt(p, u);
      }
    }
  }
  if (negative) *--p = '-';
  return std::string(p, end);
}

}  // namespace core
