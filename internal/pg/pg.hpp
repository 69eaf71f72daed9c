// An asynchronous PostgreSQL client with a connection pool, for coroutines on Asio executors.
//
// Every operation takes a core::Context. When the context ends while an operation waits for a
// pooled connection or for the server, the operation returns the context's error
// (core::ErrCanceled or core::ErrDeadlineExceeded) at once, asks the server to cancel the
// running statement, and the connection, whose state is then unknown, is closed instead of
// going back to the pool. Contexts wake waiters through OnDone, so give deadlines with
// core::WithTimeout.
//
// Failures read like this:
//   - the server's report: "pq: " + its primary message ("pq: relation \"x\" does not exist");
//   - a connection that can't be opened or fails: libpq's own text;
//   - a column that can't be converted: "pg: cannot convert column 1 (\"content\"): NULL into
//   text".
//
// Pass statements and parameters as named values rather than temporaries inside the co_await
// expression (see the project's note on g++ 12 coroutines):
//   pg::Params params{std::to_string(id)};
//   auto row = co_await pool.QueryRow(ctx, kGetById, std::move(params));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace pg {

template <class T>
using Task = boost::asio::awaitable<T>;

// A bound parameter in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// "pg: no rows in result set": QueryRow found no row.
extern const core::Error ErrNoRows;
// "pg: database is closed": the pool was closed.
extern const core::Error ErrPoolClosed;

namespace detail {
class Result;
class Lease;
class PoolImpl;
}  // namespace detail

// A SQL text with placeholders $1, $2, ... Each pooled connection prepares it under a name of
// its own on first use and reuses it afterwards; the text goes to the server exactly as given.
// Cheap to copy.
class Statement {
 public:
  explicit Statement(std::string text) : Statement(std::move(text), true) {}

  // A statement sent with its parameters each time and never kept prepared (one-off or
  // session commands).
  static Statement Unprepared(std::string text) { return Statement(std::move(text), false); }

  const std::string& Text() const noexcept { return *text_; }
  bool Prepared() const noexcept { return prepared_; }

 private:
  Statement(std::string text, bool prepared)
      : text_(std::make_shared<const std::string>(std::move(text))), prepared_(prepared) {}
  std::shared_ptr<const std::string> text_;
  bool prepared_;
};

// One row of a result. Columns are read by position, from 0. A Row keeps its data alive on
// its own and stays valid after the rows or the connection are gone.
class Row {
 public:
  Row() = default;

  int ColumnCount() const noexcept;
  std::string_view ColumnName(int col) const noexcept;
  bool IsNull(int col) const noexcept;
  // The column's text as the server sent it; empty for NULL.
  std::string_view Text(int col) const noexcept;

  // Conversions; NULL converts only into an optional.
  core::Error ScanColumn(int col, std::int64_t& out) const;
  core::Error ScanColumn(int col, std::string& out) const;
  core::Error ScanColumn(int col, std::optional<std::string>& out) const;
  // timestamptz keeps the offset the server wrote; timestamp and date get offset 0.
  core::Error ScanColumn(int col, core::Time& out) const;

  // Reads the columns in order into `out...`, one target per column; stops at the first error.
  template <class... T>
  core::Error Scan(T&... out) const {
    if (auto err = CheckScanCount(sizeof...(T))) return err;
    int col = 0;
    core::Error err;
    ((err ? void() : void(err = ScanColumn(col++, out))), ...);
    return err;
  }

 private:
  friend class Rows;
  friend class Pool;
  Row(std::shared_ptr<const detail::Result> result, int row)
      : result_(std::move(result)), row_(row) {}
  core::Error CheckScanCount(std::size_t targets) const;
  core::Error ConversionError(int col, std::string_view what, std::string_view into) const;

  std::shared_ptr<const detail::Result> result_;
  int row_ = 0;
};

