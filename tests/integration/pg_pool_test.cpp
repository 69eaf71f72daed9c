// The pool against a real server: limits as the server sees them, idle connections, waiters
// whose context ends, connections the server dropped, and statements cancelled on the server.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "pg_harness.hpp"

namespace {

using namespace pgtest;
using Clock = std::chrono::steady_clock;

// Counts this pool's own sessions from inside a statement, which holds its connection a while.
const pg::Statement kCountOwnSessions(
    "SELECT (SELECT count(*) FROM pg_stat_activity WHERE application_name = $1), "
    "pg_sleep(0.03)::text");

// Runs kCountOwnSessions on one of the pool's own connections, so the count includes the caller's
// session. Only column 0 is scanned; the pg_sleep text in column 1 is ignored. Its only job is to
// keep the connection busy for about 30ms so that concurrent callers overlap. A failed query or
// scan records a test failure and yields -1, which the callers' upper-bound checks tolerate.
Task<std::int64_t> CountOwnSessions(pg::Pool& pool, std::string app) {
  core::Context ctx;
  pg::Params params{std::move(app)};
  auto row = co_await pool.QueryRow(ctx, kCountOwnSessions, std::move(params));
  if (!row.ok()) {
    ADD_FAILURE() << row.error().Text();
    co_return -1;
  }
  std::int64_t n = -1;
  if (auto err = row->ScanColumn(0, n)) ADD_FAILURE() << err.Text();
  co_return n;
}

// Twelve workers each run three counting statements against a pool capped at three open
// connections. Two peaks are tracked: the server's count (most_seen) and the pool's own open count
// (most_open). Both must stay at or below three. The server's peak must also reach two, or the cap
// was never actually tested.
TEST(Pool, MaxOpenHoldsUnderConcurrentLoad) {
  REQUIRE_DATABASE();
  Loop loop;
  const std::string app = UniqueName("pool");
  pg::Pool pool(loop.executor(), UrlFor(app));
  pool.SetMaxOpenConns(3);
  pool.SetMaxIdleConns(3);

  // These are running maxima shared by workers that resume on either of the loop's two threads, so
  // they are atomics updated by compare-exchange.
  std::atomic<std::int64_t> most_seen{0};
  std::atomic<std::int64_t> most_open{0};
  std::vector<TaskFn> workers;
  for (int w = 0; w < 12; ++w) {
    workers.push_back([&]() -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        auto n = co_await CountOwnSessions(pool, app);
        std::int64_t seen = most_seen.load();
        // On failure compare_exchange_weak reloads `seen` with the current maximum, so the loop
        // retries only while n is still larger. With seen 2 and n 3 it stores 3; with seen 3 and n
        // 2 it exits at once.
        while (n > seen && !most_seen.compare_exchange_weak(seen, n)) {
        }
        // This is read after the statement returned, when the connection may already be idle
        // again; open counts idle connections too, so the peak is still meaningful.
        const std::int64_t open = pool.Stats().open;
        std::int64_t prev = most_open.load();
        while (open > prev && !most_open.compare_exchange_weak(prev, open)) {
        }
      }
    });
  }
  loop.RunAll(std::move(workers));

  EXPECT_LE(most_seen.load(), 3);
  EXPECT_GE(most_seen.load(), 2) << "the workers never overlapped";
  EXPECT_LE(most_open.load(), 3);
  // RunAll has waited for every worker, so every connection must be back: nothing in use, nothing
  // queued, and at most the three allowed kept idle.
  const auto stats = pool.Stats();
  EXPECT_EQ(stats.waiting, 0);
  EXPECT_EQ(stats.in_use, 0);
  EXPECT_LE(stats.idle, 3);
}

