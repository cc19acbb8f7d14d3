/*
 * Reorders chunks by cross-encoder scores of (query, chunk content) pairs, using ranks_before,
 * with ties kept in input order. The model sits behind the CrossEncoderModel interface. It is
 * either loaded from a path into the native runtime when the build enables it, or handed in by the
 * caller. rerank builds one pair per chunk, checks that one score came back per chunk, and
 * reorders the chunk pointers through a stable index sort.
 */
#include "kolv_retrieval/reranker/flag_embedding_reranker.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/cosine.hpp"
#include "kolv_core/utils/imports.hpp"

#ifndef KOLV_WITH_CROSS_ENCODER
// Without the flag the build carries no runtime, and loading from a path throws RuntimeError.
#define KOLV_WITH_CROSS_ENCODER 0
#endif
#if KOLV_WITH_CROSS_ENCODER
#include "kolv_inference/cross_encoder/cross_encoder.hpp"
#endif

namespace kolv_retrieval::reranker {

using kolv_core::schema::ChunkPtr;

namespace {

#if KOLV_WITH_CROSS_ENCODER
// The native runtime behind the reranker's model interface.
class NativeCrossEncoder : public CrossEncoderModel {
public:
    NativeCrossEncoder(const std::string& model_path, bool use_fp16)
        : model_(kolv_inference::cross_encoder::CrossEncoder::load(model_path, use_fp16)) {}

    std::vector<double> compute_score(const std::vector<QueryContextPair>& pairs) override {
        std::vector<kolv_inference::cross_encoder::TextPair> texts;
        texts.reserve(pairs.size());
        for (const QueryContextPair& pair : pairs) {
            // The native runtime needs a query text, so a pair with no query is rejected before
            // anything is scored.
            if (!pair.first) {
                throw kolv_core::InvalidArgumentError("The cross-encoder needs a query text in every pair.",
                                                      nullptr);
            }
            texts.emplace_back(*pair.first, pair.second);
        }
        return model_.compute_score(texts);
    }

private:
    kolv_inference::cross_encoder::CrossEncoder model_;
};
#endif

std::unique_ptr<CrossEncoderModel> load_model(const std::string& model_path, bool use_fp16) {
    // The optional-package check runs before the build check, so its error comes first.
    kolv_core::utils::check_optional_packages("FlagEmbedding", "flag_embedding");
#if KOLV_WITH_CROSS_ENCODER
    return std::make_unique<NativeCrossEncoder>(model_path, use_fp16);
#else
    (void)model_path;
    (void)use_fp16;
    throw kolv_core::RuntimeError("This build of the rerankers has no cross-encoder runtime.", nullptr);
#endif
}

std::vector<QueryContextPair> query_context_pairs(const std::vector<ChunkPtr>& chunks,
                                                  const std::optional<std::string>& query) {
    std::vector<QueryContextPair> pairs;
    pairs.reserve(chunks.size());
    // Every pair shares the same query, which may be absent.
    for (const ChunkPtr& chunk : chunks) pairs.emplace_back(query, chunk->content);
    return pairs;
}

void check_score_count(const std::vector<double>& scores, const std::vector<ChunkPtr>& chunks) {
    if (scores.size() != chunks.size()) {
        throw kolv_core::InvalidArgumentError("The cross-encoder returned " + std::to_string(scores.size()) +
                                                  " scores for " + std::to_string(chunks.size()) + " chunks.",
                                              nullptr);
    }
}

std::vector<ChunkPtr> sorted_by_score(const std::vector<ChunkPtr>& chunks, const std::vector<double>& scores) {
    std::vector<std::size_t> order(chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Indices are sorted rather than chunks, so scores[a] stays matched to chunks[a]. stable_sort
    // keeps equally ranked chunks in their input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return kolv_core::utils::ranks_before(scores[a], scores[b]);
    });
    std::vector<ChunkPtr> sorted;
    sorted.reserve(order.size());
    for (const std::size_t i : order) sorted.push_back(chunks[i]);
    return sorted;
}

}  // namespace

FlagEmbeddingReranker::FlagEmbeddingReranker(std::string model_path, bool use_fp16)
    : reranker_(load_model(model_path, use_fp16)) {}

FlagEmbeddingReranker::FlagEmbeddingReranker(std::unique_ptr<CrossEncoderModel> reranker)
    : reranker_(std::move(reranker)) {
    // The check runs after the member is set, so a null model fails construction rather than the
    // first rerank.
    if (!reranker_) throw kolv_core::InvalidArgumentError("FlagEmbeddingReranker needs a model.", nullptr);
}

kolv_core::Task<std::vector<ChunkPtr>> FlagEmbeddingReranker::rerank(std::vector<ChunkPtr> chunks,
                                                                     std::optional<std::string> query) {
    // Zero or one chunk is returned as it is, without calling the model, so the query check in the
    // native runtime never runs.
    if (chunks.size() < 2) co_return chunks;
    const std::vector<QueryContextPair> pairs = query_context_pairs(chunks, query);
    // Scoring is a plain call inside the coroutine, so the task does not suspend while the model
    // runs.
    const std::vector<double> scores = reranker_->compute_score(pairs);
    check_score_count(scores, chunks);
    co_return sorted_by_score(chunks, scores);
}

}  // namespace kolv_retrieval::reranker
