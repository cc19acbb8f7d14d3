// structured_query of the in-memory graph store on any text, over a small graph with a self-loop,
// a list property and parameters. A query either gives rows keyed by exactly its RETURN columns,
// in order, or raises an error of the project's hierarchy; either way the graph and the
// parameters are left as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kolv_core/errors.hpp"
#include "kolv_core/value.hpp"
#include "kolv_graph/cypher/parser.hpp"
#include "kolv_graph/graph_store/in_memory_property_graph_store.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_graph::graph_store::EntityNode;
using kolv_graph::graph_store::InMemoryPropertyGraphStore;
using kolv_graph::graph_store::Relation;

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

kolv_core::Task<void> fill(InMemoryPropertyGraphStore& store) {
    std::vector<EntityNode> nodes{
        node("Person", "Alice", {{"age", 30}, {"tags", Value::list({"a", 1, Value()})}}),
        node("Person", "Bob", {{"age", 25.5}, {"k", 9007199254740993}}),
        node("Company", "Acme", {{"founded", 1990}, {"k", 9007199254740992.0}}),
    };
    co_await store.upsert_nodes(std::move(nodes));
    std::vector<Relation> relations{
        relation("Alice", "KNOWS", "Bob", {{"since", 2010}}),
        relation("Bob", "WORKS_AT", "Acme"),
        relation("Alice", "LIKES", "Alice", {{"w", Value::list({1, 2})}}),
    };
    co_await store.upsert_relations(std::move(relations));
}

InMemoryPropertyGraphStore& store() {
    // Small guards keep each input quick; they are part of what is fuzzed.
    static InMemoryPropertyGraphStore* const instance = [] {
        auto* s = new InMemoryPropertyGraphStore({.max_rows = 1'000, .max_steps = 100'000, .max_work = 1'000'000,
                                                  .max_row_bytes = 4'000'000});
        kolv_test::run_task(fill(*s));
        return s;
    }();
    return *instance;
}

std::shared_ptr<Dict> parameters() {
    return std::make_shared<Dict>(Dict{{"p", 1},
                                       {"name", "Alice"},
                                       {"list", Value::list({"Alice", 2, Value(), Value::list({1})})},
                                       {"s", 1},
                                       {"l", 2},
                                       {"f", 2.5},
                                       {"who", "Bob"},
                                       {"names", Value::list({"Bob", "Zed"})}});
}

// Every node and relation in its quoted form, from the store's own reads.
std::string snapshot(InMemoryPropertyGraphStore& graph) {
    std::string text;
    const auto nodes = kolv_test::run_task(graph.get({"Alice", "Bob", "Acme"}));
    for (const auto& n : nodes) text += n.id + n.label + n.name + Value(*n.properties).repr() + "\n";
    const auto triplets = kolv_test::run_task(graph.get_rel_map(nodes, 1, 100));
    for (const auto& t : triplets) text += t.text() + Value(*t.relation.properties).repr() + "\n";
    return text + std::to_string(graph.node_count()) + "/" + std::to_string(graph.relation_count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string before = snapshot(store());
    const std::string query(reinterpret_cast<const char*>(data), size);
    const auto params = parameters();
    const std::string params_before = Value(*params).repr();
    std::vector<Dict> rows;
    bool answered = true;
    try {
        rows = kolv_test::run_task(store().structured_query(query, params));
    } catch (const kolv_core::Error&) {
        answered = false;
    }
    if (answered) {
        const auto parsed = kolv_graph::cypher::parse(query);
        for (const auto& row : rows) {
            if (row.size() != parsed.items.size()) std::abort();
            std::size_t c = 0;
            for (const auto& [key, value] : row) {
                if (key != parsed.items[c++].column) std::abort();
            }
        }
    }
    if (Value(*params).repr() != params_before) std::abort();
    if (snapshot(store()) != before) std::abort();
    return 0;
}
