// One libpq connection driven by Asio, and libpq's results. conn.cpp is the only file that
// talks to libpq.
//
// A Conn belongs to one coroutine at a time (the holder of its pool lease), which calls its
// operations one after the other; nothing else touches it. Its socket waits end early when the
// caller's context ends: the context's OnDone callback only completes a detail::Completion,
// and the coroutine itself then cancels its socket wait, so the socket is only ever used by its
// owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "pg/pg.hpp"

struct pg_conn;
struct pg_result;

namespace pg::detail {

// Executor of the pool's helper threads, which run libpq's blocking calls (host name lookup
// while connecting, cancel requests) away from the I/O threads.
using Helpers = boost::asio::thread_pool::executor_type;

// One result of a statement (libpq's PGresult), immutable once made.
class Result {
 public:
  enum class Status {
    kRows,       // all rows, or the end of rows sent one by one
    kSingleRow,  // one row of a statement that sends its rows one by one
    kCommand,    // a command without rows completed
    kEmpty,      // the statement was empty
    kError,      // the server or libpq reported an error
    kOther,      // anything else (copy protocol): treated as an error
  };

  explicit Result(pg_result* result) noexcept : result_(result) {}
  ~Result();
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  Status status() const noexcept;
  int Rows() const noexcept;
  int Columns() const noexcept;
  std::string_view ColumnName(int col) const noexcept;
  bool IsNull(int row, int col) const noexcept;
  std::string_view Value(int row, int col) const noexcept;
  // The five-character SQLSTATE of an error, or empty.
  std::string_view SqlState() const noexcept;
  // "pq: " + the server's primary message, or libpq's own text when the server sent none.
  core::Error ToError() const;
  std::string_view CommandTag() const noexcept;
  // The count of affected rows that the command reports, if it reports one.
  std::optional<std::int64_t> AffectedRows() const noexcept;

 private:
  pg_result* result_;
};

using ResultPtr = std::shared_ptr<const Result>;

class Conn {
 public:
  // Opens a connection. Every libpq call of the start-up runs on `helpers`, since libpq may
  // look up host names (blocking) in any of them; only the socket waits run on `io`.
  static boost::asio::awaitable<core::Result<std::unique_ptr<Conn>>> Open(
      core::Context ctx, boost::asio::any_io_executor io, Helpers helpers, std::string conninfo);

  Conn(boost::asio::any_io_executor io, Helpers helpers) : descriptor_(io), helpers_(helpers) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the statement (preparing it on first use) and returns its first result. A statement
  // that the server has forgotten (SQLSTATE 26000, e.g. after DEALLOCATE ALL) is prepared and
  // sent again, once. With `single_row`, rows come one result per row.
  boost::asio::awaitable<core::Result<ResultPtr>> Execute(core::Context ctx, Statement stmt,
                                                          Params params, bool single_row);

  // The next result of the running statement; nullptr once all have been read.
  boost::asio::awaitable<core::Result<ResultPtr>> NextResult(core::Context ctx);

  // Reads and drops the remaining results of the running statement.
  boost::asio::awaitable<core::Error> Drain(core::Context ctx);

  // True while a statement's results have not all been read.
  bool Busy() const noexcept { return busy_; }

  // Healthy, no statement running and outside any transaction: fit to go back to the pool.
  bool Reusable() const noexcept;

  // For a connection taken from the pool: false when the server has closed it meanwhile (a
  // terminated backend, a restart). Consumes whatever the server sent while it was idle.
  bool StillAlive() noexcept;

  // Gives up on the running statement: asks the server, from a helper thread, to cancel it and
  // marks the connection unusable.
  void Abandon() noexcept;

  bool IsPrepared(const std::string& text) const { return prepared_.contains(text); }

 private:
  enum class Ready { kRead, kWrite, kFailed, kContextEnded };

  // Waits until the socket can be read or written (as asked) or `ctx` ends.
  static boost::asio::awaitable<Ready> AwaitSocket(core::Context ctx,
                                                   boost::asio::posix::stream_descriptor& socket,
                                                   bool read, bool write);
  boost::asio::awaitable<core::Error> Connect(core::Context ctx, std::string conninfo);
  boost::asio::awaitable<core::Error> Prepare(core::Context ctx, const std::string& text,
                                              std::string& name);
  boost::asio::awaitable<core::Error> Send(core::Context ctx, const Statement& stmt,
                                           const std::string& name, const Params& params,
                                           bool single_row);
  boost::asio::awaitable<core::Error> Flush(core::Context ctx);

  static void OnNotice(void* self, const pg_result* notice);

  // The connection is no longer usable: libpq's text for why.
  core::Error Broken();
  core::Error Broken(std::string text);
  // The context ended mid-exchange: give up on the statement and return the context's error.
  core::Error Interrupted(const core::Context& ctx);

  struct Closer {
    void operator()(pg_conn* c) const noexcept;
  };
  std::unique_ptr<pg_conn, Closer> conn_;
  boost::asio::posix::stream_descriptor descriptor_;
  Helpers helpers_;
  bool busy_ = false;    // a statement's results have not all been read
  bool broken_ = false;  // state unknown or connection lost: never reuse
  std::unordered_map<std::string, std::string> prepared_;  // text -> server-side name
  std::uint64_t next_statement_ = 0;
  bool server_closing_ = false;  // the server said FATAL: it is closing the connection
};

}  // namespace pg::detail
