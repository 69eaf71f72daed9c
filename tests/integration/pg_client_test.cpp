// Statements against a real server: error texts, conversions, rows, commands, prepared
// statements and time zones.
#include <cstdint>
#include <optional>

#include "pg/pg.hpp"
#include "pg_harness.hpp"

namespace {

using namespace pgtest;

// One row of `sql` (no parameters), or a test failure.
Task<std::optional<pg::Row>> RowOf(pg::Pool& pool, std::string sql) {
  // A fresh context per call. On error the failure is non-fatal (ADD_FAILURE) and names the
  // statement and error. The nullopt return lets each caller stop with CO_ASSERT_TRUE.
  core::Context ctx;
  pg::Statement stmt(std::move(sql));
  auto row = co_await pool.QueryRow(ctx, stmt);
  if (!row.ok()) {
    ADD_FAILURE() << stmt.Text() << ": " << row.error().Text();
    co_return std::nullopt;
  }
  co_return std::move(row.value());
}

TEST(Client, ServerErrorsReadAsPrefixAndPrimaryMessage) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  loop.Run([&]() -> Task<void> {
    core::Context ctx;
    pg::Statement missing("SELECT * FROM no_such_table_here");
    auto row = co_await pool.QueryRow(ctx, missing);
    CO_ASSERT_TRUE(!row.ok());
    // Server errors read as "pq: " plus the primary message only, with no detail, hint or
    // position.
    EXPECT_EQ(row.error().Text(), "pq: relation \"no_such_table_here\" does not exist");

    // A statement that fails to prepare is not remembered. Running it again gives the same syntax
    // error rather than a lookup of a prepared statement that never existed.
    pg::Statement typo("SELEC 1");
    auto exec = co_await pool.Exec(ctx, typo);
    CO_ASSERT_TRUE(!exec.ok());
    EXPECT_EQ(exec.error().Text(), "pq: syntax error at or near \"SELEC\"");
    // Not remembered as prepared: the same error again, not a confused retry.
    auto again = co_await pool.Exec(ctx, typo);
    CO_ASSERT_TRUE(!again.ok());
    EXPECT_EQ(again.error().Text(), exec.error().Text());

    pg::Statement params("SELECT $1::int8");
    // The text "twelve" is sent as is, and the server rejects it in the cast, so the error comes
    // back with the server's "pq: " prefix.
    pg::Params bad{"twelve"};
    auto conversion = co_await pool.QueryRow(ctx, params, std::move(bad));
    CO_ASSERT_TRUE(!conversion.ok());
    EXPECT_EQ(conversion.error().Text(), "pq: invalid input syntax for type bigint: \"twelve\"");

    // Errors the server reports leave the connection fit for reuse.
    const auto stats = pool.Stats();
    EXPECT_EQ(stats.open, 1);
    EXPECT_EQ(stats.idle, 1);
  });
}

TEST(Client, ConnectionFailuresKeepLibpqsText) {
  REQUIRE_DATABASE();
  struct Case {
    std::string conninfo;
    std::string text_starts;
  };
  // A URL and the key=value form give the same refusal text. Malformed connection text fails
  // before any connect. The last case pins only the prefix; MissingDatabaseIsNamedInTheError
  // checks the rest.
  const Case cases[] = {
      {"postgresql://postgres@127.0.0.1:1/api_test?sslmode=disable",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused"},
      {"host=127.0.0.1 port=1 sslmode=disable",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused"},
      {"postgresql://%zz", "invalid percent-encoded token: \"%zz\""},
      {"host=localhost port=notaport", "invalid integer value \"notaport\" for connection option"},
      {"host=localhost bogus=1", "invalid connection option \"bogus\""},
      {WithParam(DatabaseUrl(), "dbname", "no_such_database_here"), "connection to server at"},
  };
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    // Each case has its own pool on the one loop, and a failed Ping must leave no connection open.
    pg::Pool pool(loop.executor(), c.conninfo);
    loop.Run([&]() -> Task<void> {
      core::Context ctx;
      auto err = co_await pool.Ping(ctx);
      CO_ASSERT_TRUE(err);
      // rfind with start 0 can only match at position 0, so this is a starts-with test.
      EXPECT_EQ(err.Text().rfind(c.text_starts, 0), 0u) << err.Text();
      // The error text ends without a newline.
      EXPECT_NE(err.Text().back(), '\n');
      EXPECT_EQ(pool.Stats().open, 0);
    });
  }
}

TEST(Client, MissingDatabaseIsNamedInTheError) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), WithParam(DatabaseUrl(), "dbname", "no_such_database_here"));
  loop.Run([&]() -> Task<void> {
    core::Context ctx;
    auto err = co_await pool.Ping(ctx);
    EXPECT_NE(err.Text().find("database \"no_such_database_here\" does not exist"),
              std::string::npos)
        << err.Text();
  });
}

