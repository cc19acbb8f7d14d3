/*
 * Answers a query by embedding it, finding the nearest graph nodes and expanding them with
 * `neighbourhood_nodes` over the graph store. The nearest nodes come from one of two places. With
 * a separate vector store, its hit ids are loaded back from the graph store; without one, the
 * graph store's own vector query finds them. Each node's similarity score travels beside it, keyed
 * by its effective id, for the expansion step to use.
 */
#include "kolv_graph/indices/property_graph/vector_context_retriever.hpp"

#include <unordered_map>
#include <utility>

#include "kolv_graph/indices/kwargs.hpp"

namespace kolv_graph::indices::property_graph {

namespace {

constexpr char kName[] = "VectorContextRetriever";

const kolv_core::Dict& checked(const kolv_core::Dict& kwargs) {
    check_no_repeated_names(kName, kwargs, {"graph_store", "vector_store", "embed_model"});
    check_known_names(kName, kwargs, {"similarity_top_k", "path_depth", "limit"});
    return kwargs;
}

}  // namespace

VectorContextRetriever::VectorContextRetriever(std::shared_ptr<graph_store::PropertyGraphStore> graph_store,
                                               std::shared_ptr<vector_stores::VectorStore> vector_store,
                                               std::shared_ptr<embeddings::EmbeddingModel> embed_model,
                                               kolv_core::Dict kwargs)
    : graph_store_(required(graph_store, kName, "a graph store")),
      vector_store_(std::move(vector_store)),
      embed_model_(std::move(embed_model)),
      similarity_top_k_(int_option(kName, checked(kwargs), "similarity_top_k", 4, 1)),
      path_depth_(int_option(kName, kwargs, "path_depth", 1, 1)),
      limit_(int_option(kName, kwargs, "limit", 30, 1)) {}

kolv_core::Task<Nodes> VectorContextRetriever::aretrieve(std::string query) {
    // This check comes before any embedding, so without a model no store is touched.
    if (!embed_model_) co_return Nodes{};
    graph_store::Embedding embedding = co_await embed_model_->embed(std::move(query));
    const std::vector<graph_store::ScoredNode> nearest = co_await nearest_nodes(std::move(embedding));
    std::vector<graph_store::EntityNode> nodes;
    std::unordered_map<std::string, double> scores;
    for (const auto& found : nearest) {
        // `emplace` keeps the first score when two nodes share an effective id, while `nodes`
        // still receives both.
        scores.emplace(found.node.effective_id(), found.score);
        nodes.push_back(found.node);
    }
    co_return co_await neighbourhood_nodes(graph_store_, std::move(nodes), path_depth_, limit_, std::move(scores));
}

kolv_core::Task<std::vector<graph_store::ScoredNode>> VectorContextRetriever::nearest_nodes(
    graph_store::Embedding embedding) {
    if (!vector_store_) co_return co_await graph_store_->vector_query(std::move(embedding), similarity_top_k_);
    const std::vector<vector_stores::VectorStoreHit> hits =
        co_await vector_store_->query(std::move(embedding), similarity_top_k_);
    std::vector<std::string> ids;
    std::unordered_map<std::string, double> scores;
    for (const auto& hit : hits) {
        ids.push_back(hit.node_id);
        scores.emplace(hit.node_id, hit.score);
    }
    // Ids the graph no longer holds are skipped.
    const std::vector<graph_store::EntityNode> stored = co_await graph_store_->get(std::move(ids));
    std::vector<graph_store::ScoredNode> nearest;
    for (const auto& node : stored) {
        const auto score = scores.find(node.effective_id());
        // Results follow the order that `get` returns, not re-sorted by score. A stored node whose
        // effective id matches no hit id is dropped.
        if (score != scores.end()) nearest.push_back({node, score->second});
    }
    co_return nearest;
}

}  // namespace kolv_graph::indices::property_graph
