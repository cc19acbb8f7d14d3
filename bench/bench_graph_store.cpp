// The in-memory property-graph store on a graph of 100,000 nodes and 1,000,000 relations:
// a property-equality MATCH through the index (goal: well under a millisecond), two-hop
// neighbourhoods, and vector top-10 over 100,000 embeddings of 384 dimensions against a plain
// dot-product loop over the same data (goal: within 2x); and one-line queries whose work or rows
// would run away on a small graph, until they stop at the default limits (goal: within a second).
// Counters: figure, limit, ratio = figure / limit (at most 1 meets the goal).
// Last, shapes whose work once grew with the query text, its values or its rows unseen by the
// budget, each run once with the default limits: its time, the steps, work and bytes it charged,
// and its time per unit against that of plain matching (goal: within a small constant).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_graph/cypher/budget.hpp"
#include "kolv_graph/cypher/executor.hpp"
#include "kolv_graph/cypher/parser.hpp"
#include "kolv_graph/graph_store.hpp"

namespace {

using kolv_graph::graph_store::EntityNode;
using kolv_graph::graph_store::InMemoryPropertyGraphStore;
using kolv_graph::graph_store::Relation;
using Clock = std::chrono::steady_clock;

// Ten relations per node give 1,000,000 relations in all.
constexpr std::size_t NODES = 100'000;
constexpr std::size_t RELATIONS_PER_NODE = 10;
constexpr std::size_t DIMENSIONS = 384;
// A fixed limit of one millisecond for the property match, not one derived from a comparison.
constexpr double MATCH_LIMIT_US = 1000.0;
constexpr double VECTOR_LIMIT_FACTOR = 2.0;

// build_seconds is filled in by fixture() and reported only by BM_PropertyEqualityMatch.
struct Fixture {
    InMemoryPropertyGraphStore store;
    std::vector<std::vector<double>> embeddings;  // the same data the store holds, for the plain loop
    double build_seconds = 0;
};

std::string name_of(std::size_t i) {
    return "node-" + std::to_string(i);
}


// Labels cycle Person, Company, Place, so only indices divisible by 3 are Person (33,334 nodes),
// and group = i % 1000 puts 100 nodes in each group.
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
        // For node 0 the targets run 1, 9974, 19947, and so on up to 89758 for k = 9; types cycle
        // by k % 3.
        for (std::size_t k = 0; k < RELATIONS_PER_NODE; ++k) {
            // Distinct targets per node: the strides differ modulo the node count.
            relations.push_back({types[k % 3], name_of(i), name_of((i + 1 + k * 9973) % NODES), nullptr});
        }
    }
    co_await fixture->store.upsert_relations(std::move(relations));
}

// build_seconds is wall-clock time for the whole build, nodes and relations together.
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

// The counter names take the unit as a suffix; for example, 250 us against a limit of 1,000 us
// gives figure_us 250, limit_us 1000 and ratio 0.25.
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

// Names step by 7919, which shares no factor with 100,000, so the first 100,000 iterations ask for
// distinct nodes: node-0, node-7919, node-15838. Only indices divisible by 3 carry Person, so a
// name such as node-7919 (7919 % 3 == 2) finds no row.
kolv_core::Task<void> property_match(benchmark::State* state, Fixture* f) {
    double total_us = 0;
    std::size_t i = 0;
    for (auto _ : *state) {
        auto params = std::make_shared<kolv_core::Dict>(kolv_core::Dict{{"name", name_of(i++ * 7919 % NODES)}});
        std::string cypher = "MATCH (n:Person {name: $name}) RETURN n.name, n.group";
        // The clock starts after the parameters and the text are built, so only the query itself
        // is timed.
        const auto start = Clock::now();
        auto rows = co_await f->store.structured_query(std::move(cypher), std::move(params));
        total_us += micros_since(start);
        benchmark::DoNotOptimize(rows);
    }
    report(*state, total_us / static_cast<double>(state->iterations()), MATCH_LIMIT_US, "us");
}