TEST(Client, ConversionErrorsNameColumnPositionNameAndReason) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  loop.Run([&]() -> Task<void> {
    auto row = co_await RowOf(pool, "SELECT 7::int8 AS id, NULL::text AS content");
    CO_ASSERT_TRUE(row);
    std::int64_t id = 0;
    std::string content = "unchanged";
    // Scan fills the columns before the failing one and leaves the failing destination untouched.
    // The error counts columns from 0 and quotes the column name.
    auto err = row->Scan(id, content);
    EXPECT_EQ(err.Text(), "pg: cannot convert column 1 (\"content\"): NULL into text");
    EXPECT_EQ(id, 7);
    EXPECT_EQ(content, "unchanged");

    struct Case {
      std::string sql;
      std::string want;
    };
    // NULL, non-numeric text, a 20-digit value above the int64 maximum of 9223372036854775807, and
    // a fraction all fail. The error quotes the column's text.
    const Case int_cases[] = {
        {"SELECT NULL::int8 AS n", "pg: cannot convert column 0 (\"n\"): NULL into int64"},
        {"SELECT 'abc'::text AS n", "pg: cannot convert column 0 (\"n\"): \"abc\" into int64"},
        {"SELECT 99999999999999999999::numeric AS n",
         "pg: cannot convert column 0 (\"n\"): \"99999999999999999999\" into int64"},
        {"SELECT 1.5::numeric AS n", "pg: cannot convert column 0 (\"n\"): \"1.5\" into int64"},
    };
    for (const auto& c : int_cases) {
      auto r = co_await RowOf(pool, c.sql);
      CO_ASSERT_TRUE(r);
      std::int64_t n = 0;
      EXPECT_EQ(r->Scan(n).Text(), c.want) << c.sql;
    }
    // NULL and both infinities can't become a time, whether the column is timestamptz or
    // timestamp.
    const Case time_cases[] = {
        {"SELECT NULL::timestamptz AS t",
         "pg: cannot convert column 0 (\"t\"): NULL into timestamp"},
        {"SELECT 'infinity'::timestamptz AS t",
         "pg: cannot convert column 0 (\"t\"): \"infinity\" into timestamp"},
        {"SELECT '-infinity'::timestamp AS t",
         "pg: cannot convert column 0 (\"t\"): \"-infinity\" into timestamp"},
    };
    for (const auto& c : time_cases) {
      auto r = co_await RowOf(pool, c.sql);
      CO_ASSERT_TRUE(r);
      core::Time t;
      EXPECT_EQ(r->Scan(t).Text(), c.want) << c.sql;
    }

    auto two = co_await RowOf(pool, "SELECT 1, 2");
    CO_ASSERT_TRUE(two);
    std::int64_t only = 0;
    // The number of destinations must equal the number of columns. ScanColumn(2, ...) on a
    // two-column row, with indexes 0 and 1, returns a truthy result, the same sense as a failed
    // Scan.
    EXPECT_EQ(two->Scan(only).Text(), "pg: expected 2 destination arguments in Scan, not 1");
    EXPECT_TRUE(two->ScanColumn(2, only));

    auto nullable = co_await RowOf(pool, "SELECT NULL::text, 'x'::text");
    CO_ASSERT_TRUE(nullable);
    // Optional destinations take NULL: `a` is reset to nullopt and `b` gets the text, and Scan
    // returns a falsy result for success.
    std::optional<std::string> a = "set", b;
    EXPECT_FALSE(nullable->Scan(a, b));
    EXPECT_EQ(a, std::nullopt);
    EXPECT_EQ(b, "x");
  });
}