// Max idle (10) is set above max open (3). Six overlapping workers can open only three
// connections, and after they finish exactly those three stay idle. The pool's Stats and the
// server's pg_stat_activity must agree on that count.
TEST(Pool, MaxIdleAboveMaxOpenKeepsAtMostMaxOpenIdle) {
  REQUIRE_DATABASE();
  Loop loop;
  const std::string app = UniqueName("pool");
  // The observer uses the plain URL, so its own sessions carry a different application_name and
  // never enter the counts.
  pg::Pool observer(loop.executor(), DatabaseUrl());
  pg::Pool pool(loop.executor(), UrlFor(app));
  pool.SetMaxOpenConns(3);
  pool.SetMaxIdleConns(10);

  std::vector<TaskFn> workers;
  for (int w = 0; w < 6; ++w) {
    workers.push_back([&]() -> Task<void> { (void)co_await CountOwnSessions(pool, app); });
  }
  loop.RunAll(std::move(workers));

  const auto stats = pool.Stats();
  EXPECT_EQ(stats.open, 3);
  EXPECT_EQ(stats.idle, 3);
  loop.Run([&]() -> Task<void> {
    auto n = co_await CountSessions(observer, app);
    EXPECT_EQ(n, 3);
  });
}

// With max idle 0, the single session is visible on the server while the statement runs. The
// pool's open count must be 0 as soon as the call returns. The server may notice the closed socket
// a little later, hence the polling.
TEST(Pool, MaxIdleZeroClosesEveryConnectionOnRelease) {
  REQUIRE_DATABASE();
  Loop loop;
  const std::string app = UniqueName("pool");
  pg::Pool observer(loop.executor(), DatabaseUrl());
  pg::Pool pool(loop.executor(), UrlFor(app));
  pool.SetMaxIdleConns(0);

  loop.Run([&]() -> Task<void> {
    auto during = co_await CountOwnSessions(pool, app);
    EXPECT_EQ(during, 1);
    EXPECT_EQ(pool.Stats().open, 0);
    auto after = co_await AwaitSessions(observer, app, 0, 5s);
    EXPECT_EQ(after, 0);
  });
}

// Idle time is 300ms. A reuse after 100ms must find the same single connection, and with no
// further use the pool must close it, after 300ms of idleness, within the 5s polling window.
TEST(Pool, IdleConnectionsCloseAfterTheIdleTime) {
  REQUIRE_DATABASE();
  Loop loop;
  const std::string app = UniqueName("pool");
  pg::Pool observer(loop.executor(), DatabaseUrl());
  pg::Pool pool(loop.executor(), UrlFor(app));
  pool.SetMaxIdleConns(5);
  pool.SetConnMaxIdleTime(300ms);

  loop.Run([&]() -> Task<void> {
    auto first = co_await CountOwnSessions(pool, app);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(pool.Stats().idle, 1);
    // Used again within the idle time: still the same single connection.
    co_await Sleep(100ms);
    auto second = co_await CountOwnSessions(pool, app);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(pool.Stats().open, 1);

    // The wait is bounded so a pool that never closes idle connections fails here instead of
    // hanging the test.
    const auto deadline = Clock::now() + 5s;
    while (pool.Stats().open != 0 && Clock::now() < deadline) co_await Sleep(20ms);
    EXPECT_EQ(pool.Stats().open, 0);
    auto left = co_await AwaitSessions(observer, app, 0, 5s);
    EXPECT_EQ(left, 0);
  });
}

// With no idle time configured, the connection opened by one Ping is still idle after 500ms, i.e.
// well past any timer such a pool might otherwise run.
TEST(Pool, WithoutIdleTimeIdleConnectionsStay) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  loop.Run([&]() -> Task<void> {
    core::Context ctx;
    auto err = co_await pool.Ping(ctx);
    EXPECT_FALSE(err) << err.Text();
    co_await Sleep(500ms);
    EXPECT_EQ(pool.Stats().idle, 1);
  });
}

