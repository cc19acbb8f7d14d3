#include "kolv_datastore/vector_data_store/vector_data_store.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/cosine.hpp"

namespace kolv_datastore::vector_data_store {

namespace {

using kolv_core::schema::ChunkPtr;
using kolv_core::utils::ranks_before;
using kolv_inference::em_invoker::Vector;

bool admitted(const kolv_core::Dict& metadata, const kolv_core::Dict& filters) {
    for (const auto& [key, wanted] : filters) {
        const kolv_core::Value* value = metadata.find(key);
        if (!value || !(*value == wanted)) return false;
    }
    return true;
}

ChunkPtr copy_of(const kolv_core::schema::Chunk& chunk) {
    return kolv_core::schema::make_chunk(chunk.id, chunk.content, std::make_shared<kolv_core::Dict>(*chunk.metadata));
}

void require_same_length(std::size_t query_size, std::size_t stored_size) {
    if (query_size == stored_size) return;
    throw kolv_core::InvalidArgumentError("cannot compare vectors of lengths " + std::to_string(query_size) +
                                              " and " + std::to_string(stored_size),
                                          nullptr);
}

}  // namespace

std::string BaseVectorDataStore::type_name() const {
    return "kolv_datastore.vector_data_store.vector_data_store.BaseVectorDataStore";
}

InMemoryVectorDataStore::InMemoryVectorDataStore(std::shared_ptr<kolv_inference::em_invoker::BaseEMInvoker> em_invoker)
    : em_invoker_(std::move(em_invoker)) {
    if (!em_invoker_) throw kolv_core::InvalidArgumentError("InMemoryVectorDataStore needs an embedding invoker", nullptr);
}

std::string InMemoryVectorDataStore::type_name() const {
    return "kolv_datastore.vector_data_store.vector_data_store.InMemoryVectorDataStore";
}

kolv_core::Task<void> InMemoryVectorDataStore::add_chunks(std::vector<ChunkPtr> chunks) {
    for (auto& chunk : chunks) {
        if (!chunk) throw kolv_core::InvalidArgumentError("cannot store a null chunk", nullptr);
        const Vector embedding = co_await em_invoker_->invoke(chunk->content);
        chunks_.push_back(copy_of(*chunk));
        embeddings_.insert(embeddings_.end(), embedding.begin(), embedding.end());
        offsets_.push_back(embeddings_.size());
        norms_.push_back(kolv_core::utils::norm(embedding));
    }
}

kolv_core::Task<std::vector<ChunkPtr>> InMemoryVectorDataStore::query(std::string query, std::int64_t top_k,
                                                                       kolv_core::DictPtr retrieval_params) {
    const Vector query_embedding = co_await em_invoker_->invoke(query);
    const auto count = static_cast<std::size_t>(
        std::clamp<std::int64_t>(top_k, 0, static_cast<std::int64_t>(chunks_.size())));
    const kolv_core::Dict* filters = retrieval_params && !retrieval_params->empty() ? retrieval_params.get() : nullptr;
    std::vector<ChunkPtr> result;
    result.reserve(count);
    for (const Scored& scored : best_entries(query_embedding, count, filters)) {
        result.push_back(copy_of(*chunks_[scored.entry]));
    }
    co_return result;
}

// The `count` best admitted entries, best first, kept in a heap whose top is the worst of them.
// An entry replaces the top only when it ranks strictly before it, so among equal scores the
// earlier entry stays.
std::vector<InMemoryVectorDataStore::Scored> InMemoryVectorDataStore::best_entries(
    const Vector& query_embedding, std::size_t count, const kolv_core::Dict* filters) const {
    const auto better = [](const Scored& a, const Scored& b) {
        return ranks_before(a.score, b.score) || (!ranks_before(b.score, a.score) && a.entry < b.entry);
    };
    std::vector<Scored> best;
    if (count == 0) return best;
    best.reserve(count);
    const std::span<const double> query_span(query_embedding);
    const double query_norm = kolv_core::utils::norm(query_embedding);
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        if (filters && !admitted(*chunks_[i]->metadata, *filters)) continue;
        const std::span<const double> embedding(embeddings_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
        require_same_length(query_embedding.size(), embedding.size());
        const double score =
            kolv_core::utils::cosine_from_parts(kolv_core::utils::dot(query_span, embedding), query_norm, norms_[i]);
        if (best.size() < count) {
            best.push_back({score, i});
            std::push_heap(best.begin(), best.end(), better);
        } else if (ranks_before(score, best.front().score)) {
            std::pop_heap(best.begin(), best.end(), better);
            best.back() = {score, i};
            std::push_heap(best.begin(), best.end(), better);
        }
    }
    std::sort_heap(best.begin(), best.end(), better);
    return best;
}

}  // namespace kolv_datastore::vector_data_store
