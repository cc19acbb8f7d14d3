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
            throw kolv_core::RuntimeError("outer");
        }
    } catch (const kolv_core::Error& e) {
        EXPECT_STREQ(e.what(), "outer");
        EXPECT_EQ(kolv_core::error_message(e.cause()), "inner");
    }
    const kolv_core::KeyError no_cause("k", nullptr);
    EXPECT_FALSE(no_cause.cause());
    EXPECT_EQ(kolv_core::error_message(std::make_exception_ptr(42)), "");
    EXPECT_EQ(kolv_core::error_message(nullptr), "");
}

TEST(Cancellation, IsToldApartFromFailures) {
    const auto aborted = std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted));
    const auto refused = std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::connection_refused));
    EXPECT_TRUE(kolv_core::is_cancellation(aborted));
    EXPECT_FALSE(kolv_core::is_cancellation(refused));
    EXPECT_FALSE(kolv_core::is_cancellation(std::make_exception_ptr(kolv_core::TimeoutError("t"))));
    EXPECT_FALSE(kolv_core::is_cancellation(nullptr));
    EXPECT_THROW(kolv_core::rethrow_if_cancellation(aborted), boost::system::system_error);
    EXPECT_NO_THROW(kolv_core::rethrow_if_cancellation(refused));
}

TEST(Cancellation, ATimerCancelledByAsioIsACancellation) {
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io, std::chrono::hours(1));
    std::exception_ptr seen;
    boost::asio::co_spawn(
        io,
        [&]() -> kolv_core::Task<void> { co_await timer.async_wait(boost::asio::use_awaitable); },
        [&](std::exception_ptr e) { seen = e; });
    io.poll();
    timer.cancel();
    io.run();
    EXPECT_TRUE(kolv_core::is_cancellation(seen));
}

}  // namespace
