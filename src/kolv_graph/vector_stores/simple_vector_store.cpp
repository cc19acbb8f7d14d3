#include "kolv_graph/vector_stores/simple_vector_store.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "kolv_core/utils/cosine.hpp"

namespace kolv_graph::vector_stores {

kolv_core::Task<void> SimpleVectorStore::add(std::string node_id, graph_store::Embedding embedding) {
    const auto found = position_.find(node_id);
    if (found != position_.end()) {
        embeddings_[found->second] = std::move(embedding);
        co_return;
    }
    position_.emplace(node_id, ids_.size());
    ids_.push_back(std::move(node_id));
    embeddings_.push_back(std::move(embedding));
}

kolv_core::Task<std::vector<VectorStoreHit>> SimpleVectorStore::query(graph_store::Embedding embedding,
                                                                      std::int64_t top_k) {
    std::vector<double> scores(embeddings_.size());
    for (std::size_t i = 0; i < embeddings_.size(); ++i) {
        scores[i] = kolv_core::utils::cosine_similarity(embedding, embeddings_[i]);
    }
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t count = std::min<std::size_t>(order.size(), static_cast<std::size_t>(std::max<std::int64_t>(top_k, 0)));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return kolv_core::utils::ranks_before(scores[a], scores[b]);
    });
    std::vector<VectorStoreHit> hits;
    hits.reserve(count);
    for (std::size_t i = 0; i < count; ++i) hits.push_back({ids_[order[i]], scores[order[i]]});
    co_return hits;
}

}  // namespace kolv_graph::vector_stores