// The rows of a query, read one at a time as they arrive. Holds its pooled connection until the
// rows end, Close() returns, or the object is destroyed. Move-only.
//
//   auto rows = co_await pool.Query(ctx, stmt, std::move(params));
//   if (!rows) ...;
//   while (true) {
//     bool more = co_await rows->Next();
//     if (!more) break;
//     if (auto err = rows->Scan(a, b)) ...;
//   }
//   if (auto err = rows->Err()) ...;
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  // Destroying rows that have not ended gives up on the statement: the server is asked to
  // cancel it and the connection is closed.
  ~Rows();

  // Moves to the next row; false once the rows have ended, normally or on an error (Err()).
  Task<bool> Next();
  // The row Next() moved to.
  const Row& Current() const noexcept { return current_; }
  template <class... T>
  core::Error Scan(T&... out) const {
    return current_.Scan(out...);
  }
  // The error that ended the rows, if any.
  core::Error Err() const;
  // Reads and drops the rows not yet read and gives the connection back; the error of that
  // reading, if any. Safe to call more than once.
  Task<core::Error> Close();

 private:
  friend class Pool;
  struct State;
  explicit Rows(std::unique_ptr<State> state);
  void Finish();
  std::unique_ptr<State> state_;
  Row current_;
};

// What a command reports when it completes.
class CommandResult {
 public:
  CommandResult() = default;
  CommandResult(std::string tag, std::optional<std::int64_t> affected)
      : tag_(std::move(tag)), affected_(affected) {}
  // The command tag, e.g. "DELETE 1".
  const std::string& Tag() const noexcept { return tag_; }
  // The count of rows the command affected; an error when the command reports none.
  core::Result<std::int64_t> RowsAffected() const;

 private:
  std::string tag_;
  std::optional<std::int64_t> affected_;
};

struct PoolStats {
  std::int64_t open = 0;     // connections open or being opened
  std::int64_t idle = 0;     // open and waiting in the pool
  std::int64_t in_use = 0;   // open and leased out
  std::int64_t waiting = 0;  // callers waiting for a connection
};

// A pool of connections to one database, safe for use from any number of threads and
// coroutines at once. It makes no connection until one is needed.
//
// `executor` runs the pool's socket waits and its idle timer: its execution context must be
// running while the pool is in use and must outlive the pool. Callers may run on any executor.
class Pool {
 public:
  // `conninfo` goes to libpq unchanged: a URL, "key=value" text, or empty for libpq's
  // defaults and environment variables.
  Pool(boost::asio::any_io_executor executor, std::string conninfo);
  // Closes the pool (see Close()).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Most connections open at once, in use or idle; <= 0 means no limit (the default). A
  // positive value below the idle maximum lowers the idle maximum too.
  void SetMaxOpenConns(std::int64_t n);
  // Most idle connections kept for reuse (default 2); <= 0 keeps none, so every connection is
  // closed on release. Never above a positive open maximum.
  void SetMaxIdleConns(std::int64_t n);
  // A connection idle for longer is closed; <= 0 means no limit (the default).
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);

  PoolStats Stats() const;

  // Takes a connection, exchanges a trivial message with the server and gives it back.
  Task<core::Error> Ping(core::Context ctx);

  // Runs a statement that returns rows; the rows hold the connection until they end.
  Task<core::Result<Rows>> Query(core::Context ctx, Statement stmt, Params params = {});

  // Runs a statement and keeps its first row: ErrNoRows when it returns none. Further rows are
  // dropped. A failure while reading past the first row is the result.
  Task<core::Result<Row>> QueryRow(core::Context ctx, Statement stmt, Params params = {});

  // Runs a statement for its effect; any rows it returns are dropped.
  Task<core::Result<CommandResult>> Exec(core::Context ctx, Statement stmt, Params params = {});

  // Closes the idle connections and fails the waiting callers with ErrPoolClosed; connections
  // in use are closed when they come back. Later calls fail with ErrPoolClosed.
  void Close();

 private:
  std::shared_ptr<detail::PoolImpl> impl_;
};

}  // namespace pg
