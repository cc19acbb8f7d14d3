// The embedding model the property-graph framework embeds queries and nodes with.
#pragma once

#include <string>

#include "kolv_core/task.hpp"
#include "kolv_graph/graph_store/types.hpp"

namespace kolv_graph::embeddings {

class EmbeddingModel {
public:
    virtual ~EmbeddingModel() = default;
    // The embedding of one text.
    virtual kolv_core::Task<graph_store::Embedding> embed(std::string text) = 0;
};

}  // namespace kolv_graph::embeddings
