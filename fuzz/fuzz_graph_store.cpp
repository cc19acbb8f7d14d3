// structured_query of the in-memory graph store on any text of up to 64 KB, over a small graph with
// cycles, a self-loop, wide property maps, nested list properties and parameters. A query either
// gives rows keyed by exactly its RETURN columns, in order, or raises an error of the project's
// hierarchy; either way the graph and the parameters are left as they were.
//
// The store's limits are set low and each query runs on a thread of the README's smallest stack,
// so the budget itself is checked: a query that runs (to its rows or to a limit) for more than a
// fixed CPU time, or grows the heap past a fixed size, did work or took memory the budget did not
// see. Either stops the query where it is, with a message and the stack of the work.
#include <sanitizer/allocator_interface.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/value.hpp"
#include "kolv_graph/cypher/parser.hpp"
#include "kolv_graph/graph_store/in_memory_property_graph_store.hpp"
#include "support/run_task.hpp"
#include "support/smallest_stack.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_graph::graph_store::EntityNode;
using kolv_graph::graph_store::InMemoryPropertyGraphStore;
using kolv_graph::graph_store::Relation;

constexpr std::size_t MiB = std::size_t{1} << 20;
// Low limits: every input ends quickly, and what a query costs beyond them is a finding.
constexpr kolv_graph::cypher::ExecutionLimits LIMITS{
    .max_rows = 1'000, .max_steps = 100'000, .max_work = 250'000, .max_row_bytes = 8 * MiB};
// What a query within those limits may cost at most in this instrumented build: the costliest
// inputs known (the parse of a 64 KB text, rows of 8 MiB, the dearest units of work) take under
// 0.7 s of CPU and 12 MiB of heap, so the margins leave room for a loaded machine.
constexpr double MAX_CPU_SECONDS = 2.0;
constexpr std::int64_t MAX_HEAP_GROWTH = 32 * MiB;
constexpr std::size_t MAX_RESIDENT = 1536 * MiB;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_graph_store: %s\n", what);
    std::abort();
}

// Live heap bytes, kept by the sanitizer's allocation hooks; an allocation past `heap_limit`
// stops the process there, so the report shows where the memory was taken.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> heap_limit{std::numeric_limits<std::int64_t>::max()};

void on_malloc(const volatile void*, std::size_t size) {
    const auto bytes = static_cast<std::int64_t>(size);
    if (live_bytes.fetch_add(bytes) + bytes > heap_limit.load()) {
        heap_limit.store(std::numeric_limits<std::int64_t>::max());
        fail("a query within the low limits took more than 32 MiB of heap: memory the budget does not see");
    }
}

void on_free(const volatile void* pointer) {
    if (pointer == nullptr) return;
    live_bytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(pointer))));
}

// The thread running the current query, watched for its CPU time by a thread of its own; past
// the limit it is sent SIGABRT, so the report shows the stack of the work that ran free.
struct Watch {
    std::mutex mutex;
    bool running = false;
    pthread_t thread{};
};

Watch& watch() {
    static Watch* const instance = new Watch;
    return *instance;
}

double cpu_seconds_of(pthread_t thread) {
    clockid_t clock{};
    timespec now{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

[[noreturn]] void watch_forever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::lock_guard lock(watch().mutex);
        if (watch().running && cpu_seconds_of(watch().thread) > MAX_CPU_SECONDS) {
            std::fprintf(stderr, "fuzz_graph_store: a query within the low limits took more than 2 s of CPU: "
                                 "work the budget does not see\n");
            pthread_kill(watch().thread, SIGABRT);
            watch().running = false;
        }
    }
}

