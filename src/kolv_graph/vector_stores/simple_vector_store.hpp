// SimpleVectorStore: node embeddings in memory, ranked by cosine similarity.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kolv_graph/vector_stores/vector_store.hpp"

namespace kolv_graph::vector_stores {

class SimpleVectorStore : public VectorStore {
public:
    kolv_core::Task<void> add(std::string node_id, graph_store::Embedding embedding) override;
    // Every kept embedding is scored; ties keep insertion order and not-a-number scores rank last.
    // An embedding of another length is an InvalidArgumentError.
    kolv_core::Task<std::vector<VectorStoreHit>> query(graph_store::Embedding embedding, std::int64_t top_k) override;
    std::size_t size() const noexcept { return ids_.size(); }

private:
    std::vector<std::string> ids_;
    std::vector<graph_store::Embedding> embeddings_;
    std::vector<double> norms_;
    std::unordered_map<std::string, std::size_t> position_;
};

}  // namespace kolv_graph::vector_stores
