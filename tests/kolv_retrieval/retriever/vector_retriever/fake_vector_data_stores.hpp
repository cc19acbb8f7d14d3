// Scripted vector data stores for the vector retriever tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_datastore/vector_data_store/vector_data_store.hpp"

namespace kolv_test {

using Chunks = std::vector<kolv_core::schema::ChunkPtr>;

struct VectorQueryCall {
    std::string query;
    std::int64_t top_k;
    kolv_core::DictPtr retrieval_params;
    std::size_t params_size_on_entry;
};

// Answers at once with its scripted chunks and records each call. With `mutate_params` it also
// writes an entry into the parameter map it is given, as a careless store might.
class RecordingVectorDataStore : public kolv_datastore::vector_data_store::BaseVectorDataStore {
public:
    explicit RecordingVectorDataStore(Chunks answer = {}, bool mutate_params = false)
        : answer_(std::move(answer)), mutate_params_(mutate_params) {}

    kolv_core::Task<Chunks> query(std::string query, std::int64_t top_k, kolv_core::DictPtr retrieval_params) override {
        const std::size_t size = retrieval_params ? retrieval_params->size() : 0;
        calls.push_back({query, top_k, retrieval_params, size});
        if (mutate_params_ && retrieval_params) retrieval_params->set("added_by_store", true);
        Chunks result = answer_;
        last_answer_data = result.data();
        co_return result;
    }

    std::vector<VectorQueryCall> calls;
    // Buffer of the last list handed out, to tell whether callers pass that very list on.
    const kolv_core::schema::ChunkPtr* last_answer_data = nullptr;

private:
    Chunks answer_;
    bool mutate_params_;
};

// Answers only after `delay`, sleeping on an Asio timer; records whether it saw a cancellation and
// whether its query has ended.
// With `mask_cancellation` it reports a cancellation as an error of its own.
class SlowVectorDataStore : public kolv_datastore::vector_data_store::BaseVectorDataStore {
public:
    explicit SlowVectorDataStore(std::chrono::steady_clock::duration delay, bool mask_cancellation = false)
        : delay_(delay), mask_cancellation_(mask_cancellation) {}

    kolv_core::Task<Chunks> query(std::string, std::int64_t, kolv_core::DictPtr) override {
        started = true;
        // Set when the query's frame unwinds, however it ends.
        struct EndMark {
            bool& ended;
            ~EndMark() { ended = true; }
        } end_mark{ended};
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
        try {
            co_await timer.async_wait(boost::asio::use_awaitable);
        } catch (...) {
            saw_cancellation = kolv_core::is_cancellation(std::current_exception());
            if (saw_cancellation && mask_cancellation_) throw std::runtime_error("interrupted");
            throw;
        }
        answered = true;
        co_return Chunks{};
    }

    bool started = false;
    bool saw_cancellation = false;
    bool answered = false;
    bool ended = false;

private:
    std::chrono::steady_clock::duration delay_;
    bool mask_cancellation_;
};

// Raises the given error on every query.
class FailingVectorDataStore : public kolv_datastore::vector_data_store::BaseVectorDataStore {
public:
    explicit FailingVectorDataStore(std::exception_ptr error) : error_(std::move(error)) {}

    kolv_core::Task<Chunks> query(std::string, std::int64_t, kolv_core::DictPtr) override {
        ++calls;
        std::rethrow_exception(error_);
        co_return Chunks{};
    }

    int calls = 0;

private:
    std::exception_ptr error_;
};

}  // namespace kolv_test
