// Opening the service's connection pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "pg/pg.hpp"

namespace db {

template <class T>
using Task = boost::asio::awaitable<T>;

// Opens a pool over `addr` (given to the PostgreSQL client unchanged), applies the limits, and
// checks the database within 5 seconds. `maxIdleTime` is a duration text ("15m"); one that
// doesn't parse leaves the pool without an idle-time limit. The check's error is returned as it
// came. `executor` runs the pool's socket waits and timer (see pg::Pool).
Task<core::Result<std::shared_ptr<pg::Pool>>> New(boost::asio::any_io_executor executor,
                                                  std::string addr, std::int64_t maxOpenConns,
                                                  std::int64_t maxIdleConns,
                                                  std::string maxIdleTime);

}  // namespace db
