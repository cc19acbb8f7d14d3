// The graph retriever's vector context on 100,000 nodes with embeddings of 384 dimensions: top-10
// nearest nodes and their neighbourhood, through the graph store's own vector query and through a
// SimpleVectorStore, each against a plain dot-product loop over the same data (goal: within 2x),
// and a whole LlamaIndexGraphRAGRetriever retrieval on top (whose vector context takes the default
// four nearest nodes). Counters: figure, limit, ratio = figure / limit (at most 1 meets the goal).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kolv_datastore/graph_data_store.hpp"
#include "kolv_graph/indices/property_graph.hpp"
#include "kolv_graph/vector_stores/simple_vector_store.hpp"
#include "kolv_retrieval/retriever/graph_retriever.hpp"

namespace {

namespace graph = kolv_graph::graph_store;
namespace pg = kolv_graph::indices::property_graph;
using Clock = std::chrono::steady_clock;

// One hundred thousand nodes with three outgoing KNOWS relations each, so the store holds 300,000
// relations.
constexpr std::size_t NODES = 100'000;
constexpr std::size_t RELATIONS_PER_NODE = 3;
constexpr std::size_t DIMENSIONS = 384;
// The loop's time is doubled to give the limit: a retrieval of 3 ms against a 2 ms loop gives a
// limit of 4 ms and a ratio of 0.75.
constexpr double LIMIT_FACTOR = 2.0;

// Embeds every text as the vector set last, so each iteration asks for a query of its own.
class FixedEmbeddingModel : public kolv_graph::embeddings::EmbeddingModel {
public:
    // The text argument is ignored, so the retriever searches with exactly the vector the plain
    // loop is given.
    kolv_core::Task<graph::Embedding> embed(std::string) override { co_return next; }
    graph::Embedding next;
};

// One graph store and one SimpleVectorStore hold the same embeddings under the same node names,
// and `embeddings` keeps them as a plain list for the dot loop; index i of that list belongs to
// node name_of(i).
struct Fixture {
    std::shared_ptr<kolv_datastore::graph_data_store::LlamaIndexGraphRAGDataStore> store =
        std::make_shared<kolv_datastore::graph_data_store::LlamaIndexGraphRAGDataStore>();
    std::shared_ptr<kolv_graph::vector_stores::SimpleVectorStore> vectors =
        std::make_shared<kolv_graph::vector_stores::SimpleVectorStore>();
    std::shared_ptr<FixedEmbeddingModel> model = std::make_shared<FixedEmbeddingModel>();
    std::vector<graph::Embedding> embeddings;
};

std::string name_of(std::size_t i) { return "node-" + std::to_string(i); }


// The fixed seed gives every run the same graph. Node i links to (i + 1 + k * 9973) % NODES for k
// = 0, 1, 2; node 0, for example, links to nodes 1, 9974 and 19947.
kolv_core::Task<void> build(Fixture* f) {
    std::mt19937_64 random(7);
    std::vector<graph::EntityNode> nodes(NODES);
    f->embeddings.reserve(NODES);
    for (std::size_t i = 0; i < NODES; ++i) {
        nodes[i].name = name_of(i);
        f->embeddings.push_back(kolv_bench::random_unit_vector(random, DIMENSIONS));
        nodes[i].embedding = f->embeddings.back();
        // The vector store's add takes the embedding moved in, so a copy goes there and
        // embeddings.back() stays intact for the dot loop.
        graph::Embedding copy = f->embeddings.back();
        co_await f->vectors->add(name_of(i), std::move(copy));
    }
    co_await f->store->upsert_nodes(std::move(nodes));
    std::vector<graph::Relation> relations;
    relations.reserve(NODES * RELATIONS_PER_NODE);
    for (std::size_t i = 0; i < NODES; ++i) {
        for (std::size_t k = 0; k < RELATIONS_PER_NODE; ++k) {
            relations.push_back({"KNOWS", name_of(i), name_of((i + 1 + k * 9973) % NODES), nullptr});
        }
    }
    co_await f->store->upsert_relations(std::move(relations));
}

// Each call gets its own io_context and returns once it has no work left, so a benchmark can drive
// a Task to its end synchronously.
void run(kolv_core::Task<void> task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    io.run();
}

// Built once, by whichever benchmark asks first, and shared by all three; the object is never
// deleted, so it lives until the process exits. The build runs before any state loop starts, so it
// falls outside the timed iterations.
Fixture& fixture() {
    static Fixture* const instance = [] {
        auto* f = new Fixture;
        run(build(f));
        return f;
    }();
    return *instance;
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Times `retrieve` (one vector-context retrieval) and the plain loop on the same queries.
template <class Retrieve>
kolv_core::Task<void> against_loop(benchmark::State* state, Fixture* f, Retrieve retrieve) {
    // The same seed in every benchmark gives all three the same sequence of queries.
    std::mt19937_64 random(11);
    double figure_us = 0, loop_us = 0, items = 0;
    for (auto _ : *state) {
        // The query is set before the clock starts, so drawing the vector is not timed.
        f->model->next = kolv_bench::random_unit_vector(random, DIMENSIONS);
        auto start = Clock::now();
        const std::size_t found = co_await retrieve();
        figure_us += micros_since(start);
        start = Clock::now();
        // `best` only feeds DoNotOptimize, which keeps the loop from being optimised away.
        const std::size_t best = kolv_bench::dot_loop_top10(f->embeddings, f->model->next).front().second;
        loop_us += micros_since(start);
        items += static_cast<double>(found);
        benchmark::DoNotOptimize(best);
    }
    // The benchmark's own reported time covers both the retrieval and the loop; these counters
    // separate them as per-iteration averages.
    const double n = static_cast<double>(state->iterations());
    state->counters["figure_us"] = figure_us / n;
    state->counters["limit_us"] = LIMIT_FACTOR * loop_us / n;
    state->counters["ratio"] = figure_us / (LIMIT_FACTOR * loop_us);
    state->counters["items"] = items / n;
}

void BM_VectorContextTop10(benchmark::State& state) {
    Fixture& f = fixture();
    const auto retriever =
        std::make_shared<pg::VectorContextRetriever>(f.store, nullptr, f.model, kolv_core::Dict{{"similarity_top_k", 10}});
    // The retriever is given no vector store, so its vector context comes from the graph store's
    // own query.
    run(against_loop(&state, &f, [retriever]() -> kolv_core::Task<std::size_t> {
        co_return (co_await retriever->aretrieve("q")).size();
    }));
}
BENCHMARK(BM_VectorContextTop10)->Unit(benchmark::kMillisecond);

void BM_VectorContextTop10SimpleVectorStore(benchmark::State& state) {
    Fixture& f = fixture();
    const auto retriever = std::make_shared<pg::VectorContextRetriever>(f.store, f.vectors, f.model,
                                                                        kolv_core::Dict{{"similarity_top_k", 10}});
    run(against_loop(&state, &f, [retriever]() -> kolv_core::Task<std::size_t> {
        co_return (co_await retriever->aretrieve("q")).size();
    }));
}
BENCHMARK(BM_VectorContextTop10SimpleVectorStore)->Unit(benchmark::kMillisecond);

void BM_GraphRetrieverRetrieve(benchmark::State& state) {
    Fixture& f = fixture();
    // The result's len() is counted as the items this whole retrieval returns.
    const auto retriever = std::make_shared<kolv_retrieval::retriever::graph_retriever::LlamaIndexGraphRAGRetriever>(
        f.store, nullptr, nullptr, f.model);
    run(against_loop(&state, &f, [retriever]() -> kolv_core::Task<std::size_t> {
        co_return (co_await retriever->retrieve("q")).len();
    }));
}
BENCHMARK(BM_GraphRetrieverRetrieve)->Unit(benchmark::kMillisecond);

}  // namespace
