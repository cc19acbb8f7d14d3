// Cancels a spawned run once the code under test has reached a given point. A timer set to a fixed
// delay races that code on a loaded machine (sanitizers, parallel tests); polling a condition does not.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kolv_test {

// Emits a terminal cancellation on `signal` as soon as `ready()` holds, checking every millisecond.
// Gives up waiting after `patience` and emits anyway, so a run that never gets there fails its
// test instead of hanging it.
inline void cancel_when(boost::asio::io_context& io, boost::asio::cancellation_signal& signal,
                        std::function<bool()> ready, std::chrono::seconds patience = std::chrono::seconds(60)) {
    boost::asio::co_spawn(
        io,
        [&signal, ready = std::move(ready), patience]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            const auto deadline = std::chrono::steady_clock::now() + patience;
            while (!ready() && std::chrono::steady_clock::now() < deadline) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            signal.emit(boost::asio::cancellation_type::terminal);
        },
        boost::asio::detached);
}

}  // namespace kolv_test
