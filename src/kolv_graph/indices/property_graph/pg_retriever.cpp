/*
 * Runs each sub-retriever as its own coroutine on the caller's executor and waits for all of them
 * with an asio parallel group. It then either rethrows one error or merges the node lists.
 * run_sub_retriever keeps its sub-retriever alive, rethrow_first_error chooses which error wins,
 * and merge drops repeated ids across the lists in order.
 */
#include "kolv_graph/indices/property_graph/pg_retriever.hpp"

#include <exception>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_graph/indices/kwargs.hpp"

namespace kolv_graph::indices::property_graph {

namespace {

namespace asio = boost::asio;

// Holds the sub-retriever for as long as its retrieval runs.
kolv_core::Task<Nodes> run_sub_retriever(std::shared_ptr<BasePGRetriever> sub_retriever, std::string query) {
    // Taking the shared_ptr by value keeps the sub-retriever alive across every suspension, even
    // if its PGRetriever is destroyed meanwhile.
    co_return co_await sub_retriever->aretrieve(std::move(query));
}

// A cancellation wins over failures, so the caller's cancellation is never reported as one.
void rethrow_first_error(const std::vector<std::exception_ptr>& errors) {
    // The first pass rethrows only cancellations, so a cancellation anywhere outranks an earlier
    // ordinary failure.
    for (const auto& error : errors) kolv_core::rethrow_if_cancellation(error);
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

Nodes merge(std::vector<Nodes> found) {
    Nodes merged;
    std::unordered_set<std::string> seen;
    for (auto& nodes : found) {
        for (auto& node : nodes) {
            // The first item with an id wins and later ones are dropped: lists [a, b] and [b, c]
            // give [a, b, c].
            if (seen.insert(node.id_()).second) merged.push_back(std::move(node));
        }
    }
    return merged;
}

}  // namespace

PGRetriever::PGRetriever(SubRetrievers sub_retrievers, kolv_core::Dict kwargs)
    : sub_retrievers_(std::move(sub_retrievers)) {
    // An empty known list makes every entry of kwargs unexpected.
    check_known_names("PGRetriever", kwargs, {});
    for (const auto& sub_retriever : sub_retrievers_) {
        if (!sub_retriever) throw kolv_core::InvalidArgumentError("PGRetriever got a null sub-retriever.", nullptr);
    }
}

kolv_core::Task<Nodes> PGRetriever::aretrieve(std::string query, kolv_core::Dict kwargs) {
    check_known_names("aretrieve", kwargs, {});
    const auto executor = co_await asio::this_coro::executor;
    using Operation = decltype(asio::co_spawn(executor, run_sub_retriever(nullptr, std::string()), asio::deferred));
    std::vector<Operation> operations;
    operations.reserve(sub_retrievers_.size());
    for (const auto& sub_retriever : sub_retrievers_) {
        // Each operation gets its own copy, because the operations run concurrently and query is
        // still read on later iterations.
        std::string own_query = query;
        operations.push_back(asio::co_spawn(executor, run_sub_retriever(sub_retriever, std::move(own_query)),
                                            asio::deferred));
    }
    // With no sub-retrievers, returns empty before any parallel group is built.
    if (operations.empty()) co_return Nodes{};
    // wait_for_all lets every operation finish. order holds completion order, while errors and
    // found are indexed by sub-retriever, so merging found keeps sub-retriever order.
    auto [order, errors, found] = co_await asio::experimental::make_parallel_group(std::move(operations))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    rethrow_first_error(errors);
    co_return merge(std::move(found));
}

}  // namespace kolv_graph::indices::property_graph