void BM_PropertyEqualityMatch(benchmark::State& state) {
    Fixture& f = fixture();
    // These counters confirm the size of the graph and the one-off cost of building it.
    state.counters["nodes"] = static_cast<double>(f.store.node_count());
    state.counters["relations"] = static_cast<double>(f.store.relation_count());
    state.counters["build_s"] = f.build_seconds;
    run(property_match(&state, &f));
}
BENCHMARK(BM_PropertyEqualityMatch)->Unit(benchmark::kMicrosecond);

// The start nodes follow the same i * 7919 sequence as the Cypher two-hop benchmark, so the two
// walk the same neighbourhoods; `triplets` is averaged per iteration.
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

// `[*1..2]` has no direction, so both incoming and outgoing relations are followed up to two hops.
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
        // vector_query consumes its argument, and `query` is still needed by the plain loop, so
        // the copy is made inside the timed span and counts towards the store's figure.
        std::vector<double> query_copy = query;
        auto best = co_await f->store.vector_query(std::move(query_copy), 10);
        store_us += micros_since(start);
        start = Clock::now();
        auto plain = kolv_bench::dot_loop_top10(f->embeddings, query);
        loop_us += micros_since(start);
        // The two must agree on the nearest node; otherwise the benchmark is marked as failed
        // rather than reporting a time for a different answer.
        if (best.front().node.name != name_of(plain.front().second)) state->SkipWithError("different nearest node");
        benchmark::DoNotOptimize(best);
        benchmark::DoNotOptimize(plain);
    }
    const double n = static_cast<double>(state->iterations());
    // dot_loop_us is the loop's own average; the limit passed to report is twice that.
    state->counters["dot_loop_us"] = loop_us / n;
    report(*state, store_us / n, VECTOR_LIMIT_FACTOR * loop_us / n, "us");
}

void BM_VectorTop10VersusDotLoop(benchmark::State& state) {
    Fixture& f = fixture();
    run(vector_top10(&state, &f));
}
BENCHMARK(BM_VectorTop10VersusDotLoop)->Unit(benchmark::kMillisecond);

// Runaway queries over cross products of a small graph: the time until the query's answer or
// its error.
constexpr double RUNAWAY_LIMIT_MS = 1000.0;

// Nodes carry no label and no relations, only k = i, so every MATCH (a), (b) is a plain cross
// product.
std::unique_ptr<InMemoryPropertyGraphStore> small_store(std::size_t nodes) {
    auto store = std::make_unique<InMemoryPropertyGraphStore>();
    std::vector<EntityNode> records(nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
        records[i].name = name_of(i);
        records[i].properties->set("k", static_cast<std::int64_t>(i));
    }
    run([](InMemoryPropertyGraphStore* s, std::vector<EntityNode> r) -> kolv_core::Task<void> {
        co_await s->upsert_nodes(std::move(r));
    }(store.get(), std::move(records)));
    return store;
}

// For example, integer_list(3) is "[0, 1, 2]". A count of 0 still yields "[0]".
std::string integer_list(std::size_t count) {
    std::string out = "[0";
    for (std::size_t i = 1; i < count; ++i) out += ", " + std::to_string(i);
    return out + "]";
}

// A RuntimeError counts as stopped, and its time counts the same as an answer's; any other
// exception leaves the task. The text is copied each iteration because structured_query consumes
// it.
kolv_core::Task<void> runaway(benchmark::State* state, InMemoryPropertyGraphStore* store, std::string cypher) {
    double total_ms = 0;
    std::size_t stopped = 0;
    for (auto _ : *state) {
        std::string text = cypher;
        const auto start = Clock::now();
        try {
            auto rows = co_await store->structured_query(std::move(text));
            benchmark::DoNotOptimize(rows);
        } catch (const kolv_core::RuntimeError&) {
            ++stopped;
        }
        total_ms += micros_since(start) / 1000.0;
    }
    state->counters["stopped"] = static_cast<double>(stopped) / static_cast<double>(state->iterations());
    report(*state, total_ms / static_cast<double>(state->iterations()), RUNAWAY_LIMIT_MS, "ms");
}

