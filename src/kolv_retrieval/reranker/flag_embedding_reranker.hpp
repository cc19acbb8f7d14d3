// FlagEmbeddingReranker: reorders chunks by the scores of a cross-encoder that reads the query and
// each chunk's content together. The native runtime that loads the model stays behind
// CrossEncoderModel, so including this header needs neither the runtime nor its libraries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/task.hpp"
#include "kolv_retrieval/reranker/reranker.hpp"

namespace kolv_retrieval::reranker {

// A query and one chunk's content; the query is absent only in a direct call without one.
using QueryContextPair = std::pair<std::optional<std::string>, std::string>;

// The cross-encoder as the reranker uses it.
class CrossEncoderModel {
public:
    virtual ~CrossEncoderModel() = default;
    // One score per pair, in pair order; higher means more relevant.
    virtual std::vector<double> compute_score(const std::vector<QueryContextPair>& pairs) = 0;
};

class FlagEmbeddingReranker : public BaseReranker {
public:
    // Checks that the cross-encoder runtime is built in (the optional-package check's RuntimeError
    // otherwise, before anything is loaded), then loads the model folder once. `use_fp16` keeps
    // the weights in 16-bit floating point in memory.
    explicit FlagEmbeddingReranker(std::string model_path, bool use_fp16 = true);

    // Fewer than two chunks come back as they are, without a model call. Otherwise one synchronous
    // scoring call for all (query, content) pairs, and a new list best score first: equal scores
    // keep their order, not-a-number scores come after every number. A score count that differs
    // from the chunk count is an InvalidArgumentError.
    kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> rerank(
        std::vector<kolv_core::schema::ChunkPtr> chunks, std::optional<std::string> query = std::nullopt) override;

    // The model every rerank of this instance uses.
    CrossEncoderModel& reranker() const noexcept { return *reranker_; }

protected:
    // Over a model made elsewhere (a host's own cross-encoder, a test's scripted one).
    explicit FlagEmbeddingReranker(std::unique_ptr<CrossEncoderModel> reranker);

private:
    std::unique_ptr<CrossEncoderModel> reranker_;
};

}  // namespace kolv_retrieval::reranker
