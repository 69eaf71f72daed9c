/*
 * Hands out database connections through leases and runs statements on them. Acquire gives a
 * caller an idle connection or a free slot to open one in; when neither is available it queues the
 * caller until a slot frees up. Release passes a returned connection to the first waiting caller,
 * keeps it idle, or closes it. All counters, queues and the idle timer are guarded by mu_. Work
 * decided under the lock goes into an Outbox and runs after unlocking, so completing waiters and
 * destroying connections never happens while mu_ is held. Pool forwards to a shared PoolImpl,
 * which leases and Rows keep alive.
 */
#include <utility>

#include "pg/pool_impl.hpp"

namespace pg {

// QueryRow returns this when the first result is not a row result or has no rows.
const core::Error ErrNoRows = core::Error::New("pg: no rows in result set");
const core::Error ErrPoolClosed = core::Error::New("pg: database is closed");

namespace detail {

// ---- Lease ----

Lease& Lease::operator=(Lease&& other) noexcept {
  // Without this guard, self-assignment would release the slot and then move from members that are
  // already empty.
  if (this != &other) {
    // The slot this lease held returns to the pool before the lease takes over the other one.
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Lease::Release() noexcept {
  if (!pool_) return;
  // Moving pool_ out first empties the lease, so a later Release (from the destructor, say)
  // returns at once. The local copy keeps the pool alive through the call.
  auto pool = std::move(pool_);
  // conn_ is null when the slot never got a connection. The pool then only frees the slot.
  pool->Release(std::move(conn_));
}

// ---- PoolImpl ----

void PoolImpl::Outbox::Deliver() {
  for (auto& [waiter, grant] : grants) waiter->Complete(std::move(grant));
  grants.clear();
  // Clearing the vector destroys the connections being closed, outside mu_.
  closing.clear();
}

PoolImpl::PoolImpl(boost::asio::any_io_executor io, std::string conninfo)
    : io_(std::move(io)), conninfo_(std::move(conninfo)), idle_timer_(io_) {}

PoolImpl::~PoolImpl() {
  // Idle connections are closed and waiters failed before the helper threads stop.
  Close();
  // Running helper calls (a connect step, a cancel request) finish; queued ones are dropped.
  helpers_.stop();
  helpers_.join();
}

boost::asio::awaitable<core::Result<Lease>> PoolImpl::Acquire(core::Context ctx) {
  // An already ended context fails before the pool is touched.
  if (auto err = ctx.Err()) co_return err;
  Lease lease;
  std::shared_ptr<Completion<Grant>> done;
  std::uint64_t waiter_id = 0;
  core::Error refused;
  {
    Outbox out;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        refused = ErrPoolClosed;
      } else if (auto conn = TakeIdleLocked(out)) {
        lease = Lease(shared_from_this(), std::move(conn));
      } else if (CanOpenLocked()) {
        // The slot is counted now, although the connection is opened below, outside the lock.
        ++open_;
        // A lease with a null connection claims the slot. If opening fails, its destructor frees
        // the slot through Release(nullptr).
        lease = Lease(shared_from_this(), nullptr);
      } else {
        done = std::make_shared<Completion<Grant>>();
        waiter_id = ++next_waiter_;
        waiters_.push_back(Waiter{waiter_id, done});
      }
    }
    // Taking an idle connection may have closed expired ones, which can grant freed slots to
    // waiters.
    out.Deliver();
  }
  if (refused) co_return refused;

  if (done) {
    // The callback may run on any thread, at once if the context has already ended; it only
    // takes the waiter out of the queue and completes its wait.
    std::weak_ptr<PoolImpl> weak = weak_from_this();
    auto registration = ctx.OnDone([weak, waiter_id](const core::Error& why) {
      if (auto self = weak.lock()) self->StopWaiting(waiter_id, why);
    });
    // Completed by a releasing caller or a freed slot with a lease, by StopWaiting with the
    // context's error, or by Close with ErrPoolClosed.
    Grant grant = co_await done->Wait();
    // A callback arriving after this finds no waiter with this id, so it does nothing.
    registration.Reset();
    if (grant.err) co_return grant.err;
    lease = std::move(grant.lease);
  }

  // The server may have closed an idle connection meanwhile (terminated backend, restart).
  if (lease.conn() != nullptr && !lease.conn()->StillAlive()) lease.DropConn();
  if (lease.conn() == nullptr) {
    // The slot is already counted, so opening can take as long as it needs without holding mu_.
    auto opened = co_await Conn::Open(ctx, io_, helpers_.get_executor(), conninfo_);
    if (!opened.ok()) co_return opened.error();  // the lease frees its slot
    lease.Attach(std::move(opened.value()));
  }
  co_return std::move(lease);
}

void PoolImpl::Release(std::unique_ptr<Conn> conn) noexcept {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    // The connection is dropped if it is null, if the pool is closed, or if it reports itself
    // unfit for reuse.
    const bool reusable = conn && !closed_ && conn->Reusable();
    if (!reusable) {
      if (conn) out.closing.push_back(std::move(conn));
      // Freeing the slot may at once grant it to the first waiter.
      --open_;
      GrantSlotsLocked(out);
    } else if (!waiters_.empty()) {
      // A hand-over leaves open_ unchanged: the connection and its slot pass straight to the
      // longest-waiting caller.
      auto waiter = std::move(waiters_.front());
      waiters_.pop_front();
      out.grants.emplace_back(std::move(waiter.done),
                              Grant{Lease(shared_from_this(), std::move(conn)), {}});
    } else if (static_cast<std::int64_t>(idle_.size()) < max_idle_) {
      // Appending keeps idle_ ordered by release time, which CloseExpiredLocked and the timer rely
      // on.
      idle_.push_back(IdleConn{std::move(conn), Clock::now()});
      ArmIdleTimerLocked();
    } else {
      CloseLocked(std::move(conn), out);
    }
  }
  out.Deliver();
}

void PoolImpl::StopWaiting(std::uint64_t id, const core::Error& why) {
  std::shared_ptr<Completion<Grant>> done;
  {
    std::lock_guard lock(mu_);
    // Each waiter is found by the id it was queued under.
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        done = std::move(it->done);
        waiters_.erase(it);
        break;
      }
    }
  }
  // Not found: the pool has already handed it something, which the caller then uses.
  if (done) done->Complete(Grant{Lease(), why});
}