TEST(Client, ParametersAndTextRoundTrip) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  loop.Run([&]() -> Task<void> {
    core::Context ctx;
    // Multibyte letters, both quote kinds, a backslash, a newline, a tab, braces and the word NULL
    // must all round-trip. length() counts characters, 54 here, fewer than the byte size because
    // ü, ß, 世 and 界 each take more than one byte.
    const std::string text = "Grüße, 世界 \"quoted\" 'single' \\ back\nline\ttab {a,b} NULL";
    pg::Statement echo("SELECT $1::int8, $2::text, $3::text IS NULL, length($2)");
    // The first value is exactly INT64_MIN. std::nullopt is sent as SQL NULL, so "$3 IS NULL"
    // comes back as the text "t".
    pg::Params params{"-9223372036854775808", text, std::nullopt};
    auto row = co_await pool.QueryRow(ctx, echo, std::move(params));
    CO_ASSERT_TRUE(row.ok());
    std::int64_t min = 0, length = 0;
    std::string back, is_null;
    EXPECT_FALSE(row->Scan(min, back, is_null, length));
    EXPECT_EQ(min, INT64_MIN);
    EXPECT_EQ(back, text);
    EXPECT_EQ(is_null, "t");
    EXPECT_EQ(length, 54);

    // A parameter with an embedded NUL is refused. The "pg: " prefix, as opposed to the server's
    // "pq: ", marks an error the client raises itself, and parameters are counted from $1.
    pg::Params with_nul{std::string("a\0b", 3), "", std::nullopt};
    auto refused = co_await pool.QueryRow(ctx, echo, std::move(with_nul));
    CO_ASSERT_TRUE(!refused.ok());
    EXPECT_EQ(refused.error().Text(), "pg: parameter $1 holds a NUL byte");
  });
}

TEST(Client, QueryRowWithoutRowsIsErrNoRows) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  loop.Run([&]() -> Task<void> {
    core::Context ctx;
    pg::Statement none("SELECT 1 WHERE false");
    auto row = co_await pool.QueryRow(ctx, none);
    CO_ASSERT_TRUE(!row.ok());
    // Is(pg::ErrNoRows) lets callers test for the no-rows case without comparing the text.
    EXPECT_TRUE(row.error().Is(pg::ErrNoRows));
    EXPECT_EQ(row.error().Text(), "pg: no rows in result set");

    // Further rows are dropped; the connection is ready for the next statement.
    pg::Statement many("SELECT generate_series(4, 9)");
    // QueryRow takes the first of six rows, "4", and drops the rest, and the connection is idle
    // again afterwards.
    auto first = co_await pool.QueryRow(ctx, many);
    CO_ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->Text(0), "4");
    EXPECT_EQ(pool.Stats().idle, 1);
  });
}

