#include "kolv_datastore/vector_data_store/vector_data_store.hpp"

#include <algorithm>
#include <cmath>

#include "kolv_core/errors.hpp"

namespace kolv_datastore::vector_data_store {

namespace {

using kolv_core::schema::ChunkPtr;
using kolv_inference::em_invoker::Vector;

double cosine_similarity(const Vector& a, const Vector& b) {
    double dot = 0, norm_a = 0, norm_b = 0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        norm_a += a[i] * a[i];
        norm_b += b[i] * b[i];
    }
    if (norm_a == 0 || norm_b == 0) return 0;
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

bool admitted(const kolv_core::Dict& metadata, const kolv_core::Dict* filters) {
    if (!filters) return true;
    for (const auto& [key, wanted] : *filters) {
        const kolv_core::Value* value = metadata.find(key);
        if (!value || !(*value == wanted)) return false;
    }
    return true;
}

ChunkPtr copy_of(const kolv_core::schema::Chunk& chunk) {
    return kolv_core::schema::make_chunk(chunk.id, chunk.content, std::make_shared<kolv_core::Dict>(*chunk.metadata));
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
        Vector embedding = co_await em_invoker_->invoke(chunk->content);
        entries_.push_back({copy_of(*chunk), std::move(embedding)});
    }
}

kolv_core::Task<std::vector<ChunkPtr>> InMemoryVectorDataStore::query(std::string query, std::int64_t top_k,
                                                                       kolv_core::DictPtr retrieval_params) {
    const Vector query_embedding = co_await em_invoker_->invoke(query);
    std::vector<std::pair<double, const Entry*>> scored;
    for (const auto& entry : entries_) {
        if (admitted(*entry.chunk->metadata, retrieval_params.get())) {
            scored.emplace_back(cosine_similarity(query_embedding, entry.embedding), &entry);
        }
    }
    const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(top_k, 0, static_cast<std::int64_t>(scored.size())));
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<ChunkPtr> result;
    result.reserve(count);
    for (std::size_t i = 0; i < count; ++i) result.push_back(copy_of(*scored[i].second->chunk));
    co_return result;
}

}  // namespace kolv_datastore::vector_data_store
