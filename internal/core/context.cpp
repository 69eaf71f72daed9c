/*
 * Implements request contexts as two shared pieces: a CancelState that records the one error a
 * context ends with and the callbacks waiting for it, and an immutable chain of ValueNodes holding
 * keyed values. Copies of a Context share both. WithCancel, WithDeadlineState and WithTimeout give
 * the child a fresh CancelState that registers with the parent through OnDone, so ending a parent
 * runs End on each live child. A CancelFunc ends its state with ErrCanceled, drops the parent
 * registration and stops any timer. A WithTimeout context arms its Asio timer only when the first
 * callback is added.
 */
#include "core/context.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/context_timer.hpp"

namespace core {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

// Each node points to the node of the context it was derived from, so lookups walk from the newest
// value to the oldest; eq identifies the key's type.
struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  std::any key;
  std::any value;
  Context::KeyEq eq;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  struct Callback {
    std::uint64_t id;
    std::function<void(const Error&)> fn;
  };

  std::shared_ptr<CancelState> parent;
  std::optional<Context::Clock::time_point> deadline;

  std::mutex mu;
  Error err;                        // set once, under mu
  std::vector<Callback> callbacks;  // under mu
  std::uint64_t next_id = 1;        // under mu
  Context::Registration parent_registration;

  // WithTimeout's deadline timer. Most requests end without anything having waited on their
  // context, so the timer is only armed by the first callback that could need waking, and
  // Err() reports a passed deadline meanwhile. All timer calls happen under mu.
  std::optional<boost::asio::any_io_executor> timer_executor;  // set before the state is shared
  std::optional<boost::asio::steady_timer> timer;              // under mu
  bool released = false;                                       // under mu

  // deadline is read without the lock because it is only written in WithDeadlineState, before the
  // child is returned. A passed deadline is reported even while err is still empty.
  Error Err() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
    }
    if (deadline && Context::Clock::now() >= *deadline) return ErrDeadlineExceeded;
    return {};
  }

  // Only the first call records its error. Callbacks are swapped out under the lock and run after
  // it is released, so a callback may call Add or Remove on this state without deadlocking.
  void End(const Error& why) {
    std::vector<Callback> to_run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      to_run.swap(callbacks);
    }
    for (auto& cb : to_run) cb.fn(why);
  }

  // On an already ended state, fn runs at once, outside the lock, with the recorded error, and the
  // returned Registration has id 0, so its Reset does nothing.
  Context::Registration Add(std::function<void(const Error&)> fn) {
    Context::Registration reg;
    Error already;
    {
      std::lock_guard lock(mu);
      if (err) {
        already = err;
      } else {
        reg.state_ = weak_from_this();
        reg.id_ = next_id++;
        callbacks.push_back({reg.id_, std::move(fn)});
        ArmTimerLocked();
        return reg;
      }
    }
    fn(already);
    return reg;
  }

  void ArmTimerLocked() {
    // Does nothing without an executor (no WithTimeout), when a timer is already armed, or after
    // StopTimer. When timer_executor is set, deadline is set too.
    if (!timer_executor || timer || released) return;
    timer.emplace(*timer_executor, *deadline);
    // The handler holds only a weak pointer, so a pending timer does not keep the state alive, and
    // a cancelled wait arrives with an error code and ends nothing.
    timer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->End(ErrDeadlineExceeded);
    });
  }

  void StopTimer() {
    std::lock_guard lock(mu);
    // released keeps a later Add from arming a new timer after the context was cancelled.
    released = true;
    if (timer) timer->cancel();
  }

  void Remove(std::uint64_t id) {
    // Declared before the lock_guard, so the callback is destroyed after the lock is released.
    std::function<void(const Error&)> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu);
    auto it = std::find_if(callbacks.begin(), callbacks.end(),
                           [id](const Callback& c) { return c.id == id; });
    if (it != callbacks.end()) {
      dropped = std::move(it->fn);
      callbacks.erase(it);
    }
  }
};

struct ContextAccess {
  static std::shared_ptr<CancelState>& State(Context& c) { return c.cancel_; }
  static const std::shared_ptr<CancelState>& State(const Context& c) { return c.cancel_; }
  static CancelFunc MakeCancel(std::shared_ptr<CancelState> s) { return CancelFunc(std::move(s)); }
};

}  // namespace detail

using detail::ContextAccess;

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The registration this object held is removed before the other one is taken over.
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->Remove(id_);
  state_.reset();
  id_ = 0;
}

Error Context::Err() const {
  return cancel_ ? cancel_->Err() : Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

Context::Registration Context::OnDone(std::function<void(const Error&)> fn) const {
  if (!cancel_) return {};
  return cancel_->Add(std::move(fn));
}

std::shared_ptr<const detail::ValueNode> Context::MakeValueNode(std::any key, std::any value,
                                                                KeyEq eq) const {
  return std::make_shared<const detail::ValueNode>(
      detail::ValueNode{values_, std::move(key), std::move(value), eq});
}

const std::any* Context::FindValue(const void* key, KeyEq eq) const {
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    // Comparing eq first ensures the stored key has the wanted type before KeyEquals casts it.
    if (n->eq == eq && eq(n->key, key)) return &n->value;
  }
  return nullptr;
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CancelFunc::operator()() {
  // Moving the state out makes a second call, or the later destructor, return at once.
  auto s = std::move(state_);
  if (!s) return;
  s->End(ErrCanceled);
  s->parent_registration.Reset();
  if (s->timer_executor) s->StopTimer();
}

namespace {

std::shared_ptr<detail::CancelState> NewChildState(const Context& parent,
                                                   const std::shared_ptr<detail::CancelState>& ps) {
  auto s = std::make_shared<detail::CancelState>();
  s->parent = ps;
  if (ps) {
    s->deadline = ps->deadline;
    std::weak_ptr<detail::CancelState> weak = s;
    // The weak capture keeps a parent from keeping its children alive. If the parent has already
    // ended, the callback runs here, and the child ends before it is returned.
    s->parent_registration = parent.OnDone([weak](const Error& why) {
      if (auto child = weak.lock()) child->End(why);
    });
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context child = parent;
  auto& state = ContextAccess::State(child);
  state = NewChildState(parent, ContextAccess::State(parent));
  return {child, ContextAccess::MakeCancel(state)};
}

std::pair<Context, CancelFunc> WithDeadlineState(const Context& parent,
                                                 Context::Clock::time_point deadline) {
  Context child = parent;
  auto& state = ContextAccess::State(child);
  state = NewChildState(parent, ContextAccess::State(parent));
  // The earlier deadline wins: with an inherited deadline 5s away and a new one 10s away, the
  // child keeps 5s.
  if (!state->deadline || deadline < *state->deadline) state->deadline = deadline;
  return {child, ContextAccess::MakeCancel(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           const boost::asio::any_io_executor& executor,
                                           Context::Clock::duration timeout) {
  auto [child, cancel] = WithDeadlineState(parent, Context::Clock::now() + timeout);
  // Set before the context leaves this function, so any OnDone that arms the timer sees the
  // executor.
  ContextAccess::State(child)->timer_executor = executor;
  return {std::move(child), std::move(cancel)};
}

}  // namespace core
