/*
 * Keeps node embeddings in four parallel containers: ids, vectors and precomputed norms indexed by
 * position, plus a map from id to that position. `add` appends a new entry or overwrites an
 * existing one in place. `query` scores every stored vector by cosine against the query and
 * returns the best `top_k` ids.
 */
#include "kolv_graph/vector_stores/simple_vector_store.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/cosine.hpp"

namespace kolv_graph::vector_stores {

kolv_core::Task<void> SimpleVectorStore::add(std::string node_id, graph_store::Embedding embedding) {
    const double norm = kolv_core::utils::norm(embedding);
    const auto found = position_.find(node_id);
    // Replacing an id keeps its slot, so in ties it still ranks by when it was first added.
    if (found != position_.end()) {
        embeddings_[found->second] = std::move(embedding);
        norms_[found->second] = norm;
        co_return;
    }
    // The position is taken before the push, so it is the new entry's index, e.g. 0 for the first
    // node added.
    position_.emplace(node_id, ids_.size());
    ids_.push_back(std::move(node_id));
    embeddings_.push_back(std::move(embedding));
    norms_.push_back(norm);
}

kolv_core::Task<std::vector<VectorStoreHit>> SimpleVectorStore::query(graph_store::Embedding embedding,
                                                                      std::int64_t top_k) {
    const double query_norm = kolv_core::utils::norm(embedding);
    std::vector<double> scores(embeddings_.size());
    for (std::size_t i = 0; i < embeddings_.size(); ++i) {
        // The length check runs before any ranking, so one stored vector of a different length
        // makes the whole query fail.
        if (embeddings_[i].size() != embedding.size()) {
            throw kolv_core::InvalidArgumentError("cannot compare vectors of lengths " +
                                                      std::to_string(embedding.size()) + " and " +
                                                      std::to_string(embeddings_[i].size()),
                                                  nullptr);
        }
        // The kept norms spare one pass over every stored vector.
        const double dot = kolv_core::utils::dot(embedding, embeddings_[i]);
        scores[i] = kolv_core::utils::cosine_from_parts(dot, query_norm, norms_[i]);
    }
    // Only the best `top_k` are ordered; equal scores keep insertion order.
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto ranks_first = [&](std::size_t a, std::size_t b) {
        if (kolv_core::utils::ranks_before(scores[a], scores[b])) return true;
        if (kolv_core::utils::ranks_before(scores[b], scores[a])) return false;
        return a < b;
    };
    // Clamps `top_k` to the range 0 to size. With 5 stored vectors, `top_k` 3 gives 3 hits, 10
    // gives 5 and -2 gives none.
    const auto count = std::min<std::size_t>(order.size(), static_cast<std::size_t>(std::max<std::int64_t>(top_k, 0)));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(), ranks_first);
    std::vector<VectorStoreHit> hits;
    hits.reserve(count);
    for (std::size_t i = 0; i < count; ++i) hits.push_back({ids_[order[i]], scores[order[i]]});
    co_return hits;
}

}  // namespace kolv_graph::vector_stores
