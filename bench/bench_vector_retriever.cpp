// Overhead of a vector retrieval run through the framework entry, over a store that answers at
// once: without a time limit, and with one (the retrieval step then runs as a task of its own
// raced against a timer).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kolv_retrieval/retriever/vector_retriever.hpp"

namespace {

using kolv_core::schema::ChunkPtr;

class InstantVectorDataStore : public kolv_datastore::vector_data_store::BaseVectorDataStore {
public:
    explicit InstantVectorDataStore(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            chunks_.push_back(kolv_core::schema::make_chunk("id-" + std::to_string(i), "content"));
        }
    }
    kolv_core::Task<std::vector<ChunkPtr>> query(std::string, std::int64_t, kolv_core::DictPtr) override {
        co_return chunks_;
    }

private:
    std::vector<ChunkPtr> chunks_;
};

using kolv_retrieval::retriever::vector_retriever::BasicVectorRetriever;

// Coroutine parameters are taken by value; both objects outlive the io_context's run.
kolv_core::Task<void> run_all(benchmark::State* state, BasicVectorRetriever* retriever, kolv_core::Dict kwargs) {
    for (auto _ : *state) {
        kolv_core::Value output = co_await retriever->run(kwargs);
        benchmark::DoNotOptimize(output);
    }
}

void BM_VectorRetrieverRun(benchmark::State& state) {
    const bool with_limit = state.range(0) != 0;
    BasicVectorRetriever retriever(std::make_shared<InstantVectorDataStore>(static_cast<std::size_t>(state.range(1))));
    kolv_core::Dict kwargs{{"query", "what is retrieval?"}, {"top_k", 10}};
    if (with_limit) kwargs.set("timeout", 30.0);
    state.SetLabel(with_limit ? "time limit" : "no limit");

    boost::asio::io_context io;
    boost::asio::co_spawn(io, run_all(&state, &retriever, std::move(kwargs)), boost::asio::detached);
    io.run();
}
BENCHMARK(BM_VectorRetrieverRun)->ArgsProduct({{0, 1}, {0, 10}})->ArgNames({"limit", "chunks"});

}  // namespace
