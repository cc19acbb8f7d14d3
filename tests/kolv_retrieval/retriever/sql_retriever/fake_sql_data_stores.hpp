// SQL data stores scripted per test: the n-th query gets the n-th reply (a table or a failure),
// optionally after a delay on an Asio timer. They record the statements they were given.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/task.hpp"
#include "kolv_datastore/sql_data_store/data_frame.hpp"
#include "kolv_datastore/sql_data_store/sql_data_store.hpp"

namespace kolv_test::sql_retriever {

using kolv_datastore::sql_data_store::DataFrame;
using kolv_datastore::sql_data_store::DataFramePtr;

struct StoreReply {
    DataFramePtr table;
    std::exception_ptr error;
    std::chrono::milliseconds delay{0};
};

// A one-column table holding one row.
inline DataFramePtr table_of(kolv_core::Value value) {
    return std::make_shared<DataFrame>(std::vector<std::string>{"value"},
                                       std::vector<DataFrame::Row>{DataFrame::Row{std::move(value)}});
}

inline StoreReply rows(DataFramePtr table, std::chrono::milliseconds delay = std::chrono::milliseconds{0}) {
    return StoreReply{std::move(table), nullptr, delay};
}

inline StoreReply fails(const std::string& message, std::chrono::milliseconds delay = std::chrono::milliseconds{0}) {
    return StoreReply{nullptr, std::make_exception_ptr(kolv_core::RuntimeError(message, nullptr)), delay};
}

class ScriptedSQLDataStore : public kolv_datastore::sql_data_store::BaseSQLDataStore {
public:
    explicit ScriptedSQLDataStore(std::vector<StoreReply> replies) : replies_(std::move(replies)) {}

    kolv_core::Task<DataFramePtr> query(std::string sql) override {
        const std::size_t index = statements.size();
        statements.push_back(sql);
        if (index >= replies_.size()) throw std::logic_error("unscripted query " + std::to_string(index));
        const StoreReply reply = replies_[index];
        if (reply.delay.count() > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, reply.delay);
            try {
                co_await timer.async_wait(boost::asio::use_awaitable);
            } catch (...) {
                // As a server store may: the cancelled statement reported as an error of its own.
                if (cancellation_as_error) {
                    throw kolv_core::RuntimeError("canceling statement due to user request", nullptr);
                }
                throw;
            }
        }
        if (reply.error) std::rethrow_exception(reply.error);
        co_return reply.table;
    }

    // The statements executed, in order.
    std::vector<std::string> statements;
    // Whether a cancelled wait ends in an error of the store's own instead of the cancellation.
    bool cancellation_as_error = false;

private:
    std::vector<StoreReply> replies_;
};

}  // namespace kolv_test::sql_retriever
