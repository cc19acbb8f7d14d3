// The property-graph store interface: nodes with labels, names, properties and optional
// embeddings, relations between them, neighbourhoods, similarity search and read-only Cypher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_graph/graph_store/types.hpp"

namespace kolv_graph::graph_store {

class PropertyGraphStore : public kolv_core::Object {
public:
    // Whether `vector_query` is available.
    virtual bool supports_vector_queries() const = 0;

    // Inserts each node or replaces the node of the same id (label, name, properties and embedding
    // all taken from the new record). The store keeps a copy of each properties map.
    virtual kolv_core::Task<void> upsert_nodes(std::vector<EntityNode> nodes) = 0;
    // Inserts each relation or replaces the properties of the one with the same (source, label,
    // target). Both ends must be stored nodes: InvalidArgumentError otherwise, and nothing of the
    // batch is stored.
    virtual kolv_core::Task<void> upsert_relations(std::vector<Relation> relations) = 0;

    // The stored nodes with these ids, in the order of the ids; unknown ids are skipped.
    virtual kolv_core::Task<std::vector<EntityNode>> get(std::vector<std::string> ids) = 0;
    // The stored nodes with these names, in the order of the names, each node once. With
    // `ignore_case`, names match without regard to ASCII letter case.
    virtual kolv_core::Task<std::vector<EntityNode>> get_by_names(std::vector<std::string> names,
                                                                 bool ignore_case = false) = 0;

    // The triplets within `depth` hops of the given nodes (relations followed in both directions),
    // nearest first, each relation once, at most `limit` of them. Nodes are matched by id.
    virtual kolv_core::Task<std::vector<Triplet>> get_rel_map(std::vector<EntityNode> nodes, std::int64_t depth = 2,
                                                             std::int64_t limit = 30) = 0;

    // The `top_k` nodes whose embeddings are most similar by cosine to `embedding`, best first;
    // nodes without an embedding take no part. NotImplementedError when unsupported.
    virtual kolv_core::Task<std::vector<ScoredNode>> vector_query(Embedding embedding, std::int64_t top_k) = 0;

    // Runs a read-only Cypher query with `$name` parameters (null: none). One Dict per row, its
    // keys the RETURN columns in order. cypher::CypherSyntaxError names the position of text
    // outside the supported subset (every writing clause among it).
    virtual kolv_core::Task<std::vector<kolv_core::Dict>> structured_query(std::string cypher,
                                                                          kolv_core::DictPtr params = nullptr) = 0;

    // The schema as text for a language model that writes Cypher: node labels with their property
    // keys, relation labels with their endpoint labels and property keys.
    virtual kolv_core::Task<std::string> get_schema_str() = 0;

    std::string type_name() const override;
};

}  // namespace kolv_graph::graph_store
