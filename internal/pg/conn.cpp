// The only file that calls libpq.
//
// Sockets. libpq owns its socket and may close it at any time: while connecting (to try the
// next address or host) and when it notices that the server has gone. Asio is therefore never
// given libpq's descriptor. It waits on a duplicate (F_DUPFD_CLOEXEC) that this file owns and
// closes: the duplicate sees the same socket, its epoll registration can't be dropped or
// confused by libpq closing or the kernel reusing libpq's number, and closing it never closes
// anything of libpq's. While connecting, a fresh duplicate is made for each wait and closed
// before libpq runs again.
//
// Blocking calls. Opening a connection may block in libpq (host name lookup in
// PQconnectStartParams and again in PQconnectPoll when it moves to the next host), and
// PQcancel opens a connection of its own and blocks until the server answers. Both run on the
// pool's helper threads; an I/O thread only waits on sockets and calls libpq's non-blocking
// functions.
//
// Cancellation. Every wait races the socket against the caller's context through a
// Completion: whichever comes first resumes the coroutine on its own executor. The context's
// callback does nothing else, so it may run on any thread. When the context wins, the
// coroutine itself cancels its pending socket wait, asks the server (from a helper thread) to
// cancel the running statement, and marks the connection unusable: whatever the server sends
// next is unknown, so the pool closes the connection instead of reusing it.
#include "pg/conn.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "pg/completion.hpp"

