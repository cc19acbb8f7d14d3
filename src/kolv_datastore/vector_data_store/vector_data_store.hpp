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
// A stored embedding of zero norm scores not-a-number and ranks after every number; equal scores
// keep the order in which the chunks were added. An embedding whose length differs from the
// query's is an InvalidArgumentError.
class InMemoryVectorDataStore : public BaseVectorDataStore {
public:
    explicit InMemoryVectorDataStore(std::shared_ptr<kolv_inference::em_invoker::BaseEMInvoker> em_invoker);

    kolv_core::Task<void> add_chunks(std::vector<kolv_core::schema::ChunkPtr> chunks);
    std::size_t size() const noexcept { return chunks_.size(); }

    kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> query(
        std::string query, std::int64_t top_k, kolv_core::DictPtr retrieval_params) override;
    std::string type_name() const override;

private:
    // Stored chunk i has its embedding at [offsets_[i], offsets_[i + 1]) of `embeddings_` and its
    // norm, taken once when it was added, at norms_[i]: a scan without filters reads these alone.
    std::vector<kolv_core::schema::ChunkPtr> chunks_;
    std::vector<double> embeddings_;
    std::vector<std::size_t> offsets_{0};
    std::vector<double> norms_;

    struct Scored {
        double score;
        std::size_t entry;
    };
    std::vector<Scored> best_entries(const kolv_inference::em_invoker::Vector& query_embedding,
                                     std::size_t count, const kolv_core::Dict* filters) const;

    std::shared_ptr<kolv_inference::em_invoker::BaseEMInvoker> em_invoker_;
};

}  // namespace kolv_datastore::vector_data_store
