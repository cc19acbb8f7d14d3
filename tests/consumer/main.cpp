// A vector retrieval through the run entry, as a host writes it against the installed library.
#include <iostream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_datastore/vector_data_store.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_retrieval/retriever/vector_retriever.hpp"

namespace {

// Builds a two-chunk in-memory store and retrieves through the run entry, so the result is the
// plain Value that run returns rather than a chunk list.
kolv_core::Task<kolv_core::Value> retrieve() {
    auto store = std::make_shared<kolv_datastore::vector_data_store::InMemoryVectorDataStore>(
        std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>());
    std::vector<kolv_core::schema::ChunkPtr> chunks{
        kolv_core::schema::make_chunk("tea", "Green tea is steeped at 70 degrees.", std::make_shared<kolv_core::Dict>()),
        kolv_core::schema::make_chunk("cats", "Cats purr when content.", std::make_shared<kolv_core::Dict>())};
    // Awaited so both chunks are in the store before the retriever reads it.
    co_await store->add_chunks(std::move(chunks));
    kolv_retrieval::retriever::vector_retriever::BasicVectorRetriever retriever(store);
    // top_k 1 asks for a single chunk, and main expects it to be the "cats" chunk.
    kolv_core::Dict kwargs{{"query", "Why do cats purr?"}, {"top_k", 1}};
    co_return co_await retriever.run(std::move(kwargs));
}

}  // namespace

int main() {
    boost::asio::io_context io;
    // use_future lets main collect the coroutine's result or exception once the context has run;
    // nothing executes before io.run.
    auto result = boost::asio::co_spawn(io, retrieve(), boost::asio::use_future);
    io.run();
    // get rethrows any error of the retrieval; chunks_from_value turns the run's Value back into
    // chunk pointers.
    const auto chunks = kolv_core::schema::chunks_from_value(result.get());
    // Any other count or chunk ends with exit status 1.
    if (chunks.size() != 1 || chunks.front()->id != "cats") {
        std::cerr << "consumer: unexpected retrieval result\n";
        return 1;
    }
    std::cout << "consumer: retrieved " << chunks.front()->id << "\n";
    return 0;
}