namespace pg::detail {
namespace {

using boost::asio::awaitable;
using boost::asio::posix::stream_descriptor;

struct PgConnCloser {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnCloser>;

struct CancelFree {
  void operator()(PGcancel* c) const noexcept { PQfreeCancel(c); }
};
using CancelPtr = std::unique_ptr<PGcancel, CancelFree>;

// libpq's messages end with a line feed.
std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ErrorText(const PGconn* conn) {
  std::string text = Trimmed(PQerrorMessage(conn));
  return text.empty() ? "pg: connection lost" : text;
}

// The context's error, which is never empty once the context has ended.
core::Error EndedError(const core::Context& ctx) {
  auto err = ctx.Err();
  return err ? err : core::ErrCanceled;
}

// Runs `fn` on a helper thread and returns its result, or nullopt when `ctx` ends first. The
// result that comes after the caller has gone is destroyed on the helper thread.
template <class F>
awaitable<std::optional<std::invoke_result_t<F&>>> RunBlocking(core::Context ctx, Helpers helpers,
                                                               F fn) {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<Completion<std::optional<R>>>();
  boost::asio::post(
      helpers, [done, fn = std::move(fn)]() mutable { done->Complete(std::optional<R>(fn())); });
  auto registration = ctx.OnDone([done](const core::Error&) { done->Complete(std::nullopt); });
  auto result = co_await done->Wait();
  co_return result;
}

PgConnPtr StartConnect(const std::string& conninfo) {
  // client_encoding comes first so that a setting in the connection text wins over it.
  const char* const keys[] = {"client_encoding", "dbname", nullptr};
  const char* const values[] = {"UTF8", conninfo.c_str(), nullptr};
  return PgConnPtr(PQconnectStartParams(keys, values, /*expand_dbname=*/1));
}

// A descriptor of our own for libpq's socket (see the top of the file).
core::Error Duplicate(const PGconn* conn, stream_descriptor& out) {
  const int fd = PQsocket(conn);
  if (fd < 0) return core::Errorf("pg: connection has no socket");
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return core::Errorf(std::string("pg: cannot duplicate socket: ") + strerror(errno));
  boost::system::error_code ec;
  out.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return core::Errorf("pg: cannot wait on socket: " + ec.message());
  }
  return {};
}

}  // namespace

// ---- Result ----

Result::~Result() {
  PQclear(result_);
}

Result::Status Result::status() const noexcept {
  switch (PQresultStatus(result_)) {
    case PGRES_TUPLES_OK:
      return Status::kRows;
    case PGRES_SINGLE_TUPLE:
      return Status::kSingleRow;
    case PGRES_COMMAND_OK:
      return Status::kCommand;
    case PGRES_EMPTY_QUERY:
      return Status::kEmpty;
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
    case PGRES_BAD_RESPONSE:
      return Status::kError;
    default:
      return Status::kOther;
  }
}

int Result::Rows() const noexcept {
  return PQntuples(result_);
}
int Result::Columns() const noexcept {
  return PQnfields(result_);
}

std::string_view Result::ColumnName(int col) const noexcept {
  const char* name = PQfname(result_, col);
  return name != nullptr ? name : "";
}

bool Result::IsNull(int row, int col) const noexcept {
  return PQgetisnull(result_, row, col) != 0;
}

std::string_view Result::Value(int row, int col) const noexcept {
  return {PQgetvalue(result_, row, col), static_cast<std::size_t>(PQgetlength(result_, row, col))};
}

std::string_view Result::SqlState() const noexcept {
  const char* state = PQresultErrorField(result_, PG_DIAG_SQLSTATE);
  return state != nullptr ? state : "";
}

core::Error Result::ToError() const {
  const char* primary = PQresultErrorField(result_, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr && *primary != '\0') return core::Errorf(std::string("pq: ") + primary);
  std::string text = Trimmed(PQresultErrorMessage(result_));
  if (text.empty()) {
    text = std::string("pg: unexpected result ") + PQresStatus(PQresultStatus(result_));
  }
  return core::Errorf(std::move(text));
}

std::string_view Result::CommandTag() const noexcept {
  return PQcmdStatus(result_);
}

std::optional<std::int64_t> Result::AffectedRows() const noexcept {
  const std::string_view text = PQcmdTuples(result_);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// ---- Conn ----

void Conn::Closer::operator()(pg_conn* c) const noexcept {
  PQfinish(c);
}

Conn::~Conn() = default;

awaitable<core::Result<std::unique_ptr<Conn>>> Conn::Open(core::Context ctx,
                                                          boost::asio::any_io_executor io,
                                                          Helpers helpers, std::string conninfo) {
  auto conn = std::make_unique<Conn>(std::move(io), helpers);
  auto err = co_await conn->Connect(std::move(ctx), std::move(conninfo));
  if (err) co_return err;
  co_return std::move(conn);
}

awaitable<core::Error> Conn::Connect(core::Context ctx, std::string conninfo) {
  if (auto err = ctx.Err()) co_return err;
  // The lambdas are named before co_await: g++ 12 mishandles capturing temporaries in there.
  auto start = [conninfo = std::move(conninfo)] { return StartConnect(conninfo); };
  auto started = co_await RunBlocking(ctx, helpers_, std::move(start));
  if (!started) co_return EndedError(ctx);
  PgConnPtr pg = std::move(*started);
  if (!pg) co_return core::Errorf("pg: out of memory");
  if (PQstatus(pg.get()) == CONNECTION_BAD) co_return core::Errorf(ErrorText(pg.get()));

  // As the libpq manual says: poll as if PQconnectPoll had last asked for writing.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) co_return core::Errorf(ErrorText(pg.get()));
    Ready ready = Ready::kFailed;
    {
      stream_descriptor socket(descriptor_.get_executor());
      if (auto err = Duplicate(pg.get(), socket)) co_return err;
      ready = co_await AwaitSocket(ctx, socket, polling == PGRES_POLLING_READING,
                                   polling == PGRES_POLLING_WRITING);
    }  // the duplicate is closed before libpq may replace its socket
    if (ready == Ready::kContextEnded) co_return EndedError(ctx);
    if (ready == Ready::kFailed) co_return core::Errorf("pg: waiting on the socket failed");
    auto poll = [c = std::move(pg)]() mutable {
      const PostgresPollingStatusType status = PQconnectPoll(c.get());
      return std::make_pair(std::move(c), status);
    };
    auto polled = co_await RunBlocking(ctx, helpers_, std::move(poll));
    if (!polled) co_return EndedError(ctx);
    pg = std::move(polled->first);
    polling = polled->second;
  }

  if (PQsetnonblocking(pg.get(), 1) != 0) co_return core::Errorf(ErrorText(pg.get()));
  PQsetNoticeReceiver(pg.get(), &Conn::OnNotice, this);
  if (auto err = Duplicate(pg.get(), descriptor_)) co_return err;
  conn_.reset(pg.release());
  co_return core::Error();
}

awaitable<Conn::Ready> Conn::AwaitSocket(core::Context ctx, stream_descriptor& socket, bool read,
                                         bool write) {
  if (ctx.Err()) co_return Ready::kContextEnded;
  auto done = std::make_shared<Completion<Ready>>();
  if (read) {
    socket.async_wait(stream_descriptor::wait_read, [done](const boost::system::error_code& ec) {
      done->Complete(ec ? Ready::kFailed : Ready::kRead);
    });
  }
  if (write) {
    socket.async_wait(stream_descriptor::wait_write, [done](const boost::system::error_code& ec) {
      done->Complete(ec ? Ready::kFailed : Ready::kWrite);
    });
  }
  auto registration =
      ctx.OnDone([done](const core::Error&) { done->Complete(Ready::kContextEnded); });
  const Ready ready = co_await done->Wait();
  registration.Reset();
  // A wait that lost the race is still pending: end it before the socket is used again. Its
  // handler only touches `done`, whose value is already taken.
  if ((read && write) || ready == Ready::kContextEnded) {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
  co_return ready;
}

awaitable<core::Result<ResultPtr>> Conn::Execute(core::Context ctx, Statement stmt, Params params,
                                                 bool single_row) {
  // Nothing has been sent yet, so an ended context leaves the connection as good as it was.
  if (auto err = ctx.Err()) co_return err;
  if (!conn_ || broken_ || busy_)
    co_return core::Errorf("pg: connection not ready for a statement");
  if (params.size() > 65535) co_return core::Errorf("pg: too many parameters");
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string::npos) {
      co_return core::Errorf("pg: parameter $" + std::to_string(i + 1) + " holds a NUL byte");
    }
  }

