// What the Cypher executor reads of a graph: nodes and relations by dense index, the label and
// property-equality indexes, and adjacency lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kolv_core/value.hpp"

namespace kolv_graph::cypher {

using NodeIndex = std::uint32_t;
using RelationIndex = std::uint32_t;

class Graph {
public:
    virtual ~Graph() = default;

    virtual std::size_t node_count() const = 0;
    // Nodes carrying the label.
    virtual std::span<const NodeIndex> nodes_with_label(std::string_view label) const = 0;
    // Candidates for nodes whose property `key` equals `value` (callers check each one), or
    // nothing when no index serves the value.
    virtual std::optional<std::span<const NodeIndex>> nodes_with_property(std::string_view key,
                                                                         const kolv_core::Value& value) const = 0;

    virtual const std::string& node_id(NodeIndex node) const = 0;
    virtual const std::string& node_label(NodeIndex node) const = 0;
    // The property as Cypher sees it (null when absent).
    virtual kolv_core::Value node_property(NodeIndex node, std::string_view key) const = 0;
    // Every property as Cypher sees it, as a new map.
    virtual kolv_core::Dict node_properties(NodeIndex node) const = 0;
    virtual std::span<const RelationIndex> outgoing(NodeIndex node) const = 0;
    virtual std::span<const RelationIndex> incoming(NodeIndex node) const = 0;

    virtual const std::string& relation_label(RelationIndex relation) const = 0;
    virtual NodeIndex relation_source(RelationIndex relation) const = 0;
    virtual NodeIndex relation_target(RelationIndex relation) const = 0;
    virtual kolv_core::Value relation_property(RelationIndex relation, std::string_view key) const = 0;
    virtual kolv_core::Dict relation_properties(RelationIndex relation) const = 0;
};

}  // namespace kolv_graph::cypher