// Holds one connection of `pool` until Close(): rows not yet read to their end.
Task<pg::Rows> HoldConnection(pg::Pool& pool) {
  core::Context ctx;
  pg::Statement series("SELECT generate_series(1, 3)");
  // The Rows keep their connection checked out. Reading only the first of the three rows, without
  // reaching the end, leaves the connection held until Close.
  auto rows = co_await pool.Query(ctx, series);
  if (!rows.ok()) {
    std::fprintf(stderr, "cannot hold a connection: %s\n", rows.error().Text().c_str());
    // Every caller depends on the held connection and a coroutine cannot ASSERT, so the test
    // program ends here instead.
    std::abort();
  }
  bool more = co_await rows->Next();
  EXPECT_TRUE(more);
  co_return std::move(rows.value());
}

// The only allowed connection is held, so the Ping must queue. Its 200ms deadline must end the
// wait with ErrDeadlineExceeded no earlier than 150ms (a margin for timer slack). The Ping must
// also leave the waiting queue and must not open a second connection.
TEST(Pool, WaiterWhoseDeadlinePassesReturnsAndLeavesTheQueue) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  pool.SetMaxOpenConns(1);

  loop.Run([&]() -> Task<void> {
    auto held = co_await HoldConnection(pool);
    auto executor = co_await boost::asio::this_coro::executor;
    auto timeout = core::WithTimeout(Background(), executor, 200ms);
    const auto start = Clock::now();
    auto err = co_await pool.Ping(timeout.first);
    const auto waited = Clock::now() - start;
    // The pair's second member ends the timeout context now that the Ping has returned.
    timeout.second();
    EXPECT_TRUE(err.Is(core::ErrDeadlineExceeded)) << err.Text();
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(pool.Stats().waiting, 0);
    EXPECT_EQ(pool.Stats().open, 1);

    // Closing the rows returns the single connection. A Ping without a deadline then succeeds only
    // if the timed-out waiter left no entry behind that would claim that connection.
    auto closed = co_await held.Close();
    EXPECT_FALSE(closed) << closed.Text();
    core::Context ctx;
    auto again = co_await pool.Ping(ctx);
    EXPECT_FALSE(again) << again.Text();
  });
}

// The cancel comes from a plain std::thread, not from the loop, about 100ms after the Ping starts
// waiting for the held connection.
TEST(Pool, WaiterCancelledFromAnotherThreadReturns) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  pool.SetMaxOpenConns(1);

  loop.Run([&]() -> Task<void> {
    auto held = co_await HoldConnection(pool);
    auto cancellable = core::WithCancel(Background());
    std::thread canceller([&cancellable] {
      std::this_thread::sleep_for(100ms);
      cancellable.second();
    });
    auto err = co_await pool.Ping(cancellable.first);
    // The thread captures `cancellable` by reference, so it is joined before that variable goes
    // out of scope with the coroutine.
    canceller.join();
    EXPECT_TRUE(err.Is(core::ErrCanceled)) << err.Text();
    EXPECT_EQ(pool.Stats().waiting, 0);
    auto closed = co_await held.Close();
    EXPECT_FALSE(closed);
  });
}

// The context is cancelled before the call, so Ping must fail with ErrCanceled without ever
// opening a connection.
TEST(Pool, AlreadyEndedContextGetsNoConnection) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  loop.Run([&]() -> Task<void> {
    auto cancellable = core::WithCancel(Background());
    cancellable.second();
    auto err = co_await pool.Ping(cancellable.first);
    EXPECT_TRUE(err.Is(core::ErrCanceled)) << err.Text();
    EXPECT_EQ(pool.Stats().open, 0);
  });
}

