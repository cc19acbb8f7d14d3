// Waits for a condition of the test instead of a fixed delay: a loaded machine (sanitizers,
// parallel tests) overtakes any delay, but a condition holds exactly when the code has got there.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kolv_test {

// How long a test waits for what takes a moment on any machine, and how long a step that only a
// cancellation should end waits: far beyond a loaded run, short enough that a fault fails the test
// instead of hanging it.
inline constexpr std::chrono::seconds kPatience{60};

// Checks `ready()` every millisecond until it holds or `patience` has passed; whether it held.
// A cancellation of the caller ends the wait with operation_aborted.
inline boost::asio::awaitable<bool> wait_until(std::function<bool()> ready,
                                               std::chrono::steady_clock::duration patience = kPatience) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

}  // namespace kolv_test
