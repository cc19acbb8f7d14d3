// The records of a property graph: entity nodes, relations between them, and the triplets that
// show a relation with both of its ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kolv_core/value.hpp"

namespace kolv_graph::graph_store {

using Embedding = std::vector<double>;

inline constexpr const char* DEFAULT_NODE_LABEL = "entity";

// A node of the graph. The properties map is shared: whoever holds the record sees the very map
// (a retriever hands it on as chunk metadata). Nodes read from a store carry a map of their own,
// so changing it never changes the store.
struct EntityNode {
    std::string id;  // the name when left empty
    std::string label = DEFAULT_NODE_LABEL;
    std::string name;
    kolv_core::DictPtr properties = std::make_shared<kolv_core::Dict>();
    std::optional<Embedding> embedding;

    // The id in force: `id`, or `name` when `id` is empty.
    const std::string& effective_id() const noexcept { return id.empty() ? name : id; }
};

// A directed relation between two nodes, named by their ids. A store keeps at most one relation
// per (source, label, target); the properties map is shared as a node's is.
struct Relation {
    std::string label;
    std::string source_id;
    std::string target_id;
    kolv_core::DictPtr properties = std::make_shared<kolv_core::Dict>();
};

// One relation with its two ends: subject -[relation]-> object.
struct Triplet {
    EntityNode subject;
    Relation relation;
    EntityNode object;

    // "subject -> relation -> object", from the node names (ids where a name is empty) and the
    // relation label.
    std::string text() const;
};

// A node found by similarity, with its cosine score (not-a-number when either vector has no
// direction).
struct ScoredNode {
    EntityNode node;
    double score;
};

}  // namespace kolv_graph::graph_store
