/*
 * Unit tests for core's Error and Context: error identity through wrapping, cancellation spreading
 * from parent to child, registration lifetimes, deadlines, timers on a Boost.Asio io_context,
 * typed values, and cancel racing against register. The timer tests time run_for: a timer left
 * armed makes it run to its 5 s limit and fails the under-2 s check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/context.hpp"
#include "core/context_timer.hpp"

namespace {

using core::Context;
using core::Error;

// Is compares identity, not text: two New calls with equal text are distinct, while default Errors
// count as the same.
TEST(Error, IdentitySurvivesWrapping) {
  const Error sentinel = Error::New("record not found");
  const Error other = Error::New("record not found");
  Error wrapped = Error::Wrap("error querying comments", Error::Wrap("outer", sentinel));
  EXPECT_EQ(wrapped.Text(), "error querying comments: outer: record not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(other)) << "same text, different identity";
  EXPECT_FALSE(Error().Is(sentinel));
  EXPECT_TRUE(Error().Is(Error()));
}

TEST(Error, WithCauseKeepsIdentityAndAddsText) {
  const Error sentinel = Error::New("error deleting record");
  const Error cause = Error::New("pq: connection lost");
  Error e = Error::WithCause(sentinel, cause);
  EXPECT_EQ(e.Text(), "error deleting record: pq: connection lost");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_TRUE(e.Is(cause));
  // Wrapping with an empty cause yields the sentinel itself.
  EXPECT_EQ(Error::WithCause(sentinel, Error()), sentinel);
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  bool called = false;
  auto reg = bg.OnDone([&](const Error&) { called = true; });
  EXPECT_FALSE(called);
}

TEST(Context, CancelPropagatesToChildrenAndCallbacksRunOnce) {
  auto [parent, cancel_parent] = core::WithCancel(Context());
  auto [child, cancel_child] = core::WithCancel(parent);
  int calls = 0;
  Error seen;
  auto reg = child.OnDone([&](const Error& e) {
    ++calls;
    seen = e;
  });
  // Cancelling twice checks that the callback fires once, and that ErrCanceled reaches the child's
  // callback through the parent.
  cancel_parent();
  cancel_parent();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, core::ErrCanceled);
  EXPECT_EQ(child.Err(), core::ErrCanceled);
  // Registering on an ended context runs the callback at once.
  bool late = false;
  auto reg2 = child.OnDone([&](const Error&) { late = true; });
  EXPECT_TRUE(late);
}

TEST(Context, ChildCancelDoesNotEndParent) {
  auto [parent, cancel_parent] = core::WithCancel(Context());
  {
    auto [child, cancel_child] = core::WithCancel(parent);
    cancel_child();
    EXPECT_TRUE(child.Done());
  }
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DroppedRegistrationIsNotCalled) {
  auto [ctx, cancel] = core::WithCancel(Context());
  bool called = false;
  {
    auto reg = ctx.OnDone([&](const Error&) { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
}

// A deadline one second in the past is reported by Err without any timer running.
TEST(Context, DeadlineStateReportsExceededLazily) {
  auto [ctx, cancel] =
      core::WithDeadlineState(Context(), Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(ctx.Err(), core::ErrDeadlineExceeded);
  auto [child, cancel_child] =
      core::WithDeadlineState(ctx, Context::Clock::now() + std::chrono::hours(1));
  // The child asks for an hour from now but keeps its parent's earlier deadline.
  EXPECT_EQ(child.Deadline(), ctx.Deadline()) << "a child never extends its parent's deadline";
}

TEST(Context, TimeoutWakesWaiters) {
  boost::asio::io_context ioc;
  auto [ctx, cancel] =
      core::WithTimeout(Context(), ioc.get_executor(), std::chrono::milliseconds(20));
  Error seen;
  auto reg = ctx.OnDone([&](const Error& e) { seen = e; });
  ioc.run_for(std::chrono::seconds(5));
  EXPECT_EQ(seen, core::ErrDeadlineExceeded);
}

TEST(Context, CancelBeforeTimeoutReleasesTheTimer) {
  boost::asio::io_context ioc;
  auto [ctx, cancel] = core::WithTimeout(Context(), ioc.get_executor(), std::chrono::hours(1));
  // Cancelling must also cancel the one-hour timer; otherwise run_for would hold out for the full
  // 5 s.
  cancel();
  auto start = std::chrono::steady_clock::now();
  ioc.run_for(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ctx.Err(), core::ErrCanceled);
}

TEST(Context, TimeoutArmsItsTimerForTheFirstWaiter) {
  boost::asio::io_context ioc;
  auto [ctx, cancel] =
      core::WithTimeout(Context(), ioc.get_executor(), std::chrono::milliseconds(20));
  // Nobody waits: the passed deadline is still reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ctx.Err(), core::ErrDeadlineExceeded);

  // A waiter on a derived context, registered after the deadline, is still woken; a context
  // that nobody waits on keeps no timer pending, so the io_context runs out of work at once.
  auto [idle, cancel_idle] =
      core::WithTimeout(Context(), ioc.get_executor(), std::chrono::hours(1));
  auto [child, cancel_child] = core::WithCancel(ctx);
  Error seen;
  auto reg = child.OnDone([&](const Error& e) { seen = e; });
  auto start = std::chrono::steady_clock::now();
  ioc.run_for(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(seen, core::ErrDeadlineExceeded);
  // The one-hour context has not ended, and it never armed a timer.
  EXPECT_FALSE(idle.Done());
}

struct KeyA {
  std::string text;
  bool operator==(const KeyA&) const = default;
};
struct KeyB {
  std::string text;
  bool operator==(const KeyB&) const = default;
};

// KeyA and KeyB hold equal text, so a match needs both the same key type and an equal value. Value
// returns a pointer to the stored std::any, or null.
TEST(Context, ValuesMatchByKeyTypeAndValue) {
  Context ctx = Context().WithValue(KeyA{"post"}, 7).WithValue(KeyB{"post"}, std::string("b"));
  ASSERT_NE(ctx.Value(KeyA{"post"}), nullptr);
  EXPECT_EQ(std::any_cast<int>(*ctx.Value(KeyA{"post"})), 7);
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(KeyB{"post"})), "b");
  EXPECT_EQ(ctx.Value(KeyA{"other"}), nullptr);
  auto [child, cancel] = core::WithCancel(ctx);
  EXPECT_NE(child.Value(KeyA{"post"}), nullptr) << "values pass through cancellable children";
}

TEST(Context, ConcurrentCancelAndRegister) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = core::WithCancel(Context());
    std::atomic<int> calls{0};
    // The thread works on its own copy of ctx while the main thread cancels; each registration is
    // dropped at the end of its iteration.
    std::thread t([&, c = ctx] {
      for (int i = 0; i < 20; ++i) {
        auto reg = c.OnDone([&](const Error&) { calls.fetch_add(1); });
      }
    });
    cancel();
    t.join();
    // Each of the 20 registrations runs at most once, and only if it is still alive when the
    // cancel happens, so the exact count depends on timing.
    EXPECT_LE(calls.load(), 20);
  }
}

}  // namespace
