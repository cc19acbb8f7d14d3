/*
 * Tests kolv_core's error types and cancellation helpers: an Error thrown inside a catch takes the
 * handled exception as its cause, rethrow_with_cause adds a cause only to an Error without one and
 * never makes an error its own cause, and is_cancellation with rethrow_if_cancellation tells
 * Asio's operation_aborted apart from other failures, including under a terminal cancellation
 * state and for a timer cancelled while a coroutine awaits it.
 */
#include "kolv_core/errors.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kolv_core/task.hpp"

namespace {

TEST(Errors, CarryMessageAndTheErrorBeingHandledAsCause) {
    try {
        try {
            throw std::out_of_range("inner");
        } catch (...) {
            // Constructed while "inner" is being handled, so "inner" becomes its cause.
            throw kolv_core::RuntimeError("outer");
        }
    } catch (const kolv_core::Error& e) {
        EXPECT_STREQ(e.what(), "outer");
        EXPECT_EQ(kolv_core::error_message(e.cause()), "inner");
    }
    // An explicit nullptr cause leaves the error without one.
    const kolv_core::KeyError no_cause("k", nullptr);
    EXPECT_FALSE(no_cause.cause());
    // error_message yields empty text for a non-exception payload such as an int and for a null
    // pointer.
    EXPECT_EQ(kolv_core::error_message(std::make_exception_ptr(42)), "");
    EXPECT_EQ(kolv_core::error_message(nullptr), "");
}

TEST(Errors, RethrowWithCauseRecordsTheCauseOnlyOnAnErrorWithoutOne) {
    const auto handled = std::make_exception_ptr(std::out_of_range("handled"));
    const auto own = std::make_exception_ptr(std::logic_error("own"));
    // Returns whatever rethrow_with_cause throws, or a null pointer if it returns normally.
    const auto rethrown = [&](const std::exception_ptr& error) {
        try {
            kolv_core::rethrow_with_cause(error, handled);
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    const auto bare = std::make_exception_ptr(kolv_core::RuntimeError("bare", nullptr));
    const auto chained = std::make_exception_ptr(kolv_core::RuntimeError("chained", own));
    const auto other = std::make_exception_ptr(std::runtime_error("other"));
    // The same exception object comes back each time, so the cause checked below is recorded on it
    // in place.
    for (const auto& error : {bare, chained, other}) EXPECT_EQ(rethrown(error), error);
    const auto cause_of = [](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const kolv_core::Error& e) {
            return kolv_core::error_message(e.cause());
        }
    };
    EXPECT_EQ(cause_of(bare), "handled");
    // "chained" keeps its own cause; "other", not a kolv_core Error, is only rethrown.
    EXPECT_EQ(cause_of(chained), "own");
    // An error is never its own cause.
    const auto lone = std::make_exception_ptr(kolv_core::RuntimeError("lone", nullptr));
    try {
        kolv_core::rethrow_with_cause(lone, lone);
    } catch (const kolv_core::Error& e) {
        EXPECT_FALSE(e.cause());
    }
}

TEST(Cancellation, IsToldApartFromFailures) {
    const auto aborted = std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted));
    const auto refused = std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::connection_refused));
    EXPECT_TRUE(kolv_core::is_cancellation(aborted));
    EXPECT_FALSE(kolv_core::is_cancellation(refused));
    // A TimeoutError is a failure, not a cancellation.
    EXPECT_FALSE(kolv_core::is_cancellation(std::make_exception_ptr(kolv_core::TimeoutError("t"))));
    EXPECT_FALSE(kolv_core::is_cancellation(nullptr));
    // Throws only for a cancellation, and the original system_error type comes out.
    EXPECT_THROW(kolv_core::rethrow_if_cancellation(aborted), boost::system::system_error);
    EXPECT_NO_THROW(kolv_core::rethrow_if_cancellation(refused));
}

TEST(Cancellation, ACancelledRunMakesAnyErrorACancellation) {
    using boost::asio::cancellation_type;
    const auto aborted = std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted));
    const auto failed = std::make_exception_ptr(kolv_core::RuntimeError("canceling statement", nullptr));
    // Reports whether the exception leaving rethrow_if_cancellation counts as a cancellation;
    // false when nothing is thrown.
    const auto ends_as_cancellation = [](const std::exception_ptr& error, cancellation_type run_state) {
        try {
            kolv_core::rethrow_if_cancellation(error, run_state);
        } catch (...) {
            return kolv_core::is_cancellation(std::current_exception());
        }
        return false;
    };
    EXPECT_FALSE(ends_as_cancellation(failed, cancellation_type::none));
    // Under a terminal cancellation state even an ordinary RuntimeError leaves as a cancellation.
    EXPECT_TRUE(ends_as_cancellation(failed, cancellation_type::terminal));
    // operation_aborted is a cancellation whatever the run state.
    EXPECT_TRUE(ends_as_cancellation(aborted, cancellation_type::none));
}

TEST(Cancellation, ATimerCancelledByAsioIsACancellation) {
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io, std::chrono::hours(1));
    std::exception_ptr seen;
    boost::asio::co_spawn(
        io,
        [&]() -> kolv_core::Task<void> { co_await timer.async_wait(boost::asio::use_awaitable); },
        [&](std::exception_ptr e) { seen = e; });
    // poll runs the coroutine up to its wait, so cancel hits a pending wait.
    io.poll();
    timer.cancel();
    // run lets the wait complete with the abort and the completion handler store the exception.
    io.run();
    EXPECT_TRUE(kolv_core::is_cancellation(seen));
}

}  // namespace
