// The host's embedding invoker as the property-graph framework's embedding model.
#pragma once

#include <memory>
#include <string>

#include "kolv_graph/embeddings/embedding_model.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"

namespace kolv_graph::adapters {

class EMInvokerEmbeddingModel : public embeddings::EmbeddingModel {
public:
    // A null invoker is an InvalidArgumentError.
    explicit EMInvokerEmbeddingModel(std::shared_ptr<kolv_inference::em_invoker::BaseEMInvoker> em_invoker);

    kolv_core::Task<graph_store::Embedding> embed(std::string text) override;

private:
    std::shared_ptr<kolv_inference::em_invoker::BaseEMInvoker> em_invoker_;
};

}  // namespace kolv_graph::adapters