TEST(Client, ExecReportsAffectedRows) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  pool.SetMaxOpenConns(1);  // the temporary table lives in one session
  loop.Run([&]() -> Task<void> {
    core::Context ctx;
    const auto create_table = pg::Statement::Unprepared("CREATE TEMP TABLE t (x int)");
    auto create = co_await pool.Exec(ctx, create_table);
    CO_ASSERT_TRUE(create.ok());
    EXPECT_EQ(create->Tag(), "CREATE TABLE");
    // CREATE TABLE's tag carries no row count, so RowsAffected fails rather than giving 0.
    auto no_count = create->RowsAffected();
    EXPECT_FALSE(no_count.ok());

    pg::Statement insert("INSERT INTO t SELECT generate_series(1, $1::int)");
    pg::Params three{"3"};
    auto inserted = co_await pool.Exec(ctx, insert, std::move(three));
    CO_ASSERT_TRUE(inserted.ok());
    EXPECT_EQ(inserted->RowsAffected().value(), 3);

    pg::Statement remove("DELETE FROM t WHERE x > $1");
    // Rows 1 to 3 are present, so the first delete removes 2 and 3. The second finds nothing, and
    // 0 is a successful count, unlike the missing count above.
    for (std::int64_t want : {2, 0}) {
      pg::Params above_one{"1"};
      auto deleted = co_await pool.Exec(ctx, remove, std::move(above_one));
      CO_ASSERT_TRUE(deleted.ok());
      EXPECT_EQ(deleted->RowsAffected().value(), want);
    }

    // Rows a command returns are dropped.
    pg::Statement returning("UPDATE t SET x = x + 1 RETURNING x");
    // After the deletes only x = 1 is left, so one row is updated. The RETURNING rows are
    // discarded and the connection goes back idle.
    auto updated = co_await pool.Exec(ctx, returning);
    CO_ASSERT_TRUE(updated.ok());
    EXPECT_EQ(updated->RowsAffected().value(), 1);
    EXPECT_EQ(pool.Stats().idle, 1);
  });
}

TEST(Client, RowsArriveOneByOneAndEndCleanly) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  loop.Run([&]() -> Task<void> {
    core::Context ctx;
    pg::Statement series("SELECT i, 'row ' || i AS label FROM generate_series(1, $1::int) AS i");
    pg::Params thousand{"1000"};
    auto rows = co_await pool.Query(ctx, series, std::move(thousand));
    CO_ASSERT_TRUE(rows.ok());
    std::int64_t sum = 0, count = 0;
    while (true) {
      const bool more = co_await rows->Next();
      if (!more) break;
      std::int64_t i = 0;
      std::string label;
      EXPECT_FALSE(rows->Scan(i, label));
      EXPECT_EQ(label, "row " + std::to_string(i));
      sum += i;
      ++count;
    }
    EXPECT_FALSE(rows->Err());
    EXPECT_EQ(count, 1000);
    // The sum of 1 to 1000 is 1000 × 1001 / 2 = 500500.
    EXPECT_EQ(sum, 500500);
    // Current() can still be read after Next has returned false.
    EXPECT_EQ(rows->Current().ColumnName(1), "label");
    // Ended rows have given their connection back already.
    EXPECT_EQ(pool.Stats().idle, 1);
    // Closing rows that have already ended is a no-op success.
    auto closed = co_await rows->Close();
    EXPECT_FALSE(closed);

    pg::Params none{"0"};
    auto empty = co_await pool.Query(ctx, series, std::move(none));
    CO_ASSERT_TRUE(empty.ok());
    // Zero rows: the first Next is false with no error.
    const bool any = co_await empty->Next();
    EXPECT_FALSE(any);
    EXPECT_FALSE(empty->Err());
  });
}

TEST(Client, ErrorPartWayThroughRowsEndsThemWithTheError) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  loop.Run([&]() -> Task<void> {
    core::Context ctx;
    // 10/(3−i) gives 5 for i=1 and 10 for i=2, then fails at i=3. So exactly two rows arrive
    // before Err reports the error, and Next stays false afterwards.
    pg::Statement divide("SELECT 10 / (3 - i) FROM generate_series(1, 5) AS i");
    auto rows = co_await pool.Query(ctx, divide);
    CO_ASSERT_TRUE(rows.ok());
    std::vector<std::int64_t> got;
    while (true) {
      const bool more = co_await rows->Next();
      if (!more) break;
      std::int64_t n = 0;
      EXPECT_FALSE(rows->Scan(n));
      got.push_back(n);
    }
    EXPECT_EQ(got, (std::vector<std::int64_t>{5, 10}));
    EXPECT_EQ(rows->Err().Text(), "pq: division by zero");
    const bool again = co_await rows->Next();
    EXPECT_FALSE(again);
    // The server finished the exchange, so the connection is reused.
    const auto stats = pool.Stats();
    EXPECT_EQ(stats.open, 1);
    EXPECT_EQ(stats.idle, 1);
  });
}

