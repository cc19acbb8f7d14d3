// Asynchronous operations and cancellation. Every asynchronous operation of the framework is a
// coroutine on the host's io_context; a cancellation reaches it as a system_error with
// operation_aborted and is never a failure.
#pragma once

#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace kolv_core {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// True when the error is a cancellation of the running operation rather than a failure.
bool is_cancellation(const std::exception_ptr& error) noexcept;

// Rethrows a cancellation; does nothing for any other error. Call it first in every catch-all that
// turns failures into a log line, an empty result or a counted attempt.
void rethrow_if_cancellation(const std::exception_ptr& error);

// `rethrow_if_cancellation`, and also a cancellation when the run has been cancelled, whatever
// error a callee made of it (a store that reports its cancelled statement). `run_state` is
// `(co_await boost::asio::this_coro::cancellation_state).cancelled()` of the catching coroutine.
void rethrow_if_cancellation(const std::exception_ptr& error, boost::asio::cancellation_type run_state);

}  // namespace kolv_core
