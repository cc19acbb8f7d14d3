#include "kolv_retrieval/retriever/vector_retriever/basic_vector_retriever.hpp"

#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_retrieval::retriever::vector_retriever {

namespace {

using kolv_core::DictPtr;
using kolv_datastore::vector_data_store::BaseVectorDataStore;

// A fresh copy of the default for every retrieval without parameters, so no data store can change
// the shared default; a given map stays the caller's own object.
DictPtr handle_params(DictPtr retrieval_params) {
    if (!retrieval_params) return std::make_shared<kolv_core::Dict>(DEFAULT_RETRIEVAL_PARAMS);
    return retrieval_params;
}

}  // namespace

BasicVectorRetriever::BasicVectorRetriever(std::shared_ptr<BaseVectorDataStore> data_store)
    : BaseVectorRetriever(kolv_core::Value(std::move(data_store))) {}

kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> BasicVectorRetriever::_retrieve(
    std::string query, std::int64_t top_k, DictPtr retrieval_params, kolv_core::Value) const {
    // Held for the whole query, so the store outlives its own call.
    const auto store = data_store().as<BaseVectorDataStore>();
    if (!store) {
        throw kolv_core::TypeError("The `data_store` must be a vector data store, got " + data_store().type_form() +
                                   ".");
    }
    DictPtr params = handle_params(std::move(retrieval_params));
    co_return co_await store->query(std::move(query), top_k, std::move(params));
}

}  // namespace kolv_retrieval::retriever::vector_retriever
