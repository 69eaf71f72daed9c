// Deadlines that wake waiters: WithTimeout arms an Asio timer that ends the context when the
// deadline passes. Kept apart from context.hpp so that Asio stays out of widely included code.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "core/context.hpp"

namespace core {

// A child of `parent` that ends with ErrDeadlineExceeded `timeout` from now, or earlier with
// its parent or its CancelFunc. The timer runs on `executor`; call the CancelFunc (or let it go
// out of scope) on that same executor. The timer is only armed once something registers with
// OnDone (a waiter, a derived context): a context that nobody waits on costs no timer, and its
// Err() still reports the passed deadline.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           const boost::asio::any_io_executor& executor,
                                           Context::Clock::duration timeout);

}  // namespace core
