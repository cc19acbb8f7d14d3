// The embedded default property-graph store: everything in memory, with a label index, a
// property-equality index, adjacency lists, kept embedding norms, and the read-only Cypher subset.
#pragma once

#include <memory>

#include "kolv_graph/cypher/executor.hpp"
#include "kolv_graph/graph_store/property_graph_store.hpp"

namespace kolv_graph::graph_store {

class InMemoryGraph;

// Supports vector queries. Nodes of `get_rel_map` triplets carry no embedding (it is of no use
// there and large). Cypher sees a node's properties map, plus 'name' and 'id' unless the map has
// them; labels and relation types are single texts. Cypher rows show a node as a Dict of 'id', 'label' and its properties
// ('name' among them), a relation as a Dict of 'label', 'source_id', 'target_id' and its
// properties, a variable-length relation as a list of such Dicts.
class InMemoryPropertyGraphStore : public PropertyGraphStore {
public:
    // `limits` guard each Cypher query against running away.
    explicit InMemoryPropertyGraphStore(cypher::ExecutionLimits limits = {});
    ~InMemoryPropertyGraphStore() override;

    bool supports_vector_queries() const override { return true; }
    kolv_core::Task<void> upsert_nodes(std::vector<EntityNode> nodes) override;
    kolv_core::Task<void> upsert_relations(std::vector<Relation> relations) override;
    kolv_core::Task<std::vector<EntityNode>> get(std::vector<std::string> ids) override;
    kolv_core::Task<std::vector<EntityNode>> get_by_names(std::vector<std::string> names,
                                                         bool ignore_case = false) override;
    kolv_core::Task<std::vector<Triplet>> get_rel_map(std::vector<EntityNode> nodes, std::int64_t depth = 2,
                                                     std::int64_t limit = 30) override;
    kolv_core::Task<std::vector<ScoredNode>> vector_query(Embedding embedding, std::int64_t top_k) override;
    kolv_core::Task<std::vector<kolv_core::Dict>> structured_query(std::string cypher,
                                                                  kolv_core::DictPtr params = nullptr) override;
    kolv_core::Task<std::string> get_schema_str() override;

    std::size_t node_count() const noexcept;
    std::size_t relation_count() const noexcept;

    // The graph as the Cypher executor reads it, and the limits of each query, for a caller that
    // runs a parsed query itself with its own `cypher::Budget` to learn what the query charged.
    const cypher::Graph& cypher_graph() const noexcept;
    const cypher::ExecutionLimits& limits() const noexcept { return limits_; }

    std::string type_name() const override;

private:
    std::unique_ptr<InMemoryGraph> graph_;
    cypher::ExecutionLimits limits_;
};

}  // namespace kolv_graph::graph_store