TEST(Client, RowsLeftUnreadAreDrainedByCloseOrAbandonedByTheDestructor) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  loop.Run([&]() -> Task<void> {
    core::Context ctx;
    pg::Statement series("SELECT generate_series(1, $1::int)");
    {
      pg::Params hundred{"100"};
      // Close drains the 99 unread rows, which is fine at this size, and hands the connection
      // back.
      auto rows = co_await pool.Query(ctx, series, std::move(hundred));
      CO_ASSERT_TRUE(rows.ok());
      const bool first = co_await rows->Next();
      EXPECT_TRUE(first);
      EXPECT_EQ(pool.Stats().in_use, 1);
      auto closed = co_await rows->Close();
      EXPECT_FALSE(closed);
      EXPECT_EQ(pool.Stats().idle, 1);  // drained and back in the pool
    }
    {
      pg::Params million{"1000000"};
      // The destructor does not drain the rows, so the pool's connection count drops to 0. The
      // following Ping has to open a new connection and succeeds.
      auto rows = co_await pool.Query(ctx, series, std::move(million));
      CO_ASSERT_TRUE(rows.ok());
      const bool first = co_await rows->Next();
      EXPECT_TRUE(first);
    }  // destroyed mid-stream: the connection can't be trusted and is closed
    EXPECT_EQ(pool.Stats().open, 0);
    auto ping = co_await pool.Ping(ctx);
    EXPECT_FALSE(ping) << ping.Text();
  });
}

TEST(Client, PreparedStatementsAreReusedAndPreparedAgainWhenForgotten) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  pool.SetMaxOpenConns(1);  // one session, so its prepared statements are the ones we see
  // Line breaks, tabs and spaces go to the server exactly as written.
  const std::string text = "\n\t\tSELECT $1::int8 + 1 AS next\n\t";
  // Three runs with i = 0, 1, 2 must give 1, 2, 3.
  const pg::Statement next(text);
  // Unprepared, so counting adds no entry of its own to pg_prepared_statements.
  const pg::Statement prepared_count =
      pg::Statement::Unprepared("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1");

  loop.Run([&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      pg::Params n{std::to_string(i)};
      auto got = co_await QueryInt(pool, next, std::move(n));
      EXPECT_EQ(got, i + 1);
    }
    pg::Params same_text{text};
    auto count = co_await QueryInt(pool, prepared_count, std::move(same_text));
    // One matching entry after three runs: the statement was prepared once, with its text
    // unchanged, and then reused.
    EXPECT_EQ(count, 1);

    core::Context ctx;
    const auto deallocate = pg::Statement::Unprepared("DEALLOCATE ALL");
    // DEALLOCATE ALL drops the session's prepared statements behind the client's back. The next
    // use of `next` must still work (41 + 1 = 42) and leave exactly one entry again, still on the
    // same single connection.
    auto dropped = co_await pool.Exec(ctx, deallocate);
    EXPECT_TRUE(dropped.ok());
    pg::Params forty{"41"};
    auto again = co_await QueryInt(pool, next, std::move(forty));
    EXPECT_EQ(again, 42);
    pg::Params same_text_again{text};
    auto recount = co_await QueryInt(pool, prepared_count, std::move(same_text_again));
    EXPECT_EQ(recount, 1);
    EXPECT_EQ(pool.Stats().open, 1);
  });
}

// A pool whose sessions use `zone` through the connection text's options.
std::string UrlInZone(std::string_view zone) {
  // Builds "-c TimeZone=<zone>" percent-encoded: %20 for the space, %3D for '=' and %2F for '/'.
  // For example, Europe/Berlin becomes "-c%20TimeZone%3DEurope%2FBerlin", and other characters are
  // copied unchanged.
  std::string value = "-c%20TimeZone%3D";
  for (char c : zone) value += c == '/' ? std::string("%2F") : std::string(1, c);
  return WithParam(DatabaseUrl(), "options", value);
}

