/*
 * Adapts an embedding invoker to the graph framework's embedding model by forwarding each text to
 * the invoker and returning its vector. The constructor rejects a null invoker, so embed needs no
 * check.
 */
#include "kolv_graph/adapters/em_invoker_embedding_model.hpp"

#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_graph::adapters {

EMInvokerEmbeddingModel::EMInvokerEmbeddingModel(std::shared_ptr<kolv_inference::em_invoker::BaseEMInvoker> em_invoker)
    : em_invoker_(std::move(em_invoker)) {
    if (!em_invoker_) {
        throw kolv_core::InvalidArgumentError("EMInvokerEmbeddingModel needs an embedding invoker.", nullptr);
    }
}

kolv_core::Task<graph_store::Embedding> EMInvokerEmbeddingModel::embed(std::string text) {
    co_return co_await em_invoker_->invoke(std::move(text));
}

}  // namespace kolv_graph::adapters
