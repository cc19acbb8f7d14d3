#include "kolv_retrieval/constants.hpp"

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "kolv_datastore/constants.hpp"

namespace {

TEST(Constants, RepublishTheDataStoreDefaults) {
    EXPECT_EQ(kolv_retrieval::DEFAULT_TOP_K, kolv_datastore::DEFAULT_TOP_K);
    EXPECT_EQ(kolv_retrieval::DEFAULT_REQUEST_TIMEOUT, kolv_datastore::DEFAULT_REQUEST_TIMEOUT);
}

TEST(Constants, ChunkMetadataKeys) {
    EXPECT_EQ(std::string(kolv_retrieval::DUPES_METADATA), "dupes");
    EXPECT_EQ(std::string(kolv_retrieval::MERGED_IDS_METADATA), "merged_ids");
}

// Retrievers hand out copies; what a copy's holder writes never reaches the shared default (the
// retriever side of this is covered with a mutating store in the vector retriever tests).
TEST(Constants, DefaultRetrievalParamsStayEmpty) {
    static_assert(std::is_const_v<decltype(kolv_retrieval::DEFAULT_RETRIEVAL_PARAMS)>);
    for (int i = 0; i < 3; ++i) {
        kolv_core::Dict copy(kolv_retrieval::DEFAULT_RETRIEVAL_PARAMS);
        copy.set("added", i);
        EXPECT_TRUE(kolv_retrieval::DEFAULT_RETRIEVAL_PARAMS.empty());
    }
}

}  // namespace