struct TimeCase {
  // One-value query.
  std::string sql;
  // The seconds, nanos and offset it must scan to.
  core::Time want;
};

// Compares seconds, nanos and offset separately, and prints the server's text of the value so a
// wrong offset is easy to see.
Task<void> ExpectTimes(pg::Pool& pool, const std::vector<TimeCase>& cases) {
  for (const auto& c : cases) {
    auto row = co_await RowOf(pool, c.sql);
    CO_ASSERT_TRUE(row);
    core::Time t;
    auto err = row->Scan(t);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(t.seconds, c.want.seconds) << c.sql << " -> " << row->Text(0);
    EXPECT_EQ(t.nanos, c.want.nanos) << c.sql << " -> " << row->Text(0);
    EXPECT_EQ(t.offset, c.want.offset) << c.sql << " -> " << row->Text(0);
  }
}

TEST(Client, TimesKeepTheSessionsOffset) {
  REQUIRE_DATABASE();
  Loop loop;
  const std::string instant = "SELECT '2025-10-24 07:25:57.123456+00'::timestamptz";
  // The one instant from `instant`, carrying the offset the session's zone gives it.
  const auto at = [](std::int32_t offset) {
    return core::Time::FromUnix(1761290757, 123456000, offset);
  };
  {
    pg::Pool utc(loop.executor(), UrlInZone("UTC"));
    std::vector<TimeCase> cases{
        {instant, at(0)},
        // without time zone: the clock reading at offset 0, whatever the session's zone
        {"SELECT '2025-10-24 09:25:57.5'::timestamp", core::Time::FromUnix(1761297957, 500000000)},
        {"SELECT '2025-10-24'::date", core::Time::FromUnix(1761264000, 0)},
        {"SELECT '0044-03-15 12:00:00+00 BC'::timestamptz",
         core::Time::FromUnix(core::DaysFromCivil(-43, 3, 15) * 86400 + 12 * 3600, 0)},
    };
    loop.Run([&]() -> Task<void> { co_await ExpectTimes(utc, cases); });
  }
  {
    pg::Pool berlin(loop.executor(), UrlInZone("Europe/Berlin"));
    std::vector<TimeCase> cases{
        {instant, at(2 * 3600)},
        {"SELECT '2025-10-24 09:25:57.5'::timestamp", core::Time::FromUnix(1761297957, 500000000)},
    };
    loop.Run([&]() -> Task<void> { co_await ExpectTimes(berlin, cases); });
  }
  {
    pg::Pool pool(loop.executor(), DatabaseUrl());
    pool.SetMaxOpenConns(1);  // SET applies to the one session
    struct Zone {
      std::string set;
      std::vector<TimeCase> cases;
    };
    // Offsets in seconds: Kolkata 19800, St Johns −9000, Paris 561.
    const std::vector<Zone> zones{
        {"SET TimeZone = 'Asia/Kolkata'", {{instant, at(5 * 3600 + 30 * 60)}}},
        {"SET TimeZone = 'America/St_Johns'", {{instant, at(-(2 * 3600 + 30 * 60))}}},
        // local mean time of Paris before 1911: an offset with seconds
        {"SET TimeZone = 'Europe/Paris'",
         {{"SELECT '1900-01-01 00:00:00+00'::timestamptz",
           core::Time::FromUnix(-2208988800, 0, 9 * 60 + 21)}}},
    };
    loop.Run([&]() -> Task<void> {
      core::Context ctx;
      for (const auto& zone : zones) {
        // Each SET goes to the pool's single session, and ExpectTimes runs after it, so the cases
        // see that zone.
        const auto set_zone = pg::Statement::Unprepared(zone.set);
        auto set = co_await pool.Exec(ctx, set_zone);
        CO_ASSERT_TRUE(set.ok());
        co_await ExpectTimes(pool, zone.cases);
      }
    });
  }
}

}  // namespace