// One task holds the only connection until three waiters are queued. Waiter i starts only once the
// holder holds it and i-1 others are waiting, so they enter the queue as 1, 2, 3. `order` records
// which waiter got the connection first, and it must match arrival order.
TEST(Pool, WaitersAreServedFirstComeFirstServed) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool pool(loop.executor(), DatabaseUrl());
  pool.SetMaxOpenConns(1);

  std::mutex mu;
  std::vector<int> order;
  std::optional<pg::Rows> held;
  // Set by the holder task and read by the waiters, possibly on the other loop thread.
  std::atomic<bool> holding{false};
  std::vector<TaskFn> tasks;
  tasks.push_back([&]() -> Task<void> {
    auto rows = co_await HoldConnection(pool);
    held.emplace(std::move(rows));
    holding = true;
    // Queue three waiters one after the other, then let them through.
    const auto deadline = Clock::now() + 10s;
    while (pool.Stats().waiting < 3 && Clock::now() < deadline) co_await Sleep(5ms);
    EXPECT_EQ(pool.Stats().waiting, 3);
    auto closed = co_await held->Close();
    EXPECT_FALSE(closed);
  });
  for (int i = 1; i <= 3; ++i) {
    tasks.push_back([&, i]() -> Task<void> {
      // Enter the queue in order: waiter i waits for i-1 others.
      const auto deadline = Clock::now() + 10s;
      while ((!holding || pool.Stats().waiting < i - 1) && Clock::now() < deadline) {
        co_await Sleep(5ms);
      }
      // This pause after the start condition holds lets the waiter before this one finish joining
      // the queue.
      co_await Sleep(20ms);
      auto rows = co_await HoldConnection(pool);
      {
        std::lock_guard lock(mu);
        // Waiters resume on either loop thread, so appends to `order` are guarded.
        order.push_back(i);
      }
      // Closing passes the connection straight on to the next queued waiter.
      auto closed = co_await rows.Close();
      EXPECT_FALSE(closed);
    });
  }
  loop.RunAll(std::move(tasks));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The observer terminates the backend behind the pool's one connection (max open 1). The pool's
// next query must then run on a new backend with a different pid, while open stays 1. That shows
// the dead connection was discarded rather than handed out again.
TEST(Pool, TerminatedConnectionIsNotHandedOutAgain) {
  REQUIRE_DATABASE();
  Loop loop;
  pg::Pool observer(loop.executor(), DatabaseUrl());
  pg::Pool pool(loop.executor(), DatabaseUrl());
  pool.SetMaxOpenConns(1);
  const pg::Statement pid_of_session("SELECT pg_backend_pid()");

  loop.Run([&]() -> Task<void> {
    auto pid = co_await QueryInt(pool, pid_of_session);
    // An ASSERT_* cannot be used inside a coroutine; without a valid pid the remaining steps would
    // be meaningless.
    CO_ASSERT_TRUE(pid > 0);
    pg::Params params{std::to_string(pid)};
    pg::Statement terminate("SELECT pg_terminate_backend($1)::int");
    auto terminated = co_await QueryInt(observer, terminate, std::move(params));
    // pg_terminate_backend's boolean is cast to int, so 1 means the signal was sent.
    EXPECT_EQ(terminated, 1);
    // Wait until the backend is gone, so that its farewell has reached our socket.
    pg::Statement alive("SELECT count(*) FROM pg_stat_activity WHERE pid = $1");
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      pg::Params p{std::to_string(pid)};
      auto n = co_await QueryInt(observer, alive, std::move(p));
      // If the pid is still listed after 5s, the loop gives up and the test goes on anyway.
      if (n == 0) break;
      co_await Sleep(20ms);
    }

    auto next = co_await QueryInt(pool, pid_of_session);
    EXPECT_GT(next, 0);
    EXPECT_NE(next, pid);
    EXPECT_EQ(pool.Stats().open, 1);
  });
}

