// Start-up: configuration, the connection pool and its check, the storage set, the service
// object, the router, and the server. Fatal paths end the process with status 2 (database)
// or 1 (server).
#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "application.hpp"
#include "db/db.hpp"
#include "log/logger.hpp"

namespace {

// co_spawn needs a default-constructible result.
template <class T>
boost::asio::awaitable<std::optional<T>> Optionally(boost::asio::awaitable<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

// Runs `task` on `ioc` from this thread until it completes, leaving `ioc` ready to run again.
template <class T>
T RunToCompletion(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(ioc, Optionally(std::move(task)), boost::asio::use_future);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (ioc.run_one() == 0) ioc.restart();
  }
  ioc.restart();
  return *result.get();
}

}  // namespace

int main() {
  const api::config cfg = api::LoadConfig();
  boost::asio::io_context ioc;

  auto pool = RunToCompletion(ioc, db::New(ioc.get_executor(), cfg.DB.Addr, cfg.DB.MaxOpenConns,
                                           cfg.DB.MaxIdleConns, cfg.DB.MaxIdleTime));
  if (!pool.ok()) logx::General().Panic("Database connection failed: " + pool.error().Text());
  logx::General().Print("Database connection pool established");

  api::application app{cfg, store::NewStorage(pool.value())};
  http::Handler mux = app.mount();

  logx::General().Print("Server starting at http://localhost" + cfg.Addr + "...");
  if (auto err = app.run(ioc, std::move(mux))) {
    logx::General().Fatal("Server stopped with error: " + err.Text());
  }
  return 0;
}