  for (int attempt = 0;; ++attempt) {
    std::string name;
    bool was_prepared = false;
    if (stmt.Prepared()) {
      auto it = prepared_.find(stmt.Text());
      if (it != prepared_.end()) {
        name = it->second;
        was_prepared = true;
      } else {
        auto err = co_await Prepare(ctx, stmt.Text(), name);
        if (err) co_return err;
      }
    }
    auto sent = co_await Send(ctx, stmt, name, params, single_row);
    if (sent) co_return sent;
    auto first = co_await NextResult(ctx);
    if (!first.ok() || !first.value()) co_return first;
    const Result& result = *first.value();
    const bool forgotten = was_prepared && attempt == 0 &&
                           result.status() == Result::Status::kError &&
                           result.SqlState() == "26000";
    if (!forgotten) co_return first;
    // The server no longer knows the statement (DEALLOCATE ALL, DISCARD ALL): whatever removed
    // it has most likely removed the others too.
    auto drained = co_await Drain(ctx);
    if (drained) co_return drained;
    prepared_.clear();
  }
}

awaitable<core::Error> Conn::Prepare(core::Context ctx, const std::string& text,
                                     std::string& name) {
  std::string candidate = "pgs_" + std::to_string(++next_statement_);
  if (PQsendPrepare(conn_.get(), candidate.c_str(), text.c_str(), 0, nullptr) == 0) {
    co_return Broken();
  }
  busy_ = true;
  auto flushed = co_await Flush(ctx);
  if (flushed) co_return flushed;
  auto reply = co_await NextResult(ctx);
  if (!reply.ok()) co_return reply.error();
  core::Error failure;
  if (!reply.value()) {
    failure = core::Errorf("pg: no reply to prepare");
  } else if (reply.value()->status() != Result::Status::kCommand) {
    failure = reply.value()->ToError();
  }
  auto drained = co_await Drain(ctx);
  if (failure) co_return failure;
  if (drained) co_return drained;
  prepared_.emplace(text, candidate);
  name = std::move(candidate);
  co_return core::Error();
}

awaitable<core::Error> Conn::Send(core::Context ctx, const Statement& stmt, const std::string& name,
                                  const Params& params, bool single_row) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const int count = static_cast<int>(values.size());
  const int sent =
      stmt.Prepared()
          ? PQsendQueryPrepared(conn_.get(), name.c_str(), count, values.data(), nullptr, nullptr,
                                /*resultFormat=*/0)
          : PQsendQueryParams(conn_.get(), stmt.Text().c_str(), count, nullptr, values.data(),
                              nullptr, nullptr, /*resultFormat=*/0);
  if (sent == 0) co_return Broken();
  busy_ = true;
  // Must come straight after sending, before libpq reads anything.
  if (single_row) PQsetSingleRowMode(conn_.get());
  auto flushed = co_await Flush(ctx);
  co_return flushed;
}

