// SimilarityBasedReranker: reorders chunks by the similarity of their embeddings to the query's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/task.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_retrieval/reranker/reranker.hpp"

namespace kolv_retrieval::reranker {

using Embedding = kolv_inference::em_invoker::Vector;
using EMInvokerPtr = std::shared_ptr<kolv_inference::em_invoker::BaseEMInvoker>;

// Score of a chunk from the query embedding (first) and the chunk embedding; higher is closer.
using SimilarityFunc = std::function<double(const Embedding&, const Embedding&)>;

class SimilarityBasedReranker : public BaseReranker {
public:
    // With the shared default similarity: the cosine of the two embeddings.
    explicit SimilarityBasedReranker(EMInvokerPtr embeddings);
    // With the caller's similarity; an empty function is an InvalidArgumentError
    // "similarity_func must be a callable".
    SimilarityBasedReranker(EMInvokerPtr embeddings, SimilarityFunc similarity_func);

    // The default similarity, one function shared by every instance: cosine similarity in double
    // precision; a zero-norm embedding scores not-a-number.
    static const SimilarityFunc& default_similarity();

    // A new list of the chunks, best score first; equal scores keep their order and not-a-number
    // scores come after every number. Embedding requests are made one after another: the query
    // (unless it is the cached one), then each chunk's content. A direct call with an absent query
    // and at least one chunk is an InvalidArgumentError: there is no text to embed.
    kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> rerank(
        std::vector<kolv_core::schema::ChunkPtr> chunks, std::optional<std::string> query = std::nullopt) override;

    const SimilarityFunc& similarity_func() const noexcept { return similarity_func_; }
    const EMInvokerPtr& embeddings() const noexcept { return embeddings_; }
    // The cached query and its embedding; both absent until the first chunk is scored.
    const std::optional<std::string>& _query() const noexcept { return query_; }
    std::shared_ptr<const Embedding> _query_embedding() const noexcept { return query_embedding_; }

private:
    kolv_inference::em_invoker::BaseEMInvoker& invoker() const;
    // The chunk's score against the embedding of `query`, filling the one-entry cache first when
    // `query` is not the cached one.
    kolv_core::Task<double> _calculate_score(kolv_core::schema::ChunkPtr chunk, std::string query);

    SimilarityFunc similarity_func_;
    EMInvokerPtr embeddings_;
    std::optional<std::string> query_;
    std::shared_ptr<const Embedding> query_embedding_;
};

}  // namespace kolv_retrieval::reranker