std::unique_ptr<Conn> PoolImpl::TakeIdleLocked(Outbox& out) {
  // Expired connections are closed first, so a connection past its idle limit is never handed out.
  CloseExpiredLocked(out);
  if (idle_.empty()) return nullptr;
  // Most recently used first: the others then age out when the load drops.
  auto conn = std::move(idle_.back().conn);
  idle_.pop_back();
  return conn;
}

void PoolImpl::CloseLocked(std::unique_ptr<Conn> conn, Outbox& out) {
  out.closing.push_back(std::move(conn));
  --open_;
  GrantSlotsLocked(out);
}

void PoolImpl::GrantSlotsLocked(Outbox& out) {
  // With max_open_ <= 0 every waiter gets a slot. Example: max_open_ 3, open_ 3 and two waiters;
  // one close drops open_ to 2, the first waiter takes the slot (open_ 3 again), and the second
  // keeps waiting.
  while (!waiters_.empty() && CanOpenLocked()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    ++open_;
    out.grants.emplace_back(std::move(waiter.done), Grant{Lease(shared_from_this(), nullptr), {}});
  }
}

void PoolImpl::TrimIdleLocked(Outbox& out) {
  // Connections are closed from the front, the longest idle first.
  while (static_cast<std::int64_t>(idle_.size()) > max_idle_) {
    auto conn = std::move(idle_.front().conn);
    idle_.pop_front();
    CloseLocked(std::move(conn), out);
  }
}

void PoolImpl::CloseExpiredLocked(Outbox& out) {
  if (max_idle_time_ <= Clock::duration::zero()) return;
  const auto now = Clock::now();
  // Because idle_ is ordered by release time, the loop stops at the first connection that has not
  // expired. Example: with a 30s limit and connections released 40s and 10s ago, only the first is
  // closed.
  while (!idle_.empty() && now - idle_.front().since >= max_idle_time_) {
    auto conn = std::move(idle_.front().conn);
    idle_.pop_front();
    CloseLocked(std::move(conn), out);
  }
}

