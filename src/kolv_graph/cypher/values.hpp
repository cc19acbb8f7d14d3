// Cypher's view of values: nodes and relations as values, equality and comparison with
// three-valued logic, the total order of ORDER BY, and the equivalence of DISTINCT and grouping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_graph/cypher/graph.hpp"

namespace kolv_graph::cypher {

// A node or relation of the graph while a query runs; rows show it as a map (see to_output).
class GraphEntity : public kolv_core::Object {
public:
    enum class Kind { Node, Relation };
    GraphEntity(Kind kind, std::uint32_t index) : kind(kind), index(index) {}

    const Kind kind;
    const std::uint32_t index;

    std::string type_name() const override;
    bool equals(const Object& other) const override;
};

// Cypher equality: null when either side is null (or a list comparison meets one); numbers compare
// by exact value across int and float; a truth value equals only a truth value. The walks over
// nested values here raise RecursionError past kolv_core::MAX_VALUE_DEPTH.
std::optional<bool> cypher_equals(const kolv_core::Value& a, const kolv_core::Value& b);

// Cypher ordering for <, <=, >, >=: -1, 0 or 1 between two numbers (exactly), two texts (by bytes) or two
// truth values; null for anything else (null or a mix of kinds).
std::optional<int> cypher_compare(const kolv_core::Value& a, const kolv_core::Value& b);

// The total order of ORDER BY: maps, nodes, relations, lists, texts, truth values, numbers, then
// null last.
int order_compare(const kolv_core::Value& a, const kolv_core::Value& b);

// Equivalence for DISTINCT and grouping: equality where null and null, or NaN and NaN, are the same.
bool equivalent(const kolv_core::Value& a, const kolv_core::Value& b);
std::size_t equivalence_hash(const kolv_core::Value& value);

struct RowHash {
    std::size_t operator()(const std::vector<kolv_core::Value>& row) const;
};
struct RowEquivalent {
    bool operator()(const std::vector<kolv_core::Value>& a, const std::vector<kolv_core::Value>& b) const;
};

// The value as a row shows it: a node becomes a new map of 'id', 'label' and its properties, a
// relation a new map of 'label', 'source_id', 'target_id' and its properties; lists are converted
// item by item.
kolv_core::Value to_output(const kolv_core::Value& value, const Graph& graph);

// About the bytes the row's values take, a node or relation counted as its row map; the count
// stops soon after it passes `limit`.
std::size_t held_bytes(const std::vector<kolv_core::Value>& row, const Graph& graph, std::size_t limit);

}  // namespace kolv_graph::cypher
