// Request contexts: cancellation, deadlines and keyed values, passed by value down every call
// that may wait (pool, statements, body reads).
//
// A Context is a cheap handle. It ends at most once, with ErrCanceled or ErrDeadlineExceeded,
// and every context derived from it ends with it. Code that waits registers a callback with
// OnDone() and stops waiting when it runs; the callback runs on the thread that ends the
// context, so it must only post work to the waiter's own executor or flip thread-safe state.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace core {

// "context canceled": the context was cancelled (for a request: its connection was lost).
extern const Error ErrCanceled;
// "context deadline exceeded": the context's deadline passed.
extern const Error ErrDeadlineExceeded;

namespace detail {
struct CancelState;
struct ValueNode;
struct ContextAccess;
}  // namespace detail

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and holds no value.
  Context() = default;
  static Context Background() { return Context(); }

  // Empty while the context lives; ErrCanceled or ErrDeadlineExceeded once it has ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Deregisters its callback when destroyed (or reset). Move-only.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    friend struct detail::CancelState;
    std::weak_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
  };

  // Calls `fn` once when the context ends. When it has already ended, `fn` runs at once, on
  // this thread, before OnDone returns. A context that can never end ignores `fn`.
  [[nodiscard]] Registration OnDone(std::function<void(const Error&)> fn) const;

  // A context that also holds `value` under `key`. Keys match only when they have the same
  // type and compare equal, so two key types with the same text never meet.
  template <class Key>
  Context WithValue(Key key, std::any value) const {
    Context child = *this;
    child.values_ = MakeValueNode(std::any(std::move(key)), std::move(value), &KeyEquals<Key>);
    return child;
  }

  // The value stored under `key` by the nearest WithValue, or nullptr.
  template <class Key>
  const std::any* Value(const Key& key) const {
    return FindValue(&key, &KeyEquals<Key>);
  }

 private:
  friend struct detail::ContextAccess;
  friend struct detail::CancelState;
  friend struct detail::ValueNode;

  using KeyEq = bool (*)(const std::any& stored, const void* wanted);
  template <class Key>
  static bool KeyEquals(const std::any& stored, const void* wanted) {
    const Key* k = std::any_cast<Key>(&stored);
    return k != nullptr && *k == *static_cast<const Key*>(wanted);
  }
  std::shared_ptr<const detail::ValueNode> MakeValueNode(std::any key, std::any value,
                                                         KeyEq eq) const;
  const std::any* FindValue(const void* key, KeyEq eq) const;

  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// Ends its context with ErrCanceled when called, and releases the context's resources (its
// registration with the parent, its deadline timer). Destruction does the same, so a
// CancelFunc that goes out of scope never leaves a context alive. Calling it twice is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc() { (*this)(); }
  void operator()();

 private:
  friend struct detail::ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// A child that ends when the parent ends or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child with a deadline but no timer of its own: Err() reports ErrDeadlineExceeded once the
// deadline has passed, but OnDone callbacks only run when something ends the context. Use
// WithTimeout (core/context_timer.hpp) for a deadline that wakes waiters.
std::pair<Context, CancelFunc> WithDeadlineState(const Context& parent,
                                                 Context::Clock::time_point deadline);

}  // namespace core
