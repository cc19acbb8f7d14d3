// The in-memory property-graph store on a graph of 100,000 nodes and 1,000,000 relations:
// a property-equality MATCH through the index (goal: well under a millisecond), two-hop
// neighbourhoods, and vector top-10 over 100,000 embeddings of 384 dimensions against a plain
// dot-product loop over the same data (goal: within 2x). Counters: figure, limit, ratio =
// figure / limit (at most 1 meets the goal).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kolv_graph/graph_store.hpp"

namespace {

using kolv_graph::graph_store::EntityNode;
using kolv_graph::graph_store::InMemoryPropertyGraphStore;
using kolv_graph::graph_store::Relation;
using Clock = std::chrono::steady_clock;

constexpr std::size_t NODES = 100'000;
constexpr std::size_t RELATIONS_PER_NODE = 10;
constexpr std::size_t DIMENSIONS = 384;
constexpr double MATCH_LIMIT_US = 1000.0;
constexpr double VECTOR_LIMIT_FACTOR = 2.0;

struct Fixture {
    InMemoryPropertyGraphStore store;
    std::vector<std::vector<double>> embeddings;  // the same data the store holds, for the plain loop
    double build_seconds = 0;
};

std::string name_of(std::size_t i) {
    return "node-" + std::to_string(i);
}


kolv_core::Task<void> build(Fixture* fixture) {
    std::mt19937_64 random(7);
    static const char* const labels[] = {"Person", "Company", "Place"};
    std::vector<EntityNode> nodes(NODES);
    fixture->embeddings.reserve(NODES);
    for (std::size_t i = 0; i < NODES; ++i) {
        nodes[i].label = labels[i % 3];
        nodes[i].name = name_of(i);
        nodes[i].properties->set("group", static_cast<std::int64_t>(i % 1000));
        fixture->embeddings.push_back(kolv_bench::random_unit_vector(random, DIMENSIONS));
        nodes[i].embedding = fixture->embeddings.back();
    }
    co_await fixture->store.upsert_nodes(std::move(nodes));
    static const char* const types[] = {"KNOWS", "LIKES", "WORKS_WITH"};
    std::vector<Relation> relations;
    relations.reserve(NODES * RELATIONS_PER_NODE);
    for (std::size_t i = 0; i < NODES; ++i) {
        for (std::size_t k = 0; k < RELATIONS_PER_NODE; ++k) {
            // Distinct targets per node: the strides differ modulo the node count.
            relations.push_back({types[k % 3], name_of(i), name_of((i + 1 + k * 9973) % NODES), nullptr});
        }
    }
    co_await fixture->store.upsert_relations(std::move(relations));
}

Fixture& fixture() {
    static Fixture* const instance = [] {
        auto* f = new Fixture;
        const auto start = Clock::now();
        boost::asio::io_context io;
        boost::asio::co_spawn(io, build(f), boost::asio::detached);
        io.run();
        f->build_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return f;
    }();
    return *instance;
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void report(benchmark::State& state, double figure, double limit, const char* unit) {
    state.counters[std::string("figure_") + unit] = figure;
    state.counters[std::string("limit_") + unit] = limit;
    state.counters["ratio"] = figure / limit;
}

void run(kolv_core::Task<void> task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    io.run();
}

kolv_core::Task<void> property_match(benchmark::State* state, Fixture* f) {
    double total_us = 0;
    std::size_t i = 0;
    for (auto _ : *state) {
        auto params = std::make_shared<kolv_core::Dict>(kolv_core::Dict{{"name", name_of(i++ * 7919 % NODES)}});
        std::string cypher = "MATCH (n:Person {name: $name}) RETURN n.name, n.group";
        const auto start = Clock::now();
        auto rows = co_await f->store.structured_query(std::move(cypher), std::move(params));
        total_us += micros_since(start);
        benchmark::DoNotOptimize(rows);
    }
    report(*state, total_us / static_cast<double>(state->iterations()), MATCH_LIMIT_US, "us");
}

void BM_PropertyEqualityMatch(benchmark::State& state) {
    Fixture& f = fixture();
    state.counters["nodes"] = static_cast<double>(f.store.node_count());
    state.counters["relations"] = static_cast<double>(f.store.relation_count());
    state.counters["build_s"] = f.build_seconds;
    run(property_match(&state, &f));
}
BENCHMARK(BM_PropertyEqualityMatch)->Unit(benchmark::kMicrosecond);

kolv_core::Task<void> two_hop_rel_map(benchmark::State* state, Fixture* f) {
    std::size_t i = 0, triplets = 0;
    for (auto _ : *state) {
        std::vector<std::string> ids{name_of(i++ * 7919 % NODES)};
        auto start = co_await f->store.get(std::move(ids));
        auto rel_map = co_await f->store.get_rel_map(std::move(start), 2, 10'000);
        triplets += rel_map.size();
        benchmark::DoNotOptimize(rel_map);
    }
    state->counters["triplets"] = static_cast<double>(triplets) / static_cast<double>(state->iterations());
}

void BM_TwoHopRelMap(benchmark::State& state) {
    Fixture& f = fixture();
    run(two_hop_rel_map(&state, &f));
}
BENCHMARK(BM_TwoHopRelMap)->Unit(benchmark::kMicrosecond);

kolv_core::Task<void> two_hop_cypher(benchmark::State* state, Fixture* f) {
    std::size_t i = 0, rows = 0;
    for (auto _ : *state) {
        auto params = std::make_shared<kolv_core::Dict>(kolv_core::Dict{{"name", name_of(i++ * 7919 % NODES)}});
        std::string cypher = "MATCH (a {name: $name})-[*1..2]-(b) RETURN DISTINCT b.name AS name ORDER BY name";
        auto result = co_await f->store.structured_query(std::move(cypher), std::move(params));
        rows += result.size();
        benchmark::DoNotOptimize(result);
    }
    state->counters["rows"] = static_cast<double>(rows) / static_cast<double>(state->iterations());
}

void BM_TwoHopCypher(benchmark::State& state) {
    Fixture& f = fixture();
    run(two_hop_cypher(&state, &f));
}
BENCHMARK(BM_TwoHopCypher)->Unit(benchmark::kMicrosecond);

kolv_core::Task<void> vector_top10(benchmark::State* state, Fixture* f) {
    std::mt19937_64 random(11);
    double store_us = 0, loop_us = 0;
    for (auto _ : *state) {
        std::vector<double> query = kolv_bench::random_unit_vector(random, DIMENSIONS);
        auto start = Clock::now();
        std::vector<double> query_copy = query;
        auto best = co_await f->store.vector_query(std::move(query_copy), 10);
        store_us += micros_since(start);
        start = Clock::now();
        auto plain = kolv_bench::dot_loop_top10(f->embeddings, query);
        loop_us += micros_since(start);
        if (best.front().node.name != name_of(plain.front().second)) state->SkipWithError("different nearest node");
        benchmark::DoNotOptimize(best);
        benchmark::DoNotOptimize(plain);
    }
    const double n = static_cast<double>(state->iterations());
    state->counters["dot_loop_us"] = loop_us / n;
    report(*state, store_us / n, VECTOR_LIMIT_FACTOR * loop_us / n, "us");
}

void BM_VectorTop10VersusDotLoop(benchmark::State& state) {
    Fixture& f = fixture();
    run(vector_top10(&state, &f));
}
BENCHMARK(BM_VectorTop10VersusDotLoop)->Unit(benchmark::kMillisecond);

}  // namespace
