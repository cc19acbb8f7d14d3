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

#include "support/wait_until.hpp"

namespace kolv_test {

// Emits a terminal cancellation on `signal` as soon as `ready()` holds, checking every millisecond.
// Gives up waiting after `patience` and emits anyway, so a run that never gets there fails its
// test instead of hanging it.
inline void cancel_when(boost::asio::io_context& io, boost::asio::cancellation_signal& signal,
                        std::function<bool()> ready, std::chrono::seconds patience = kPatience) {
    boost::asio::co_spawn(
        io,
        [&signal, ready = std::move(ready), patience]() -> boost::asio::awaitable<void> {
            co_await wait_until(ready, patience);
            signal.emit(boost::asio::cancellation_type::terminal);
        },
        boost::asio::detached);
}

}  // namespace kolv_test