// One timer serves all idle connections: it fires when the oldest would expire.
void PoolImpl::ArmIdleTimerLocked() {
  // Only one wait is ever pending. An armed timer already targets the current oldest connection,
  // since new ones are appended behind it.
  if (timer_armed_ || closed_ || idle_.empty() || max_idle_time_ <= Clock::duration::zero()) {
    return;
  }
  timer_armed_ = true;
  // The generation identifies this arming, so OnIdleTimer can ignore a handler from an earlier
  // one.
  const std::uint64_t generation = ++timer_generation_;
  // The timer fires when the oldest idle connection reaches its limit. Example: released at t with
  // a 30s limit, it fires at t+30s.
  idle_timer_.expires_at(idle_.front().since + max_idle_time_);
  std::weak_ptr<PoolImpl> weak = weak_from_this();
  idle_timer_.async_wait([weak, generation](const boost::system::error_code& ec) {
    // A cancelled wait ends here without taking the lock.
    if (ec) return;
    if (auto self = weak.lock()) self->OnIdleTimer(generation);
  });
}

void PoolImpl::DisarmIdleTimerLocked() {
  if (!timer_armed_) return;
  timer_armed_ = false;
  ++timer_generation_;  // a handler already on its way finds itself outdated
  idle_timer_.cancel();
}

void PoolImpl::OnIdleTimer(std::uint64_t generation) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    // A disarm or a new arming has happened since this wait began.
    if (generation != timer_generation_) return;
    timer_armed_ = false;
    CloseExpiredLocked(out);
    // Re-arms for the connection that is now the oldest, if any are left.
    ArmIdleTimerLocked();
  }
  out.Deliver();
}

void PoolImpl::SetMaxOpenConns(std::int64_t n) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    max_open_ = n;
    // Example: max_idle_ 5 and n 3 give max_idle_ 3, and the trim below closes idle connections
    // beyond three.
    if (n > 0 && max_idle_ > n) max_idle_ = n;
    TrimIdleLocked(out);
    // A higher limit may let queued callers open connections.
    GrantSlotsLocked(out);
  }
  out.Deliver();
}

void PoolImpl::SetMaxIdleConns(std::int64_t n) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    // A negative value means no idle connections are kept.
    max_idle_ = n > 0 ? n : 0;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    TrimIdleLocked(out);
  }
  out.Deliver();
}

void PoolImpl::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    max_idle_time_ = d > std::chrono::nanoseconds::zero()
                         ? std::chrono::duration_cast<Clock::duration>(d)
                         : Clock::duration::zero();
    // The new limit moves the oldest connection's deadline. The timer is disarmed first because
    // ArmIdleTimerLocked does nothing while it is armed.
    DisarmIdleTimerLocked();
    CloseExpiredLocked(out);
    ArmIdleTimerLocked();
  }
  out.Deliver();
}

PoolStats PoolImpl::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<std::int64_t>(idle_.size());
  // in_use also counts slots whose connection is still being opened.
  s.in_use = s.open - s.idle;
  s.waiting = static_cast<std::int64_t>(waiters_.size());
  return s;
}

void PoolImpl::Close() {
  Outbox out;
  std::list<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    // Both Pool and PoolImpl call Close on destruction, so a second call must do nothing.
    if (closed_) return;
    closed_ = true;
    for (auto& entry : idle_) out.closing.push_back(std::move(entry.conn));
    // Only idle connections are subtracted. Leased ones come back through Release, which closes
    // them because closed_ is now set.
    open_ -= static_cast<std::int64_t>(idle_.size());
    idle_.clear();
    // The queue is swapped out so its waiters can be completed after unlocking.
    waiters.swap(waiters_);
    DisarmIdleTimerLocked();
  }
  for (auto& w : waiters) w.done->Complete(Grant{Lease(), ErrPoolClosed});
  out.Deliver();
}

}  // namespace detail

// ---- Pool ----

Pool::Pool(boost::asio::any_io_executor executor, std::string conninfo)
    : impl_(std::make_shared<detail::PoolImpl>(std::move(executor), std::move(conninfo))) {}

Pool::~Pool() {
  // The PoolImpl may live on while leases or Rows still hold it. Close makes every connection they
  // return get closed.
  impl_->Close();
}

