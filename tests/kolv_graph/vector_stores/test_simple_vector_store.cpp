/*
 * Tests the in-memory vector store: embeddings are kept by node id, a query ranks them by cosine
 * similarity best first and returns at most k hits, adding an id again replaces its embedding, and
 * a query whose length differs from the stored ones is refused.
 */
#include "kolv_graph/vector_stores/simple_vector_store.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_graph::graph_store::Embedding;
using kolv_graph::vector_stores::SimpleVectorStore;
using kolv_graph::vector_stores::VectorStoreHit;
using kolv_test::run_task;

std::vector<std::string> ids(const std::vector<VectorStoreHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.node_id);
    return out;
}

TEST(SimpleVectorStore, RanksByCosineBestFirst) {
    SimpleVectorStore store;
    run_task(store.add("east", Embedding{1, 0}));
    run_task(store.add("north", Embedding{0, 1}));
    run_task(store.add("zero", Embedding{0, 0}));
    run_task(store.add("north-east", Embedding{1, 1}));
    // For the query (1, 0.1), of length about 1.005, the cosines are east 0.995, north-east 1.1 /
    // (1.005 × 1.414) ≈ 0.774 and north 0.0995; zero has no direction, so its score is NaN and it
    // ranks last.
    const auto hits = run_task(store.query(Embedding{1, 0.1}, 10));
    EXPECT_EQ(ids(hits), (std::vector<std::string>{"east", "north-east", "north", "zero"}));
    EXPECT_TRUE(std::isnan(hits.back().score));
    EXPECT_EQ(ids(run_task(store.query(Embedding{1, 0.1}, 1))), std::vector<std::string>{"east"});
    // k 0 returns no hits at all.
    EXPECT_TRUE(run_task(store.query(Embedding{1, 0}, 0)).empty());
}

TEST(SimpleVectorStore, AddingAnIdAgainReplacesItsEmbedding) {
    SimpleVectorStore store;
    run_task(store.add("a", Embedding{1, 0}));
    run_task(store.add("b", Embedding{0, 1}));
    // Re-adding "a" points it the other way: the count stays 2 and the query (-1, 0) now finds "a"
    // first.
    run_task(store.add("a", Embedding{-1, 0}));
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(ids(run_task(store.query(Embedding{-1, 0}, 1))), std::vector<std::string>{"a"});
}

TEST(SimpleVectorStore, EmbeddingOfAnotherLengthIsRejected) {
    SimpleVectorStore store;
    run_task(store.add("a", Embedding{1, 0}));
    // Stored length 2, query length 3.
    EXPECT_THROW(run_task(store.query(Embedding{1, 0, 0}, 1)), kolv_core::InvalidArgumentError);
}

}  // namespace
