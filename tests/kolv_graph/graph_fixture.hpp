// A small graph of people and companies shared by the graph-layer tests.
#pragma once

#include <memory>

#include "kolv_graph/graph_store/in_memory_property_graph_store.hpp"
#include "support/run_task.hpp"

namespace kolv_graph_test {

using kolv_core::Dict;
using kolv_graph::graph_store::EntityNode;
using kolv_graph::graph_store::Relation;

// The id is left empty and the name is not copied into the properties; the store tests show the id
// then defaults to the name.
inline EntityNode node(std::string label, std::string name, Dict properties = {},
                       std::optional<std::vector<double>> embedding = std::nullopt) {
    EntityNode n;
    n.label = std::move(label);
    n.name = std::move(name);
    n.properties = std::make_shared<Dict>(std::move(properties));
    n.embedding = std::move(embedding);
    return n;
}

// The brace order follows `Relation`'s fields (label, source, target, properties), while the
// arguments come as source, label, target.
inline Relation relation(std::string source, std::string label, std::string target, Dict properties = {}) {
    return {std::move(label), std::move(source), std::move(target), std::make_shared<Dict>(std::move(properties))};
}

// Nodes are stored before relations because the store rejects a relation whose ends are not
// stored. The fixture has 6 nodes and 8 relations, including the self-loop Dave LIKES Dave; Dave
// has no properties.
inline kolv_core::Task<void> fill(kolv_graph::graph_store::PropertyGraphStore& store) {
    std::vector<EntityNode> nodes{
        node("Person", "Alice", {{"age", 30}, {"city", "Paris"}}),
        node("Person", "Bob", {{"age", 25}}),
        node("Person", "Carol", {{"age", 35}, {"city", "Berlin"}}),
        node("Person", "Dave"),
        node("Company", "Acme", {{"founded", 1990}}),
        node("Company", "Globex", {{"founded", 2001}}),
    };
    co_await store.upsert_nodes(std::move(nodes));
    std::vector<Relation> relations{
        relation("Alice", "KNOWS", "Bob", {{"since", 2010}}),
        relation("Bob", "KNOWS", "Carol", {{"since", 2015}}),
        relation("Carol", "KNOWS", "Alice", {{"since", 2020}}),
        relation("Alice", "WORKS_AT", "Acme"),
        relation("Bob", "WORKS_AT", "Acme"),
        relation("Carol", "WORKS_AT", "Globex"),
        relation("Dave", "WORKS_AT", "Globex"),
        relation("Dave", "LIKES", "Dave"),
    };
    co_await store.upsert_relations(std::move(relations));
}

// `limits` goes to the store, for the Cypher engine. `run_task` drives `fill` to completion before
// the store is returned, so callers always get the full graph.
inline std::unique_ptr<kolv_graph::graph_store::InMemoryPropertyGraphStore> fixture_store(
    kolv_graph::cypher::ExecutionLimits limits = {}) {
    auto store = std::make_unique<kolv_graph::graph_store::InMemoryPropertyGraphStore>(limits);
    kolv_test::run_task(fill(*store));
    return store;
}

// Each row in its quoted form, for compact expectations.
inline std::vector<std::string> quoted(const std::vector<Dict>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(kolv_core::Value(row).repr());
    return out;
}

}  // namespace kolv_graph_test
