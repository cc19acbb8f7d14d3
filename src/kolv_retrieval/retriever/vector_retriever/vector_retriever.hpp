// BaseVectorRetriever: what every vector retriever shares. The run hook's input checks, `retrieve`
// with its optional time limit (a failed or timed-out retrieval is logged and answered with an
// empty list), and the finish event text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/schema/component.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_retrieval/constants.hpp"

namespace kolv_retrieval::retriever::vector_retriever {

class BaseVectorRetriever : public kolv_core::schema::Component {
public:
    // Keeps `data_store` as given, unchecked: one vector data store, or a list of them for a
    // retriever that reads several. The store is the caller's and is never closed.
    explicit BaseVectorRetriever(kolv_core::Value data_store);

    const kolv_core::Value& data_store() const noexcept { return data_store_; }

    // Checks `query`, `top_k`, `retrieval_params` and `timeout` of the keyword input map (an
    // InvalidArgumentError for the first bad one) and returns the list of chunks of `retrieve`.
    kolv_core::Task<kolv_core::Value> _run(kolv_core::Dict kwargs) override;

    // The chunks for `query`; with a `timeout` (seconds) the retrieval step runs as a task of its
    // own, cancelled when the limit passes. Never raises for a failed or timed-out retrieval: it
    // logs the fault and returns an empty list. A cancellation of the caller passes unlogged.
    kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> retrieve(
        std::string query, std::int64_t top_k = DEFAULT_TOP_K, kolv_core::DictPtr retrieval_params = nullptr,
        kolv_core::Value event_emitter = {}, std::optional<double> timeout = std::nullopt) const;

    // The retrieval step every concrete retriever provides. The base's body raises
    // NotImplementedError.
    virtual kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> _retrieve(
        std::string query, std::int64_t top_k = DEFAULT_TOP_K, kolv_core::DictPtr retrieval_params = nullptr,
        kolv_core::Value event_emitter = {}) const = 0;

    // "[Finished '<class>'] Successfully retrieved <n> chunks." and the message of each chunk.
    std::string _format_output_event(const kolv_core::Value& output) const override;

protected:
    // The logger named after the most-derived class; made at first use, since a constructor
    // cannot see the class it builds.
    spdlog::logger& _logger() const;

private:
    kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> retrieve_within(
        std::string query, std::int64_t top_k, kolv_core::DictPtr retrieval_params, kolv_core::Value event_emitter,
        double timeout) const;
    void log_failure(const std::exception_ptr& error, std::optional<double> timeout) const;

    kolv_core::Value data_store_;
    mutable std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace kolv_retrieval::retriever::vector_retriever
