// The pool's shared state, and the leases through which connections leave and come back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pg/completion.hpp"
#include "pg/conn.hpp"
#include "pg/pg.hpp"

namespace pg::detail {

class PoolImpl;

// A claim on one of the pool's open-connection slots, holding the slot's connection once it has
// been opened. Destroying it gives both back: the connection returns to the pool or, when it is
// not fit for reuse, is closed and the slot freed. Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  Conn* conn() const noexcept { return conn_.get(); }
  void Attach(std::unique_ptr<Conn> conn) noexcept { conn_ = std::move(conn); }
  // Closes the connection but keeps the slot, for a new connection.
  void DropConn() noexcept { conn_.reset(); }

 private:
  void Release() noexcept;
  std::shared_ptr<PoolImpl> pool_;
  std::unique_ptr<Conn> conn_;
};

// What a queued caller receives: a lease (with a connection, or a free slot to open one in),
// or the reason it stopped waiting.
struct Grant {
  Lease lease;
  core::Error err;
};

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  using Clock = std::chrono::steady_clock;

  PoolImpl(boost::asio::any_io_executor io, std::string conninfo);
  ~PoolImpl();

  // A lease with an open connection: an idle one, a new one, or one handed over by a caller
  // that released it, in the order the callers asked.
  boost::asio::awaitable<core::Result<Lease>> Acquire(core::Context ctx);

  void SetMaxOpenConns(std::int64_t n);
  void SetMaxIdleConns(std::int64_t n);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);
  PoolStats Stats() const;
  void Close();

 private:
  friend class Lease;

  struct IdleConn {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };
  struct Waiter {
    std::uint64_t id;
    std::shared_ptr<Completion<Grant>> done;
  };
  // Work decided under the lock and done after it: hand-overs to waiters, connections to close.
  struct Outbox {
    std::vector<std::pair<std::shared_ptr<Completion<Grant>>, Grant>> grants;
    std::vector<std::unique_ptr<Conn>> closing;
    void Deliver();
  };

  // From Lease: `conn` is null when the slot never got a connection.
  void Release(std::unique_ptr<Conn> conn) noexcept;
  void StopWaiting(std::uint64_t id, const core::Error& why);
  void OnIdleTimer(std::uint64_t generation);

  bool CanOpenLocked() const { return max_open_ <= 0 || open_ < max_open_; }
  std::unique_ptr<Conn> TakeIdleLocked(Outbox& out);
  void CloseLocked(std::unique_ptr<Conn> conn, Outbox& out);
  void GrantSlotsLocked(Outbox& out);
  void TrimIdleLocked(Outbox& out);
  void CloseExpiredLocked(Outbox& out);
  void ArmIdleTimerLocked();
  void DisarmIdleTimerLocked();

  const boost::asio::any_io_executor io_;
  const std::string conninfo_;
  boost::asio::thread_pool helpers_{2};

  mutable std::mutex mu_;
  std::int64_t max_open_ = 0;         // <= 0: no limit
  std::int64_t max_idle_ = 2;         // never above a positive max_open_
  Clock::duration max_idle_time_{0};  // zero: no limit
  std::int64_t open_ = 0;             // connections open or being opened, idle ones included
  std::deque<IdleConn> idle_;         // oldest release first
  std::list<Waiter> waiters_;         // first come, first served
  std::uint64_t next_waiter_ = 0;
  bool closed_ = false;
  boost::asio::steady_timer idle_timer_;  // used under mu_ only
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;
};

}  // namespace pg::detail

namespace pg {

struct Rows::State {
  detail::Lease lease;
  core::Context ctx;
  detail::ResultPtr result;  // the result whose rows are being handed out
  int next_row = 0;
  core::Error err;
  bool ended = false;
};

}  // namespace pg