// Marks the calling thread as the one running the query while it lives; its CPU clock starts
// with the thread.
class Watched {
public:
    Watched() {
        const std::lock_guard lock(watch().mutex);
        watch().thread = pthread_self();
        watch().running = true;
    }
    ~Watched() {
        const std::lock_guard lock(watch().mutex);
        watch().running = false;
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
};

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

EntityNode node(std::string label, std::string name, Dict properties) {
    EntityNode n;
    n.label = std::move(label);
    n.name = std::move(name);
    n.properties = std::make_shared<Dict>(std::move(properties));
    return n;
}

Relation relation(std::string source, std::string label, std::string target, Dict properties = {}) {
    return {std::move(label), std::move(source), std::move(target), std::make_shared<Dict>(std::move(properties))};
}

// Dozens of properties of every kind, keyed `<prefix>0`, `<prefix>1`, ...
Dict wide(const std::string& prefix, std::int64_t k) {
    Dict d{{"k", k}};
    for (std::int64_t i = 0; i < 40; ++i) {
        const std::string key = prefix + std::to_string(i);
        switch (i % 5) {
            case 0: d.set(key, i); break;
            case 1: d.set(key, static_cast<double>(i) + 0.5); break;
            case 2: d.set(key, std::string(static_cast<std::size_t>(i), 'w')); break;
            case 3: d.set(key, Value::list({i, Value::list({i, "x"})})); break;
            default: d.set(key, Value()); break;
        }
    }
    return d;
}

// A list nested `depth` levels, two items a level.
Value nested(int depth) {
    Value v = Value::list({1, 1});
    for (int i = 1; i < depth; ++i) v = Value::list({v, i});
    return v;
}

const std::vector<std::string>& names() {
    static const std::vector<std::string> all{"Alice", "Bob",    "Carol",   "Dave",    "Erin",
                                              "Frank", "Acme",   "Globex",  "Initech", "Umbrella"};
    return all;
}

kolv_core::Task<void> fill(InMemoryPropertyGraphStore& store) {
    std::vector<EntityNode> nodes{
        node("Person", "Alice", {{"age", 30}, {"k", 1}, {"tags", Value::list({"a", 1, Value()})}}),
        node("Person", "Bob", {{"age", 25.5}, {"k", 9007199254740993}, {"zz", nested(3)}}),
        node("Person", "Carol", wide("w", 3)),
        node("Person", "Dave", {{"k", 4}, {"zz", nested(12)}, {"tags", Value::list({"x", "y", "x"})}}),
        node("Person", "Erin", {{"k", 5.0}, {"bio", std::string(2'000, 'a') + "b"}}),
        node("Person", "Frank", {{"k", 6}, {"tags", Value::list({nested(3), Value::list({})})}}),
        node("Company", "Acme", {{"founded", 1990}, {"k", 9007199254740992.0}}),
        node("Company", "Globex", wide("g", 7)),
        node("Company", "Initech", {{"k", 8}, {"zz", nested(12)}, {"founded", 1990}}),
        node("Company", "Umbrella", {{"k", Value()}, {"bio", std::string(500, 'b')}}),
    };
    co_await store.upsert_nodes(std::move(nodes));
    std::vector<Relation> relations{
        relation("Alice", "KNOWS", "Bob", {{"since", 2010}}),
        relation("Bob", "KNOWS", "Carol", {{"since", 2011}}),
        relation("Carol", "KNOWS", "Dave"),
        relation("Dave", "KNOWS", "Alice", {{"w", nested(4)}}),
        relation("Erin", "KNOWS", "Alice"),
        relation("Bob", "KNOWS", "Alice"),
        relation("Alice", "LIKES", "Alice", {{"w", Value::list({1, 2})}}),
        relation("Dave", "LIKES", "Globex", wide("r", 2)),
        relation("Bob", "WORKS_AT", "Acme"),
        relation("Carol", "WORKS_AT", "Globex"),
        relation("Dave", "WORKS_AT", "Initech"),
        relation("Erin", "WORKS_AT", "Umbrella"),
        relation("Frank", "KNOWS", "Frank"),
        relation("Frank", "WORKS_AT", "Acme", {{"since", 2020}}),
        relation("Globex", "OWNS", "Initech", {{"share", 0.5}}),
        relation("Initech", "OWNS", "Globex"),
    };
    co_await store.upsert_relations(std::move(relations));
}

InMemoryPropertyGraphStore& store() {
    static InMemoryPropertyGraphStore* const instance = [] {
        auto* s = new InMemoryPropertyGraphStore(LIMITS);
        kolv_test::run_task(fill(*s));
        return s;
    }();
    return *instance;
}

std::shared_ptr<Dict> parameters() {
    Dict wide_map;
    for (int i = 0; i < 30; ++i) wide_map.set("m" + std::to_string(i), Value::list({i, "v"}));
    return std::make_shared<Dict>(Dict{{"p", 1},
                                       {"name", "Alice"},
                                       {"list", Value::list({"Alice", 2, Value(), Value::list({1})})},
                                       {"s", 1},
                                       {"l", 2},
                                       {"f", 2.5},
                                       {"who", "Bob"},
                                       {"names", Value::list({"Bob", "Zed"})},
                                       {"nested", nested(10)},
                                       {"map", Value(std::move(wide_map))}});
}

// Every node and relation in its quoted form, from the store's own reads.
std::string snapshot(InMemoryPropertyGraphStore& graph) {
    std::string text;
    const auto nodes = kolv_test::run_task(graph.get(names()));
    for (const auto& n : nodes) text += n.id + n.label + n.name + Value(*n.properties).repr() + "\n";
    const auto triplets = kolv_test::run_task(graph.get_rel_map(nodes, 1, 100));
    for (const auto& t : triplets) text += t.text() + Value(*t.relation.properties).repr() + "\n";
    return text + std::to_string(graph.node_count()) + "/" + std::to_string(graph.relation_count());
}

// Runs the query and checks its rows' keys; aborts on an error outside the hierarchy.
void run_query(const std::string& query, const std::shared_ptr<Dict>& params) {
    std::vector<Dict> rows;
    try {
        rows = kolv_test::run_task(store().structured_query(query, params));
    } catch (const kolv_core::Error&) {
        return;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_graph_store: %s\n", e.what());
        fail("an exception outside the project's hierarchy");
    }
    const auto parsed = kolv_graph::cypher::parse(query);
    for (const auto& row : rows) {
        if (row.size() != parsed.items.size()) fail("a row without exactly the RETURN columns");
        std::size_t c = 0;
        for (const auto& [key, value] : row) {
            if (key != parsed.items[c++].column) fail("a row keyed other than by the RETURN columns");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    std::thread(watch_forever).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string before = snapshot(store());
    const std::string query(reinterpret_cast<const char*>(data), size);
    const auto params = parameters();
    const std::string params_before = Value(*params).repr();
    heap_limit.store(live_bytes.load() + MAX_HEAP_GROWTH);
    kolv_test::run_on_smallest_stack([&] {
        const Watched watched;
        run_query(query, params);
    });
    heap_limit.store(std::numeric_limits<std::int64_t>::max());
    if (resident_bytes() > MAX_RESIDENT) fail("the process grew past 1.5 GB resident");
    if (Value(*params).repr() != params_before) fail("the parameters changed");
    if (snapshot(store()) != before) fail("the graph changed");
    return 0;
}
