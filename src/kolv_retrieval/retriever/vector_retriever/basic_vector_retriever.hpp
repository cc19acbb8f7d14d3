// BasicVectorRetriever: retrieval from one vector data store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kolv_datastore/vector_data_store/vector_data_store.hpp"
#include "kolv_retrieval/retriever/vector_retriever/vector_retriever.hpp"

namespace kolv_retrieval::retriever::vector_retriever {

class BasicVectorRetriever : public BaseVectorRetriever {
public:
    explicit BasicVectorRetriever(std::shared_ptr<kolv_datastore::vector_data_store::BaseVectorDataStore> data_store);

    // Asks the data store for `top_k` chunks and hands back its list unchanged. Absent retrieval
    // parameters become a new empty map; a given map is passed on as the caller's own object.
    kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> _retrieve(
        std::string query, std::int64_t top_k = DEFAULT_TOP_K, kolv_core::DictPtr retrieval_params = nullptr,
        kolv_core::Value event_emitter = {}) const override;
};

}  // namespace kolv_retrieval::retriever::vector_retriever
