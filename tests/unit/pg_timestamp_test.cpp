#include "pg/timestamp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::Time;

struct Valid {
  std::string text;
  Time want;
};

// Seconds since 1970 at midnight UTC of a proleptic Gregorian date, for years Python's
// calendar doesn't reach.
constexpr std::int64_t UnixDay(std::int64_t y, unsigned m, unsigned d) {
  return core::DaysFromCivil(y, m, d) * 86400;
}

TEST(ParseTimestamp, ReadsWhatPostgresWrites) {
  const Valid cases[] = {
      // timestamptz keeps the offset it was written with
      {"2025-10-24 09:25:57.123456+02", Time::FromUnix(1761290757, 123456000, 7200)},
      {"2025-10-24 07:25:57.123456+00", Time::FromUnix(1761290757, 123456000, 0)},
      {"2025-10-24 09:25:57+05:30", Time::FromUnix(1761278157, 0, 19800)},
      {"2025-10-24 09:25:57-03:30", Time::FromUnix(1761310557, 0, -12600)},
      {"2025-10-24 02:25:57-05", Time::FromUnix(1761290757, 0, -18000)},
      // local mean time before standard zones: offsets with seconds
      {"1900-01-01 00:00:00+00:09:21", Time::FromUnix(-2208989361, 0, 561)},
      // timestamp without time zone: the clock reading at offset 0
      {"2025-10-24 09:25:57", Time::FromUnix(1761297957, 0, 0)},
      {"2025-10-24 09:25:57.1", Time::FromUnix(1761297957, 100000000, 0)},
      {"2025-10-24 09:25:57.000001", Time::FromUnix(1761297957, 1000, 0)},
      {"2025-10-24 09:25:57.123456789", Time::FromUnix(1761297957, 123456789, 0)},
      // date
      {"2025-10-24", Time::FromUnix(1761264000, 0, 0)},
      // calendar edges
      {"2024-02-29 00:00:00+00", Time::FromUnix(1709164800, 0, 0)},
      {"2000-02-29 00:00:00+00", Time::FromUnix(951782400, 0, 0)},
      {"0001-01-01 00:00:00+00", Time{}},
      {"9999-12-31 23:59:59+00", Time::FromUnix(253402300799, 0, 0)},
      {"10000-01-01 00:00:00+00", Time::FromUnix(UnixDay(10000, 1, 1), 0, 0)},
      {"294276-12-31 23:59:59", Time::FromUnix(UnixDay(294276, 12, 31) + 86399, 0, 0)},
      // years before Christ: 1 BC is year 0, 44 BC is year -43
      {"0001-01-01 00:00:00+00 BC", Time::FromUnix(UnixDay(0, 1, 1), 0, 0)},
      {"0044-03-15 12:00:00+01 BC", Time::FromUnix(UnixDay(-43, 3, 15) + 11 * 3600, 0, 3600)},
      {"0044-03-15 BC", Time::FromUnix(UnixDay(-43, 3, 15), 0, 0)},
      {"0001-02-29 00:00:00 BC", Time::FromUnix(UnixDay(0, 2, 29), 0, 0)},  // year 0 is leap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = pg::ParseTimestamp(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->seconds, c.want.seconds);
    EXPECT_EQ(got->nanos, c.want.nanos);
    EXPECT_EQ(got->offset, c.want.offset);
  }
}

TEST(ParseTimestamp, RefusesEverythingElse) {
  const std::string cases[] = {
      "",
      "infinity",
      "-infinity",
      "2025-10-24T09:25:57Z",            // RFC 3339, not PostgreSQL's ISO output
      "25-10-24 09:25:57",               // two-digit year
      " 2025-10-24 09:25:57",            // blank before
      "2025-10-24 09:25:57 ",            // blank after
      "2025-10-24 09:25",                // no seconds
      "2025-10-24 9:25:57",              // one-digit hour
      "2025-10-24 09:25:57.",            // point without digits
      "2025-10-24 09:25:57.1234567890",  // beyond nanoseconds
      "2025-10-24 09:25:57+2",           // one-digit offset
      "2025-10-24 09:25:57+02:3",        // one-digit offset minutes
      "2025-10-24 09:25:57+02:",         // colon without minutes
      "2025-10-24 09:25:57 +02",         // blank before the offset
      "2025-10-24 09:25:57+0200",        // offset without colon
      "2025-10-24 09:25:57+02 BC x",     // trailing text
      "2025-10-24 09:25:57+02 bc",       // era in lower case
      "2025-10-24 24:00:00",             // hour out of range
      "2025-10-24 23:60:00",             // minute out of range
      "2025-10-24 23:59:60",             // leap second
      "2025-10-24 09:25:57+24",          // offset out of range
      "2025-13-01",                      // month out of range
      "2025-00-01",
      "2025-10-32",        // day out of range
      "2023-02-29",        // not a leap year
      "1900-02-29",        // century, not a leap year
      "0000-01-01",        // PostgreSQL writes 1 BC instead
      "1234567890-01-01",  // more digits than any year
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(pg::ParseTimestamp(text).has_value()) << text;
  }
}

}  // namespace