// A session of its own, outside the pool, that holds a row lock in an open transaction.
class LockHolder {
 public:
  // PQconnectdb returns a connection object even when connecting fails, so callers check Ok()
  // before use. The destructor always calls PQfinish on it.
  explicit LockHolder(const std::string& url) : conn_(PQconnectdb(url.c_str())) {}
  ~LockHolder() { PQfinish(conn_); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  // Returns "" on success, with PGRES_TUPLES_OK covering SELECT, and libpq's error message
  // otherwise. The text is copied into the string before PQclear frees the result.
  std::string Run(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    std::string err =
        status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(r);
    PQclear(r);
    return err;
  }

 private:
  PGconn* conn_;
};

// The holder locks row 1 FOR UPDATE inside an open transaction, so the pool's UPDATE blocks until
// its 300ms deadline ends. The call must then fail with ErrDeadlineExceeded well within 3s. Its
// connection must be closed, not pooled. No pool session may still wait on a Lock within 1s, and
// after COMMIT n must still be 0.
TEST(Pool, StatementBlockedOnALockIsCancelledOnTheServerWhenTheContextEnds) {
  REQUIRE_DATABASE();
  const std::string table = UniqueName("pg_lock");
  const std::string app = UniqueName("pool");
  LockHolder holder(DatabaseUrl());
  ASSERT_TRUE(holder.Ok());
  ASSERT_EQ(holder.Run("DROP TABLE IF EXISTS " + table), "");
  ASSERT_EQ(holder.Run("CREATE TABLE " + table + " (id int PRIMARY KEY, n int NOT NULL)"), "");
  ASSERT_EQ(holder.Run("INSERT INTO " + table + " VALUES (1, 0)"), "");
  // The lock taken by the next statement lasts until the COMMIT below, and the pool is only
  // created after it is held.
  ASSERT_EQ(holder.Run("BEGIN"), "");
  ASSERT_EQ(holder.Run("SELECT * FROM " + table + " WHERE id = 1 FOR UPDATE"), "");

  Loop loop;
  pg::Pool observer(loop.executor(), DatabaseUrl());
  pg::Pool pool(loop.executor(), UrlFor(app));
  loop.Run([&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timeout = core::WithTimeout(Background(), executor, 300ms);
    pg::Statement update("UPDATE " + table + " SET n = n + 1 WHERE id = 1");
    const auto start = Clock::now();
    auto result = co_await pool.Exec(timeout.first, update);
    const auto waited = Clock::now() - start;
    timeout.second();
    CO_ASSERT_TRUE(!result.ok());
    EXPECT_TRUE(result.error().Is(core::ErrDeadlineExceeded)) << result.error().Text();
    EXPECT_LT(waited, 3s);
    // The uncertain connection was closed, not pooled.
    EXPECT_EQ(pool.Stats().open, 0);

    // On the server, no session of the pool waits for the lock any longer within a second.
    pg::Statement waiting(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 "
        "AND wait_event_type = 'Lock'");
    std::int64_t still_waiting = -1;
    const auto deadline = Clock::now() + 1s;
    // A do-while runs at least one query, so still_waiting is never left at -1 merely because the
    // deadline passed.
    do {
      pg::Params params{app};
      still_waiting = co_await QueryInt(observer, waiting, std::move(params));
      if (still_waiting == 0) break;
      co_await Sleep(20ms);
    } while (Clock::now() < deadline);
    EXPECT_EQ(still_waiting, 0);
    auto sessions = co_await AwaitSessions(observer, app, 0, 5s);
    EXPECT_EQ(sessions, 0);
  });

  // COMMIT releases the lock. An UPDATE still pending on the server would now apply and make n 1,
  // which is why n must stay 0.
  ASSERT_EQ(holder.Run("COMMIT"), "");
  loop.Run([&]() -> Task<void> {
    // Cancelled, not merely abandoned: the update never happened, and the pool still works.
    pg::Statement read("SELECT n FROM " + table + " WHERE id = 1");
    // The pool had no open connection left, so this also proves it can open a fresh one.
    auto n = co_await QueryInt(pool, read);
    EXPECT_EQ(n, 0);
  });
  EXPECT_EQ(holder.Run("DROP TABLE " + table), "");
}

// Forty callers each make four queries, 160 in all, against a pool capped at three connections.
// Every fourth caller (c % 4 == 0) gets 5000ms. The others get 1 + (c*7 + round*13) % 40 ms; for
// example, c=2, round=1 gives 1 + 27 = 28ms against a (2+1) % 15 = 3ms sleep. Each query ends
// either early or finished, and afterwards the pool and server must agree.
TEST(Pool, ManyCallersWithDeadlinesEndingAtRandomLeaveThePoolConsistent) {
  REQUIRE_DATABASE();
  Loop loop;
  const std::string app = UniqueName("pool");
  pg::Pool observer(loop.executor(), DatabaseUrl());
  pg::Pool pool(loop.executor(), UrlFor(app));
  pool.SetMaxOpenConns(3);
  pool.SetMaxIdleConns(3);
  const pg::Statement sleepy("SELECT pg_sleep($1::float8 / 1000)::text, generate_series(1, 3)");

  // Deadlines end while waiting for a connection, while connecting, mid-statement and mid-rows.
  std::atomic<int> ended_early{0}, finished{0};
  std::vector<TaskFn> callers;
  for (int c = 0; c < 40; ++c) {
    callers.push_back([&, c]() -> Task<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      for (int round = 0; round < 4; ++round) {
        // Every fourth caller has time enough to finish.
        const auto limit = c % 4 == 0 ? std::chrono::milliseconds(5000)
                                      : std::chrono::milliseconds(1 + (c * 7 + round * 13) % 40);
        auto timeout = core::WithTimeout(Background(), executor, limit);
        pg::Params params{std::to_string((c + round) % 15)};
        auto rows = co_await pool.Query(timeout.first, sleepy, std::move(params));
        // A deadline can end the call while waiting for a connection, connecting, or running the
        // statement; each of these must show up as ErrDeadlineExceeded.
        if (!rows.ok()) {
          EXPECT_TRUE(rows.error().Is(core::ErrDeadlineExceeded)) << rows.error().Text();
          ++ended_early;
          continue;
        }
        while (true) {
          const bool more = co_await rows->Next();
          if (!more) break;
        }
        // Next returning false covers both the end of the rows and a failure. Err tells them
        // apart, and its failure must be the deadline ending mid-rows.
        if (rows->Err()) {
          EXPECT_TRUE(rows->Err().Is(core::ErrDeadlineExceeded)) << rows->Err().Text();
          ++ended_early;
        } else {
          ++finished;
        }
        timeout.second();
      }
    });
  }
  loop.RunAll(std::move(callers));
  // Forty callers times four rounds: every query must be counted exactly once.
  EXPECT_EQ(ended_early + finished, 160);
  EXPECT_GT(ended_early, 0);
  EXPECT_GT(finished, 0);

