// Shared pieces of the PostgreSQL client's integration tests: the test database's address, an
// io_context on two threads (to shake out races) that runs coroutines to completion, and
// queries about the server's sessions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/context.hpp"
#include "core/context_timer.hpp"
#include "pg/pg.hpp"

namespace pgtest {

using namespace std::chrono_literals;
template <class T>
using Task = boost::asio::awaitable<T>;
using TaskFn = std::function<Task<void>()>;

// Gtest's ASSERT_* return from the function, which a coroutine can't do.
#define CO_ASSERT_TRUE(cond)                       \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "expected true: " << #cond; \
      co_return;                                   \
    }                                              \
  } while (false)

#define REQUIRE_DATABASE()                                                      \
  do {                                                                          \
    if (::pgtest::DatabaseUrl().empty()) {                                      \
      GTEST_SKIP() << "API_TEST_DATABASE_URL is not set (see scripts/test.sh)"; \
    }                                                                           \
  } while (false)

inline std::string DatabaseUrl() {
  const char* url = std::getenv("API_TEST_DATABASE_URL");
  return url != nullptr ? url : "";
}

// `url` with one more query parameter (the value must already be URL-encoded).
inline std::string WithParam(std::string url, std::string_view key, std::string_view value) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url.append(key).append("=").append(value);
  return url;
}

// A name no other test run uses at the same time, for application_name and tables; short,
// since the server cuts names at 63 bytes.
inline std::string UniqueName(std::string_view prefix) {
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(std::hash<std::string>{}(test) % 1000000);
}

// The test database with the given application_name, to find the pool's sessions.
inline std::string UrlFor(std::string_view application_name) {
  return WithParam(DatabaseUrl(), "application_name", application_name);
}

inline core::Context Background() {
  return core::Context::Background();
}

// An io_context run by two threads for as long as the object lives.
class Loop {
 public:
  Loop() : work_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Loop() {
    // Let what is still queued finish (pools are gone by now), then stop.
    work_.reset();
    for (int i = 0; i < 500 && !ioc_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs the tasks side by side and waits for all of them. A task still running after `limit`
  // would go on using the test's variables, so the test program ends there.
  void RunAll(std::vector<TaskFn> tasks, std::chrono::seconds limit = 60s) {
    std::vector<std::future<void>> done;
    for (auto& task : tasks) {
      done.push_back(boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& f : done) {
      if (f.wait_until(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "test task still running after %llds: giving up\n",
                     static_cast<long long>(limit.count()));
        std::abort();
      }
    }
    for (auto& f : done) f.get();
  }

  void Run(TaskFn task, std::chrono::seconds limit = 60s) {
    std::vector<TaskFn> one;
    one.push_back(std::move(task));
    RunAll(std::move(one), limit);
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs one call to completion on `loop` and gives its result.
template <class T>
T Await(Loop& loop, const std::function<Task<T>()>& call) {
  std::optional<T> out;
  loop.Run([&]() -> Task<void> {
    auto value = co_await call();
    out.emplace(std::move(value));
  });
  return std::move(*out);
}

inline Task<void> Sleep(std::chrono::steady_clock::duration d) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// One int64 from a one-row query, or -1 (with a test failure) when it fails.
inline Task<std::int64_t> QueryInt(pg::Pool& pool, pg::Statement stmt, pg::Params params = {}) {
  core::Context ctx;
  auto row = co_await pool.QueryRow(ctx, std::move(stmt), std::move(params));
  if (!row.ok()) {
    ADD_FAILURE() << "query failed: " << row.error().Text();
    co_return -1;
  }
  std::int64_t n = -1;
  if (auto err = row->ScanColumn(0, n)) ADD_FAILURE() << err.Text();
  co_return n;
}

// The server's sessions with this application_name.
inline Task<std::int64_t> CountSessions(pg::Pool& observer, std::string app) {
  pg::Statement count("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1");
  pg::Params params{std::move(app)};
  auto n = co_await QueryInt(observer, count, std::move(params));
  co_return n;
}

// Polls CountSessions until it reads `want` or `limit` passes; the last count read.
inline Task<std::int64_t> AwaitSessions(pg::Pool& observer, std::string app, std::int64_t want,
                                        std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto n = co_await CountSessions(observer, app);
    if (n == want || std::chrono::steady_clock::now() >= deadline) co_return n;
    co_await Sleep(20ms);
  }
}

}  // namespace pgtest
