// Runs a coroutine to its end on a test's io_context and hands back its result (or rethrows).
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kolv_core/task.hpp"

namespace kolv_test {

template <class T>
T run_task(boost::asio::io_context& io, kolv_core::Task<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

template <class T>
T run_task(kolv_core::Task<T> task) {
    boost::asio::io_context io;
    return run_task(io, std::move(task));
}

}  // namespace kolv_test
