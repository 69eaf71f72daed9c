// Single-shot hand-over of a value to one waiting coroutine, from any thread.
//
// Several parties race to finish one wait (a socket becoming ready, a helper thread finishing,
// a context ending, the pool handing over a connection). Each calls Complete(); the first one
// wins and the others' values are dropped. The waiter resumes on its own executor, never inside
// Complete(), so no party ever runs the waiter's code or touches its I/O objects.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pg::detail {

template <class T>
class Completion {
 public:
  // Hands `value` to the waiter unless another value came first; true when it was taken.
  bool Complete(T value) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (completed_) return false;
      completed_ = true;
      if (!waiter_) {
        value_.emplace(std::move(value));
        return true;
      }
      waiter = std::move(waiter_);
    }
    waiter->Deliver(std::move(value));
    return true;
  }

  // The first completed value. Await it once, holding the Completion alive meanwhile.
  boost::asio::awaitable<T> Wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          auto waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
          std::optional<T> ready;
          {
            std::lock_guard lock(mu_);
            if (value_) {
              ready = std::move(value_);
            } else {
              waiter_ = std::move(waiter);
            }
          }
          if (ready) waiter->Deliver(std::move(*ready));
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Deliver(T value) = 0;
  };

  // Keeps the waiter's executor busy until the value is delivered, then resumes the waiter
  // there.
  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h)
        : handler(std::move(h)), work(boost::asio::make_work_guard(handler)) {}

    void Deliver(T value) override {
      auto executor = work.get_executor();
      boost::asio::post(executor, [h = std::move(handler), v = std::move(value),
                                   w = std::move(work)]() mutable { std::move(h)(std::move(v)); });
    }

    Handler handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  };

  std::mutex mu_;
  bool completed_ = false;
  std::optional<T> value_;          // completed before anyone waited
  std::unique_ptr<Waiter> waiter_;  // waiting before anyone completed
};

}  // namespace pg::detail
