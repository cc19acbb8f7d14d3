// Cypher's view of values: nodes and relations as values, equality and comparison with
// three-valued logic, the total order of ORDER BY, and the equivalence of DISTINCT and grouping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_graph/cypher/budget.hpp"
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

// Every walk below charges `budget` one unit per element it visits, at any depth, and one per
// TEXT_BYTES_PER_UNIT bytes of text it compares, hashes or copies; each raises RecursionError past
// kolv_core::MAX_VALUE_DEPTH nested containers.

// Cypher equality: null when either side is null (or a list comparison meets one); numbers compare
// by exact value across int and float; a truth value equals only a truth value.
std::optional<bool> cypher_equals(const kolv_core::Value& a, const kolv_core::Value& b, Budget& budget);

// Cypher ordering for <, <=, >, >=: -1, 0 or 1 between two numbers (exactly), two texts (by bytes) or two
// truth values; null for anything else (null or a mix of kinds).
std::optional<int> cypher_compare(const kolv_core::Value& a, const kolv_core::Value& b, Budget& budget);

// The total order of ORDER BY: maps, nodes, relations, lists, texts, truth values, numbers, then
// null last.
int order_compare(const kolv_core::Value& a, const kolv_core::Value& b, Budget& budget);

// Equivalence for DISTINCT and grouping: equality where null and null, or NaN and NaN, are the same.
// The hash is keyed per process and takes numbers by exact value, so an integer and a float that
// are equivalent hash alike and no crafted keys share one hash.
bool equivalent(const kolv_core::Value& a, const kolv_core::Value& b, Budget& budget);
std::size_t equivalence_hash(const kolv_core::Value& value, Budget& budget);

// Hash and equivalence of whole rows, charging the budget they point to.
struct RowHash {
    Budget* budget;
    std::size_t operator()(const std::vector<kolv_core::Value>& row) const;
};
struct RowEquivalent {
    Budget* budget;
    bool operator()(const std::vector<kolv_core::Value>& a, const std::vector<kolv_core::Value>& b) const;
};

// The value as a row shows it: a node becomes a new map of 'id', 'label' and its properties, a
// relation a new map of 'label', 'source_id', 'target_id' and its properties; lists are converted
// item by item.
kolv_core::Value to_output(const kolv_core::Value& value, const Graph& graph, Budget& budget);

// About the bytes the row's values take, maps and lists with the room their containers take, a
// node or relation as the small handle it is while the query runs; the count stops soon after it
// passes the bytes the budget has left.
std::size_t held_bytes(const std::vector<kolv_core::Value>& row, Budget& budget);
// The same for the values of a returned row, a node or relation as the map it becomes there.
std::size_t shown_bytes(const std::vector<kolv_core::Value>& row, const Graph& graph, Budget& budget);
// Work of one entry set in a map built for a row, about that of MAP_ENTRY_UNITS elements visited
// (the entry and its node in the map's index), with its key copied.
inline constexpr std::size_t MAP_ENTRY_UNITS = 8;
void set_entry(kolv_core::Dict& map, const std::string& key, kolv_core::Value value, Budget& budget);
// About the bytes of one entry of a map: the entry, its key and its place in the map's index.
std::size_t map_entry_bytes(const std::string& key);
// About the bytes of a map with no entries, behind its shared pointer.
std::size_t map_bytes();

}  // namespace kolv_graph::cypher
