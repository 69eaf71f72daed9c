/*
 * Tests core::ParseDuration and core::FormatDuration, which convert between duration texts such as
 * 1h30m0s and a signed count of nanoseconds in std::int64_t. Parsing is checked against two
 * tables: accepted texts with their exact values, and texts that must be rejected. Formatting is
 * checked against a table of expected renderings. Two further tests chain the functions:
 * formatting then parsing must give back the value, and parsing then formatting gives the
 * normalised text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/duration.hpp"

namespace {

// Unit sizes in nanoseconds, so expected values read like the texts they come from; kS is 10^9 and
// kH is 3.6×10^12.
constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;
constexpr std::int64_t kS = 1000 * kMs;
constexpr std::int64_t kMin = 60 * kS;
constexpr std::int64_t kH = 60 * kMin;
// The int64 limits bound both functions; their magnitudes differ by one, which is why the negative
// limit cases end in 808 and the positive ones in 807.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
  const char* text;
  std::int64_t want;
};

TEST(ParseDuration, AcceptsValidTexts) {
  // Truncation example: 0.3333333333333333333h is 1199999999999.99999988 ns, which drops to
  // 1199999999999, one below 20 minutes. The last row spells kMax in mixed units: 2562047h is
  // 9223369200s, plus 47m gives 9223372020s, plus 16.854775807s gives exactly
  // 9223372036.854775807s.
  const ParseCase cases[] = {
      // A lone zero needs no unit, whatever its sign.
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"-0s", 0},
      // Number forms.
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.0s", kS},
      {"1.00s", kS},
      {"1.004s", kS + 4 * kMs},
      {"1.0040s", kS + 4 * kMs},
      {"100.00100s", 100 * kS + kMs},
      {"007s", 7 * kS},
      // Every unit.
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\xC2\xB5s", 12 * kUs},  // micro sign
      {"12\xCE\xBCs", 12 * kUs},  // Greek mu
      {"13ms", 13 * kMs},
      {"14s", 14 * kS},
      {"15m", 15 * kMin},
      {"16h", 16 * kH},
      // Several terms, in any order, repeated units allowed.
      {"3h30m", 3 * kH + 30 * kMin},
      {"10.5s4m", 4 * kMin + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kMin + 3 * kS + 4 * kMs + 5 * kUs + 6},
      {"39h9m14.425s", 39 * kH + 9 * kMin + 14 * kS + 425 * kMs},
      {"1s1s", 2 * kS},
      // Fractions are exact, and digits below a nanosecond are dropped (rounding down).
      {"1.5h", 90 * kMin},
      {"0.1h", 6 * kMin},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kMin - 1},  // a hair short of 20m
      {"1.000000001s", kS + 1},
      {"1.0000000009s", kS},
      {"0.1ns", 0},
      {"0.9ns", 0},
      {"1.9ns", 1},
      {"0.100000000000000000000h", 6 * kMin},
      // One nanosecond as hours needs more digits than a double holds.
      {"0.000000000000277777777777777777778h", 1},
      {"0.000000000000277777777777777777777h", 0},
      // The int64 range, exactly.
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin64},
      {"9223372036.854775807s", kMax},
      {"-9223372036.854775808s", kMin64},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::int64_t> got = core::ParseDuration(c.text);
    // ASSERT_TRUE returns from the whole test at the first rejected text, so *got is never read
    // from an empty optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDuration, RejectsInvalidTexts) {
  // The sign covers every term, so -9223372036854775808ns1ns has magnitude kMax + 2 and is
  // rejected although its first term alone is exactly kMin64; 9223372036854775807ns1ns likewise
  // overflows only in the sum.
  const char* const cases[] = {
      "",
      ".",
      "-",
      "+",
      "-.",
      ".s",
      "+.s",
      "s",
      "-s",
      // A number without unit, except a lone zero.
      "3",
      "00",
      "0.0",
      "-1",
      "1.5",
      "1h30",
      // Unknown or wrongly cased units.
      "15M",
      "1S",
      "1H",
      "1d",
      "1sec",
      "1\xC2\xB5",
      "1\xCE\xBC",
      "1\xC2s",
      "1mss",
      // Blanks anywhere.
      " 1s",
      "1s ",
      "1 s",
      "1h 30m",
      "- 1s",
      // Signs only in front, once.
      "--1s",
      "+-1s",
      "1s-1s",
      "1s+1s",
      // Stray points.
      "1..5s",
      "1.5.s",
      // Beyond int64 nanoseconds, also through intermediate sums.
      "9223372036854775808ns",
      "-9223372036854775809ns",
      "9223372036.854775808s",
      "2562048h",
      "3000000h",
      "18446744073709551616ns",
      "99999999999999999999999h",
      "9223372036854775807ns1ns",
      "-9223372036854775808ns1ns",
      "5000000h5000000h",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(core::ParseDuration(text).has_value());
  }
}

struct FormatCase {
  std::int64_t ns;
  const char* want;
};

TEST(FormatDuration, WritesTheLogNotation) {
  // The unit follows the magnitude: plain nanoseconds below 1000, then microseconds with the
  // two-byte micro sign, then milliseconds, then seconds, each with trailing fraction zeros cut
  // (512300 ns is 512.3 micro). From one minute up the text is hours, minutes and seconds: a zero
  // hour part is dropped, but zero minutes and seconds stay, so 61 minutes is 1h1m0s.
  const FormatCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {kUs, "1\xC2\xB5s"},
      {512300, "512.3\xC2\xB5s"},
      {1001, "1.001\xC2\xB5s"},
      {999999, "999.999\xC2\xB5s"},
      {kMs, "1ms"},
      {1042600, "1.0426ms"},
      {1000001, "1.000001ms"},
      {999999999, "999.999999ms"},
      {kS, "1s"},
      {15000213000, "15.000213s"},
      {kS + 1, "1.000000001s"},
      {59 * kS, "59s"},
      {kMin, "1m0s"},
      {kMin + 500 * kMs, "1m0.5s"},
      {61 * kMin, "1h1m0s"},
      {2 * kH, "2h0m0s"},
      {15 * kMin, "15m0s"},
      {-1, "-1ns"},
      {-512300, "-512.3\xC2\xB5s"},
      {-(2 * kH), "-2h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin64, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(core::FormatDuration(c.ns), c.want);
  }
}

TEST(FormatDuration, AcceptsChronoDurations) {
  // A chrono duration gives the text of its nanosecond count: 1500 ms is 1500000000 ns, shown as
  // 1.5s.
  EXPECT_EQ(core::FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
}

TEST(Duration, FormatThenParseRoundTrips) {
  // The values cover every unit band, both limits, negatives and mixed forms such as kMin + 1
  // (1m0.000000001s), so each formatted shape must parse back exactly.
  const std::int64_t values[] = {0,       1,      999,         kUs,      512300,
                                 1042600, kS,     15000213000, kMin + 1, 25 * kH + 7,
                                 kMax,    kMin64, -1,          -kMs - 1, 123456789012345};
  for (std::int64_t v : values) {
    const std::string text = core::FormatDuration(v);
    SCOPED_TRACE(text);
    const std::optional<std::int64_t> parsed = core::ParseDuration(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, v);
  }
}

TEST(Duration, ParseThenFormatNormalises) {
  // Many spellings parse to one value, and formatting writes one canonical form: 90m and 1.5h both
  // give 5400000000000 ns, which formats as 1h30m0s.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"90m", "1h30m0s"}, {"1.5h", "1h30m0s"},         {"1500ms", "1.5s"},
      {"15m", "15m0s"},   {"0.000001s", "1\xC2\xB5s"}, {"1000\xCE\xBCs", "1ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::optional<std::int64_t> parsed = core::ParseDuration(c.in);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(core::FormatDuration(*parsed), c.out);
  }
}

}  // namespace
