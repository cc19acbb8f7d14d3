/*
 * Scores each chunk by comparing an embedding of its content with the embedding of the query, then
 * returns the chunks in descending score order. `rerank` awaits `_calculate_score` for one chunk
 * at a time. That call embeds the query only when it differs from the cached one, then embeds the
 * chunk and applies the similarity function. Scores and chunks are paired by position and
 * stable-sorted with `ranks_before`. The cached query text and embedding are shared by every
 * rerank of an instance.
 */
#include "kolv_retrieval/reranker/similarity_based_reranker.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/cosine.hpp"

namespace kolv_retrieval::reranker {

using kolv_core::schema::ChunkPtr;

namespace {

struct ScoredChunk {
    double score;
    ChunkPtr chunk;
};

SimilarityFunc checked(SimilarityFunc similarity_func) {
    // Failing at construction keeps an empty function from ever reaching scoring.
    if (!similarity_func) throw kolv_core::InvalidArgumentError("similarity_func must be a callable", nullptr);
    return similarity_func;
}

// Pairs chunks and scores by position, stopping at the shorter of the two.
std::vector<ScoredChunk> pair_by_position(const std::vector<ChunkPtr>& chunks, const std::vector<double>& scores) {
    std::vector<ScoredChunk> pairs;
    // After a full rerank both lengths are equal; taking the minimum keeps the indexing in range
    // either way.
    const std::size_t count = std::min(chunks.size(), scores.size());
    pairs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) pairs.push_back({scores[i], chunks[i]});
    return pairs;
}

std::vector<ChunkPtr> sorted_best_first(std::vector<ScoredChunk> pairs) {
    // The stable sort keeps equal scores in input order: scores [0.5, 0.9, 0.5] give chunk 2, then
    // chunk 1, then chunk 3.
    std::stable_sort(pairs.begin(), pairs.end(), [](const ScoredChunk& a, const ScoredChunk& b) {
        return kolv_core::utils::ranks_before(a.score, b.score);
    });
    std::vector<ChunkPtr> sorted;
    sorted.reserve(pairs.size());
    // Moving out is allowed because `pairs` is a by-value local that is discarded afterwards.
    for (ScoredChunk& pair : pairs) sorted.push_back(std::move(pair.chunk));
    return sorted;
}

}  // namespace

SimilarityBasedReranker::SimilarityBasedReranker(EMInvokerPtr embeddings)
    : SimilarityBasedReranker(std::move(embeddings), default_similarity()) {}

SimilarityBasedReranker::SimilarityBasedReranker(EMInvokerPtr embeddings, SimilarityFunc similarity_func)
    : similarity_func_(checked(std::move(similarity_func))), embeddings_(std::move(embeddings)) {}

const SimilarityFunc& SimilarityBasedReranker::default_similarity() {
    // A static local is built once, on the first call, and then shared by every instance.
    static const SimilarityFunc similarity = [](const Embedding& query, const Embedding& chunk) {
        return kolv_core::utils::cosine_similarity(query, chunk);
    };
    return similarity;
}

kolv_core::Task<std::vector<ChunkPtr>> SimilarityBasedReranker::rerank(std::vector<ChunkPtr> chunks,
                                                                       std::optional<std::string> query) {
    // An empty list needs no query: the loop below never dereferences it, and an empty list comes
    // back.
    if (!chunks.empty() && !query) {
        throw kolv_core::InvalidArgumentError("SimilarityBasedReranker needs a query text to rerank against.",
                                              nullptr);
    }
    std::vector<double> scores;
    scores.reserve(chunks.size());
    for (const ChunkPtr& chunk : chunks) {
        scores.push_back(co_await _calculate_score(chunk, *query));
    }
    co_return sorted_best_first(pair_by_position(chunks, scores));
}

kolv_inference::em_invoker::BaseEMInvoker& SimilarityBasedReranker::invoker() const {
    // The constructor takes the invoker untested; a missing one fails at its first use, not as a crash.
    if (!embeddings_) throw kolv_core::InvalidArgumentError("SimilarityBasedReranker has no embedding invoker.", nullptr);
    return *embeddings_;
}

kolv_core::Task<double> SimilarityBasedReranker::_calculate_score(ChunkPtr chunk, std::string query) {
    // Each score uses the embedding of its own query: a rerank for another query may replace the
    // cache while this one waits for the chunk's embedding.
    std::shared_ptr<const Embedding> query_embedding;
    // An empty cache never equals a text, so the first score always embeds the query.
    if (query_ != query) {
        auto fresh = std::make_shared<const Embedding>(co_await invoker().invoke(query));
        // The cache changes only after the embedding arrives, so a failed request leaves the
        // previous query and embedding in place.
        query_embedding_ = fresh;
        query_ = query;
        query_embedding = std::move(fresh);
    } else {
        query_embedding = query_embedding_;
    }
    // Chunk embeddings are not cached: every call requests one, even for a chunk seen before.
    const Embedding chunk_embedding = co_await invoker().invoke(chunk->content);
    co_return similarity_func_(*query_embedding, chunk_embedding);
}

}  // namespace kolv_retrieval::reranker