void Pool::SetMaxOpenConns(std::int64_t n) {
  impl_->SetMaxOpenConns(n);
}
void Pool::SetMaxIdleConns(std::int64_t n) {
  impl_->SetMaxIdleConns(n);
}
void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  impl_->SetConnMaxIdleTime(d);
}
PoolStats Pool::Stats() const {
  return impl_->Stats();
}
void Pool::Close() {
  impl_->Close();
}

namespace {

// The error a statement's first result stands for, if any.
core::Error FailureOf(const detail::ResultPtr& result) {
  // A null result stands for no failure.
  if (!result) return {};
  const auto status = result->status();
  if (status == detail::Result::Status::kError || status == detail::Result::Status::kOther) {
    return result->ToError();
  }
  return {};
}

// Runs a statement on a pooled connection and reads its whole result: the first result, after
// the rest of the reply has been read and the connection given back. The statement's own
// failure comes before one of reading the rest.
Task<core::Result<detail::ResultPtr>> RunWhole(detail::PoolImpl& pool, core::Context& ctx,
                                               Statement stmt, Params params) {
  // The lease lives until this coroutine returns, so the connection goes back only after the drain
  // below.
  auto lease = co_await pool.Acquire(ctx);
  if (!lease.ok()) co_return lease.error();
  detail::Conn* conn = lease.value().conn();
  auto first = co_await conn->Execute(ctx, std::move(stmt), std::move(params), false);
  if (!first.ok()) co_return first.error();
  detail::ResultPtr result = std::move(first.value());
  const core::Error failure = FailureOf(result);
  // The drain runs even after a failed statement, so the connection is not given back with unread
  // replies.
  auto drained = co_await conn->Drain(ctx);
  if (failure) co_return failure;
  if (drained) co_return drained;
  co_return result;
}

}  // namespace

Task<core::Error> Pool::Ping(core::Context ctx) {
  // An empty statement: the server answers without parsing or planning anything.
  auto whole = co_await RunWhole(*impl_, ctx, Statement::Unprepared(";"), Params());
  co_return whole.ok() ? core::Error() : whole.error();
}

Task<core::Result<Rows>> Pool::Query(core::Context ctx, Statement stmt, Params params) {
  // The lease moves into the Rows state, so the connection stays with the rows until they are
  // finished or closed.
  auto lease = co_await impl_->Acquire(ctx);
  if (!lease.ok()) co_return lease.error();
  detail::Conn* conn = lease.value().conn();
  auto first = co_await conn->Execute(ctx, std::move(stmt), std::move(params), true);
  if (!first.ok()) co_return first.error();
  if (const core::Error failure = FailureOf(first.value())) {
    // On failure the rest is drained and the lease dropped here, returning the connection.
    auto drained = co_await conn->Drain(ctx);
    (void)drained;  // the statement's own failure is the one to report
    co_return failure;
  }
  auto state = std::make_unique<Rows::State>();
  state->lease = std::move(lease.value());
  state->ctx = std::move(ctx);
  state->result = std::move(first.value());
  co_return Rows(std::move(state));
}

Task<core::Result<Row>> Pool::QueryRow(core::Context ctx, Statement stmt, Params params) {
  auto whole = co_await RunWhole(*impl_, ctx, std::move(stmt), std::move(params));
  if (!whole.ok()) co_return whole.error();
  detail::ResultPtr result = std::move(whole.value());
  // Only row 0 is kept; any further rows of the result are ignored.
  if (!result || result->status() != detail::Result::Status::kRows || result->Rows() == 0) {
    co_return ErrNoRows;
  }
  co_return Row(std::move(result), 0);
}

Task<core::Result<CommandResult>> Pool::Exec(core::Context ctx, Statement stmt, Params params) {
  auto whole = co_await RunWhole(*impl_, ctx, std::move(stmt), std::move(params));
  if (!whole.ok()) co_return whole.error();
  const detail::ResultPtr& result = whole.value();
  // A null result yields an empty CommandResult.
  if (!result) co_return CommandResult();
  co_return CommandResult(std::string(result->CommandTag()), result->AffectedRows());
}

}  // namespace pg
