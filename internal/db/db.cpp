#include "db/db.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "core/context_timer.hpp"
#include "core/duration.hpp"

namespace db {

Task<core::Result<std::shared_ptr<pg::Pool>>> New(boost::asio::any_io_executor executor,
                                                  std::string addr, std::int64_t maxOpenConns,
                                                  std::int64_t maxIdleConns,
                                                  std::string maxIdleTime) {
  // Opening makes no connection yet.
  auto pool = std::make_shared<pg::Pool>(std::move(executor), std::move(addr));
  pool->SetMaxOpenConns(maxOpenConns);
  // After the open maximum, so that the idle maximum never ends up above it.
  pool->SetMaxIdleConns(maxIdleConns);
  if (auto idle = core::ParseDuration(maxIdleTime)) {
    pool->SetConnMaxIdleTime(std::chrono::nanoseconds(*idle));
  }

  // The deadline's timer runs here, where its CancelFunc is called.
  auto here = co_await boost::asio::this_coro::executor;
  auto timeout = core::WithTimeout(core::Context::Background(), here, std::chrono::seconds(5));
  core::Context ctx = timeout.first;
  auto err = co_await pool->Ping(ctx);
  timeout.second();
  if (err) co_return err;
  co_return pool;
}

}  // namespace db
