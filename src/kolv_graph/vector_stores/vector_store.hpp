// Vector stores beside a graph store: node embeddings kept apart from the graph, for stores that
// cannot answer vector queries themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kolv_core/task.hpp"
#include "kolv_graph/graph_store/types.hpp"

namespace kolv_graph::vector_stores {

// A node id found by similarity, with its cosine score.
struct VectorStoreHit {
    std::string node_id;
    double score;
};

class VectorStore {
public:
    virtual ~VectorStore() = default;
    // Keeps the embedding of a node, replacing the one it had.
    virtual kolv_core::Task<void> add(std::string node_id, graph_store::Embedding embedding) = 0;
    // The `top_k` node ids whose embeddings are most similar by cosine, best first.
    virtual kolv_core::Task<std::vector<VectorStoreHit>> query(graph_store::Embedding embedding,
                                                              std::int64_t top_k) = 0;
};

}  // namespace kolv_graph::vector_stores
