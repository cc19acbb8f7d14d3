// Built with the cross-encoder runtime switched off (KOLV_WITH_CROSS_ENCODER=0) and not linked: the
// rerankers package still builds and its embedding reranker works, while the cross-encoder
// reranker raises the optional-component check's error before loading anything.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/imports.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_retrieval/reranker.hpp"
#include "support/run_task.hpp"

namespace {

constexpr char MISSING[] =
    "The optional component 'FlagEmbedding' is not built into this installation. Rebuild with "
    "-DKOLV_WITH_CROSS_ENCODER=ON (feature group 'flag_embedding') to add it.";

TEST(WithoutCrossEncoder, TheCheckNamesTheBuildOption) {
    try {
        kolv_core::utils::check_optional_packages("FlagEmbedding", "flag_embedding");
        FAIL() << "no error";
    } catch (const kolv_core::RuntimeError& error) {
        EXPECT_STREQ(error.what(), MISSING);
    }
}

TEST(WithoutCrossEncoder, TheCrossEncoderRerankerRaisesTheChecksError) {
    // Even a path that does not exist: nothing is looked at before the check.
    try {
        kolv_retrieval::reranker::FlagEmbeddingReranker reranker("/nonexistent/model", false);
        FAIL() << "constructed";
    } catch (const kolv_core::RuntimeError& error) {
        EXPECT_STREQ(error.what(), MISSING);
    }
}

TEST(WithoutCrossEncoder, TheSimilarityRerankerStillWorks) {
    kolv_retrieval::reranker::SimilarityBasedReranker reranker(
        std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>(32));
    const auto chunks = {kolv_core::schema::make_chunk("a", "green tea"), kolv_core::schema::make_chunk("b", "cats purr")};
    const auto result = kolv_test::run_task(reranker.rerank(chunks, "why do cats purr"));
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0]->id, "b");
}

}  // namespace