// 0: a.k IN a list of 3,000 integers on 1,000 nodes; 1 and 2: a list of 1,000 or 10,000 items in
// each row of 300 x 300 sorted rows.
void BM_RunawayQueryStops(benchmark::State& state) {
    // Case 0 pairs 1,000 × 1,000 nodes, testing each of 1,000,000 rows against 3,000 items; cases
    // 1 and 2 build 90,000 rows carrying 90 million or 900 million list items before sorting.
    const auto which = state.range(0);
    const auto store = small_store(which == 0 ? 1'000 : 300);
    const std::string cypher =
        which == 0 ? "MATCH (a), (b) WHERE a.k IN " + integer_list(3'000) + " RETURN count(*)"
                   : "MATCH (a), (b) RETURN " + integer_list(which == 1 ? 1'000 : 10'000) + " AS x ORDER BY a.name";
    run(runaway(&state, store.get(), cypher));
}
// Three iterations each, since each run may last up to the one-second goal.
BENCHMARK(BM_RunawayQueryStops)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

// The graphs of the budget shapes: `nodes` nodes labelled Person or Company in turn, each with
// an integer `k` (2^62 + i where the keys collide as doubles), and optionally ten KNOWS relations,
// 60 properties or a 100 KB text property.
enum class Extra { None, Relations, WideMap, BigText, CollidingKeys };

// Labels alternate Person and Company by parity. With CollidingKeys, doubles near 2^62 are 1,024
// apart, so 2^62 + i rounds to the same double for every i below 512, which covers all 300 nodes.
// BigText appends the name so that no two texts are equal. Relations link node i to nodes i+1 to
// i+10, wrapping around: with 100 nodes, node 99 links to nodes 0 to 9.
std::unique_ptr<InMemoryPropertyGraphStore> budget_store(std::size_t nodes, Extra extra) {
    auto store = std::make_unique<InMemoryPropertyGraphStore>();
    std::vector<EntityNode> records(nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
        records[i].label = i % 2 == 0 ? "Person" : "Company";
        records[i].name = name_of(i);
        const auto k = static_cast<std::int64_t>(i);
        records[i].properties->set("k", extra == Extra::CollidingKeys ? (std::int64_t{1} << 62) + k : k);
        if (extra == Extra::WideMap) {
            for (std::int64_t p = 0; p < 60; ++p) records[i].properties->set("p" + std::to_string(p), k * 100 + p);
        }
        if (extra == Extra::BigText) records[i].properties->set("text", std::string(100'000, 't') + name_of(i));
    }
    std::vector<Relation> relations;
    for (std::size_t i = 0; extra == Extra::Relations && i < nodes; ++i) {
        for (std::size_t r = 1; r <= 10; ++r) {
            relations.push_back({"KNOWS", name_of(i), name_of((i + r) % nodes), nullptr});
        }
    }
    run([](InMemoryPropertyGraphStore* s, std::vector<EntityNode> n, std::vector<Relation> r) -> kolv_core::Task<void> {
        co_await s->upsert_nodes(std::move(n));
        co_await s->upsert_relations(std::move(r));
    }(store.get(), std::move(records), std::move(relations)));
    return store;
}

// For example, repeated("x", 3, ", ") is "x, x, x"; a count of 0 gives an empty string.
std::string repeated(const std::string& item, std::size_t count, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : separator) + item;
    return out;
}

// [[1, 1, ...]]: one list of `count` ones, nested in another.
std::string nested_ones(std::size_t count) {
    return "[[" + repeated("1", count, ",") + "]]";
}

// For example, numbered("c", 3) is "c0, c1, c2"; the number makes each alias distinct, as in
// "count(*) AS c0, count(*) AS c1".
std::string numbered(const std::string& item, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : ", ") + item + std::to_string(i);
    return out;
}

// nodes sets the cross product's size: 214 nodes over three patterns give 9,800,344 rows, 12 over
// four give 20,736, and 30 over three give 27,000. When big_parameter is 0, no $big is passed.
struct BudgetShape {
    const char* name;
    std::size_t nodes;
    Extra extra;
    std::function<std::string()> cypher;
    std::size_t big_parameter = 0;  // items of $big
};

// The order matters: the benchmark argument indexes this list, and the reference uses the first
// entry, so plain_matching must stay first.
const std::vector<BudgetShape>& budget_shapes() {
    static const std::vector<BudgetShape> shapes{
        {"plain_matching", 214, Extra::None, [] { return "MATCH (a),(b),(c) RETURN count(*) AS n"; }},
        {"nested_group_key", 12, Extra::None,
         [] { return "MATCH (a),(b),(c),(d) RETURN " + nested_ones(30'000) + " AS x, count(*) AS c"; }},
        {"count_distinct_nested", 30, Extra::None,
         [] { return "MATCH (a),(b),(c) RETURN count(DISTINCT " + nested_ones(30'000) + ") AS n"; }},
        {"chained_equal_nested", 30, Extra::None,
         [] {
             // The chained comparison compares a.zz, a.zz again and two 15,000-item nested lists
             // in each of 27,000 rows.
             return "MATCH (a),(b),(c) WHERE a.zz = a.zz = " + nested_ones(15'000) + " = " + nested_ones(15'000) +
                    " RETURN count(*) AS n";
         }},
        {"in_nested", 30, Extra::None,
         [] {
             return "MATCH (a),(b),(c) WHERE " + nested_ones(15'000) + " IN [a.zz, " + nested_ones(15'000) +
                    "] RETURN count(*) AS n";
         }},
        {"count_distinct_parameter", 30, Extra::None,
         [] { return "MATCH (a),(b),(c) RETURN count(DISTINCT $big) AS n"; }, 5'000'000},
        {"many_counts", 214, Extra::None,
         [] { return "MATCH (a),(b),(c) RETURN " + numbered("count(*) AS c", 3'300); }},
        {"many_sort_keys", 12, Extra::None,
         [] { return "MATCH (a),(b),(c),(d) RETURN a.k AS x ORDER BY " + repeated("x", 21'000, ", "); }},
        {"repeated_labels", 100, Extra::None,
         [] { return "MATCH (a),(b),(c) MATCH (a" + repeated(":Person", 9'000, "") + ") RETURN count(*) AS n"; }},
        {"repeated_relation_types", 100, Extra::Relations,
         [] { return "MATCH (a)-[:" + repeated("Y", 20'000, "|") + "|KNOWS*1..5]-(b) RETURN count(*) AS n"; }},
        {"bound_anchors", 30, Extra::None,
         [] { return "MATCH (a),(b),(c) MATCH " + repeated("(a)", 16'000, ",") + " RETURN count(*) AS n"; }},
        {"repeated_variable", 30, Extra::None,
         [] { return "MATCH " + repeated("(a)", 16'000, ",") + " RETURN count(*) AS n"; }},
        {"repeated_clauses", 30, Extra::None,
         [] { return repeated("MATCH (a)", 6'500, " ") + " RETURN count(*) AS n"; }},
        {"long_alias", 12, Extra::None,
         [] { return "MATCH (a),(b),(c),(d) RETURN 1 AS `" + std::string(60'000, 'x') + "`"; }},
        {"long_alias_five_patterns", 12, Extra::None,
         [] { return "MATCH (a),(b),(c),(d),(e) RETURN 1 AS `" + std::string(60'000, 'x') + "` LIMIT 99999"; }},
        {"many_columns", 35, Extra::None, [] { return "MATCH (a),(b) RETURN " + numbered("1 AS c", 5'000); }},
        {"wide_nodes", 150, Extra::WideMap, [] { return "MATCH (a),(b) RETURN a, b"; }},
        {"count_distinct_node", 214, Extra::None, [] { return "MATCH (a),(b),(c) RETURN count(DISTINCT a) AS n"; }},
        {"count_distinct_big_text_node", 214, Extra::BigText,
         [] { return "MATCH (a),(b),(c) RETURN count(DISTINCT a) AS n"; }},
        {"contains", 100, Extra::None,
         [] {
             // 10,000 rows, each ordered by testing whether a 43,000-character text contains a
             // 21,002-character one.
             return "MATCH (a),(b) RETURN '" + std::string(21'000, 'a') + " b' AS x ORDER BY '" +
                    std::string(43'000, 'a') + "' CONTAINS x";
         }},
        {"colliding_integer_keys", 300, Extra::CollidingKeys,
         [] { return "MATCH (a),(b) RETURN DISTINCT a.k AS x, b.k AS y"; }},
    };
    return shapes;
}

// steps, work and bytes are read from the budget after the query ends, whether it answered or was
// stopped.
struct Charged {
    double seconds = 0;
    std::size_t steps = 0, work = 0, bytes = 0, rows = 0;
    bool stopped = false;
};

// The store, the $big list and the query text are built before the clock starts, so only parse and
// execute are timed. Any kolv_core::Error marks the shape as stopped, and the budget's counts are
// still read afterwards, so a stopped query reports what it charged up to the stop.
Charged run_shape(const BudgetShape& shape) {
    const auto store = budget_store(shape.nodes, shape.extra);
    kolv_core::Dict params;
    if (shape.big_parameter > 0) {
        kolv_core::List big(shape.big_parameter, kolv_core::Value(1));
        params.set("big", kolv_core::Value(std::move(big)));
    }
    const std::string text = shape.cypher();
    kolv_graph::cypher::Budget budget(store->limits());
    Charged charged;
    const auto start = Clock::now();
    try {
        const auto query = kolv_graph::cypher::parse(text);
        const auto rows = kolv_graph::cypher::execute(query, store->cypher_graph(), &params, budget);
        charged.rows = rows.size();
    } catch (const kolv_core::Error&) {
        charged.stopped = true;
    }
    charged.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    charged.steps = budget.steps();
    charged.work = budget.work();
    charged.bytes = budget.bytes_held();
    return charged;
}

// Units: steps and work, and a held byte at the rate of a copied text (one unit per 64 bytes), so
// that shapes stopped by the bytes their rows hold compare with those stopped by work.
double nanoseconds_per_unit(const Charged& charged) {
    // For example, 1,000,000 steps, 2,000,000 work and 6,400 bytes give 3,000,100 units; over 0.3
    // s that is 100 ns per unit. Zero units yield 0 rather than a division by zero.
    const auto units = static_cast<double>(charged.steps + charged.work + charged.bytes / 64);
    return units > 0 ? charged.seconds * 1e9 / units : 0;
}

// Plain matching, measured once: the time per unit the others are held against.
double reference_nanoseconds_per_unit() {
    // The reference is a single run made on first call, so any noise in it shifts every shape's
    // per_unit_ratio alike.
    static const double reference = nanoseconds_per_unit(run_shape(budget_shapes().front()));
    return reference;
}

// The reference is taken before the state loop, so its run is never part of a shape's timing.
void BM_BudgetShape(benchmark::State& state) {
    const BudgetShape& shape = budget_shapes()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(shape.name);
    const double reference = reference_nanoseconds_per_unit();
    Charged charged;
    for (auto _ : state) {
        charged = run_shape(shape);
        // With manual time, the reported time is parse and execute only, leaving out the store's
        // build.
        state.SetIterationTime(charged.seconds);
    }
    state.counters["time_ms"] = charged.seconds * 1e3;
    state.counters["steps"] = static_cast<double>(charged.steps);
    state.counters["work"] = static_cast<double>(charged.work);
    state.counters["bytes_held"] = static_cast<double>(charged.bytes);
    state.counters["rows"] = static_cast<double>(charged.rows);
    state.counters["stopped"] = charged.stopped ? 1 : 0;
    state.counters["ns_per_unit"] = nanoseconds_per_unit(charged);
    state.counters["per_unit_ratio"] = nanoseconds_per_unit(charged) / reference;
}
// One benchmark per shape index, each run once, because a single run already takes up to the
// one-second goal.
BENCHMARK(BM_BudgetShape)
    ->DenseRange(0, static_cast<std::int64_t>(budget_shapes().size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