awaitable<core::Error> Conn::Flush(core::Context ctx) {
  // The libpq manual's recipe for non-blocking sends: when PQflush can't send everything, wait
  // until the socket is writable or readable; read what the server sent (it may be waiting for
  // us to read before it reads more) and try again.
  while (true) {
    const int pending = PQflush(conn_.get());
    if (pending == 0) co_return core::Error();
    if (pending < 0) co_return Broken();
    const Ready ready = co_await AwaitSocket(ctx, descriptor_, true, true);
    if (ready == Ready::kContextEnded) co_return Interrupted(ctx);
    if (ready == Ready::kFailed) co_return Broken("pg: waiting on the socket failed");
    if (ready == Ready::kRead && PQconsumeInput(conn_.get()) == 0) co_return Broken();
  }
}

awaitable<core::Result<ResultPtr>> Conn::NextResult(core::Context ctx) {
  if (!busy_) co_return ResultPtr();
  while (PQisBusy(conn_.get()) != 0) {
    const Ready ready = co_await AwaitSocket(ctx, descriptor_, true, false);
    if (ready == Ready::kContextEnded) co_return Interrupted(ctx);
    if (ready == Ready::kFailed) co_return Broken("pg: waiting on the socket failed");
    if (PQconsumeInput(conn_.get()) == 0) {
      // The connection is gone, but the server may have said why before it went (a terminated
      // backend does): libpq then has a result with that report.
      broken_ = true;
      if (PQisBusy(conn_.get()) != 0) co_return Broken();
    }
  }
  PGresult* raw = PQgetResult(conn_.get());
  if (raw == nullptr) {
    busy_ = false;
    co_return ResultPtr();
  }
  auto result = std::make_shared<const Result>(raw);
  if (result->status() == Result::Status::kOther) {
    // COPY and the like: the exchange can't go on in a way this client understands.
    Abandon();
    busy_ = false;
  }
  co_return result;
}

awaitable<core::Error> Conn::Drain(core::Context ctx) {
  while (busy_) {
    auto next = co_await NextResult(ctx);
    if (!next.ok()) co_return next.error();
  }
  co_return core::Error();
}

// Notices (e.g. from a DO block) would go to standard error by default; the service has no use
// for them. One kind matters: a FATAL report that arrives while the connection is idle is the
// server's last word before it closes the connection (a terminated backend, a shutdown), which
// libpq passes on as a notice.
void Conn::OnNotice(void* self, const pg_result* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) return;
  const std::string_view s = severity;
  if (s == "FATAL" || s == "PANIC") static_cast<Conn*>(self)->server_closing_ = true;
}

bool Conn::Reusable() const noexcept {
  return conn_ && !broken_ && !busy_ && !server_closing_ &&
         PQstatus(conn_.get()) == CONNECTION_OK && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

bool Conn::StillAlive() noexcept {
  if (!Reusable()) return false;
  // An idle connection has nothing to read unless the server spoke on its own: a notice, or
  // the last words of a backend that is going away followed by the end of the stream. A few
  // rounds read and judge all of it.
  for (int round = 0; round < 4; ++round) {
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (PQconsumeInput(conn_.get()) == 0) return false;
    // Parsing what came in reports a farewell through OnNotice.
    (void)PQisBusy(conn_.get());
    if (server_closing_ || PQstatus(conn_.get()) != CONNECTION_OK) return false;
    while (PGnotify* note = PQnotifies(conn_.get())) PQfreemem(note);
  }
  return false;
}

void Conn::Abandon() noexcept {
  if (busy_ && conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
    // PQgetCancel only copies what the request needs; PQcancel connects to the server and
    // waits for it, so it runs on a helper thread. It doesn't need this connection anymore.
    if (CancelPtr cancel{PQgetCancel(conn_.get())}) {
      boost::asio::post(helpers_, [cancel = std::move(cancel)] {
        char reason[256];
        PQcancel(cancel.get(), reason, sizeof reason);
      });
    }
  }
  broken_ = true;
}

core::Error Conn::Broken() {
  return Broken(ErrorText(conn_.get()));
}

core::Error Conn::Broken(std::string text) {
  broken_ = true;
  busy_ = false;
  return core::Errorf(std::move(text));
}

core::Error Conn::Interrupted(const core::Context& ctx) {
  Abandon();
  busy_ = false;
  return EndedError(ctx);
}

}  // namespace pg::detail
