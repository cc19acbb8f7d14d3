// Vector data stores: chunks found by the similarity of their embeddings to a query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"

namespace kolv_datastore::vector_data_store {

class BaseVectorDataStore : public kolv_core::Object {
public:
    // The `top_k` chunks nearest to the query, best first, among those the retrieval parameters
    // admit. The parameter map is the caller's own.
    virtual kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> query(
        std::string query, std::int64_t top_k, kolv_core::DictPtr retrieval_params) = 0;
    std::string type_name() const override;
};

// Keeps chunks and their embeddings in memory; ranks by cosine similarity. Of the retrieval
// parameters, "filters" is a list of conditions on chunk metadata ({"field", "operator", "value"};
// operators eq, neq, gt, gte, lt, lte, in, nin, like) that must all hold, "sort" a list of
// {"field", "order"} that orders the top-k found, "query" is ignored, and every other entry is an
// equality filter on the metadata key of its name. Returned chunks are new records with a copy of
// the stored metadata, so callers may change them freely.
class InMemoryVectorDataStore : public BaseVectorDataStore {
public:
    explicit InMemoryVectorDataStore(std::shared_ptr<kolv_inference::em_invoker::BaseEMInvoker> em_invoker);

    kolv_core::Task<void> add_chunks(std::vector<kolv_core::schema::ChunkPtr> chunks);
    std::size_t size() const noexcept { return entries_.size(); }

    kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> query(
        std::string query, std::int64_t top_k, kolv_core::DictPtr retrieval_params) override;
    std::string type_name() const override;

private:
    struct Entry {
        kolv_core::schema::ChunkPtr chunk;
        kolv_inference::em_invoker::Vector embedding;
    };
    std::shared_ptr<kolv_inference::em_invoker::BaseEMInvoker> em_invoker_;
    std::vector<Entry> entries_;
};

}  // namespace kolv_datastore::vector_data_store