  const auto stats = pool.Stats();
  EXPECT_EQ(stats.in_use, 0);
  EXPECT_EQ(stats.waiting, 0);
  EXPECT_LE(stats.open, 3);
  loop.Run([&]() -> Task<void> {
    // The server sees no more sessions than the pool holds, and the pool still works.
    auto sessions = co_await AwaitSessions(observer, app, pool.Stats().open, 5s);
    EXPECT_EQ(sessions, pool.Stats().open);
    core::Context ctx;
    auto err = co_await pool.Ping(ctx);
    EXPECT_FALSE(err) << err.Text();
  });
}

// Close must drop the idle connection at once, so open is 0 right after it. Later calls fail with
// ErrPoolClosed, and the server must see the session go within 5s.
TEST(Pool, ClosedPoolRefusesAndClosesItsConnections) {
  REQUIRE_DATABASE();
  Loop loop;
  const std::string app = UniqueName("pool");
  pg::Pool observer(loop.executor(), DatabaseUrl());
  pg::Pool pool(loop.executor(), UrlFor(app));
  loop.Run([&]() -> Task<void> {
    core::Context ctx;
    auto first = co_await pool.Ping(ctx);
    EXPECT_FALSE(first);
    pool.Close();
    EXPECT_EQ(pool.Stats().open, 0);
    auto refused = co_await pool.Ping(ctx);
    EXPECT_TRUE(refused.Is(pg::ErrPoolClosed)) << refused.Text();
    auto left = co_await AwaitSessions(observer, app, 0, 5s);
    EXPECT_EQ(left, 0);
  });
}

}  // namespace
