// VectorContextRetriever: the neighbourhood of the nodes nearest to the query's embedding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kolv_core/value.hpp"
#include "kolv_graph/embeddings/embedding_model.hpp"
#include "kolv_graph/graph_store/property_graph_store.hpp"
#include "kolv_graph/indices/property_graph/base_pg_retriever.hpp"
#include "kolv_graph/vector_stores/vector_store.hpp"

namespace kolv_graph::indices::property_graph {

class VectorContextRetriever : public BasePGRetriever {
public:
    // Options in `kwargs`: `similarity_top_k` (nearest nodes, default 4), `path_depth` (hops,
    // default 1) and `limit` (triplets, default 30). With a vector store the nearest nodes are looked
    // up there, otherwise in the graph store. A repeated or unknown option is a TypeError; a null
    // graph store an InvalidArgumentError.
    VectorContextRetriever(std::shared_ptr<graph_store::PropertyGraphStore> graph_store,
                           std::shared_ptr<vector_stores::VectorStore> vector_store,
                           std::shared_ptr<embeddings::EmbeddingModel> embed_model, kolv_core::Dict kwargs = {});

    // Embeds the query, finds the nearest nodes and returns their neighbourhood as
    // "subject -> relation -> object" nodes, nearest first. Without an embedding model nothing is
    // near the query: no nodes.
    kolv_core::Task<Nodes> aretrieve(std::string query) override;

    std::int64_t similarity_top_k() const noexcept { return similarity_top_k_; }
    std::int64_t path_depth() const noexcept { return path_depth_; }

private:
    kolv_core::Task<std::vector<graph_store::ScoredNode>> nearest_nodes(graph_store::Embedding embedding);

    std::shared_ptr<graph_store::PropertyGraphStore> graph_store_;
    std::shared_ptr<vector_stores::VectorStore> vector_store_;
    std::shared_ptr<embeddings::EmbeddingModel> embed_model_;
    std::int64_t similarity_top_k_;
    std::int64_t path_depth_;
    std::int64_t limit_;
};

}  // namespace kolv_graph::indices::property_graph
