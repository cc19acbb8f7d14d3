/*
 * Tests SimilarityBasedReranker. It embeds the query through its invoker, then each chunk's
 * content in order, scores each chunk as similarity(query embedding, chunk embedding), and returns
 * the chunks highest first with ties kept in input order and NaN scores last. It keeps a one-entry
 * cache of the last query and its embedding, which `_query` and `_query_embedding` expose.
 * ScriptedEMInvoker records each request, can fail on one text and can suspend before answering,
 * so the tests can follow the requests and the cache. `first_component` makes a chunk's score the
 * first value of its scripted embedding.
 */
#include "kolv_retrieval/reranker/similarity_based_reranker.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_retrieval/reranker.hpp"
#include "kolv_retrieval/reranker/fake_em_invoker.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;
using kolv_retrieval::reranker::Embedding;
using kolv_retrieval::reranker::SimilarityBasedReranker;
using kolv_retrieval::reranker::SimilarityFunc;
using kolv_test::run_task;
using kolv_test::ScriptedEMInvoker;
using Strings = std::vector<std::string>;

// The first component of the chunk embedding is its score.
const SimilarityFunc first_component = [](const Embedding&, const Embedding& chunk) { return chunk[0]; };

// Each fixture has its own invoker, so request logs and failure settings never leak between cases.
struct Fixture {
    std::shared_ptr<ScriptedEMInvoker> invoker = std::make_shared<ScriptedEMInvoker>();
    std::vector<ChunkPtr> chunks;

    // Chunks "c0", "c1"... whose contents embed to their scores.
    explicit Fixture(const std::vector<double>& scores) {
        // The query "q" has a scripted embedding of its own, and the invoker is asked for it
        // before any chunk is scored.
        invoker->embeddings["q"] = {1.0};
        for (std::size_t i = 0; i < scores.size(); ++i) {
            const std::string id = "c" + std::to_string(i);
            // Chunk content "cN text" embeds to {score}, so with `first_component` the score is
            // exactly the value given.
            invoker->embeddings[id + " text"] = {scores[i]};
            chunks.push_back(make_chunk(id, id + " text"));
        }
    }
};

// Builds an expected result from indices into the fixture's chunks, and an index may repeat.
std::vector<ChunkPtr> pick(const std::vector<ChunkPtr>& chunks, const std::vector<std::size_t>& order) {
    std::vector<ChunkPtr> picked;
    for (const std::size_t i : order) picked.push_back(chunks[i]);
    return picked;
}

TEST(SimilarityBasedReranker, OrdersByScoreHighestFirstAndStably) {
    struct Case {
        std::vector<double> scores;
        std::vector<std::size_t> order;
    };
    const double nan = std::nan("");
    // Trace of the third case: 0.7 at indices 1 and 3 comes before 0.1 at 0 and 2, and each tie
    // keeps input order. In the NaN case, 0.5 and -1.0 come first and the two NaNs follow in their
    // input order 0, 2.
    const Case cases[] = {
        {{0.2, 0.9, 0.5}, {1, 2, 0}},
        {{0.5, 0.5, 0.5}, {0, 1, 2}},
        {{0.1, 0.7, 0.1, 0.7}, {1, 3, 0, 2}},
        {{-3.0, 2.0, 0.0}, {1, 2, 0}},
        {{nan, 0.5, nan, -1.0}, {1, 3, 0, 2}},
        {{0.3}, {0}},
    };
    for (const Case& c : cases) {
        Fixture f(c.scores);
        SimilarityBasedReranker reranker(f.invoker, first_component);
        EXPECT_EQ(run_task(reranker.rerank(f.chunks, "q")), pick(f.chunks, c.order));
    }
}

// An empty list returns before the invoker is touched, so the cache stays unset (nullopt and
// nullptr).
TEST(SimilarityBasedReranker, AnEmptyListMakesNoRequestAndLeavesTheCache) {
    Fixture f({});
    SimilarityBasedReranker reranker(f.invoker, first_component);
    EXPECT_TRUE(run_task(reranker.rerank({}, "q")).empty());
    EXPECT_TRUE(f.invoker->requests.empty());
    EXPECT_FALSE(reranker._query().has_value());
    EXPECT_EQ(reranker._query_embedding(), nullptr);
}

// The first call embeds "q" and then the chunk. The second call, with the same query, reuses the
// cache and embeds only the chunks.
TEST(SimilarityBasedReranker, EmbedsTheQueryOnceThenEachChunkInOrder) {
    Fixture f({0.1, 0.2});
    f.invoker->embeddings["b"] = {1.0};
    f.invoker->embeddings[" q "] = {1.0};
    SimilarityBasedReranker reranker(f.invoker, first_component);
    run_task(reranker.rerank({f.chunks[0]}, "q"));
    EXPECT_EQ(f.invoker->requests, (Strings{"q", "c0 text"}));
    EXPECT_EQ(reranker._query(), "q");

    f.invoker->requests.clear();
    run_task(reranker.rerank(f.chunks, "q"));
    EXPECT_EQ(f.invoker->requests, (Strings{"c0 text", "c1 text"}));

    f.invoker->requests.clear();
    // "b", then "q", then " q " are each embedded anew. The cache holds only the last query, so
    // "q" is requested again after "b". The key is the exact string, so " q " does not match "q".
    for (const char* query : {"b", "q", " q "}) run_task(reranker.rerank({f.chunks[0]}, query));
    EXPECT_EQ(f.invoker->requests, (Strings{"b", "c0 text", "q", "c0 text", " q ", "c0 text"}));
}

// Duplicates are not merged: each occurrence is embedded and returned. 0.9 beats 0.4, so c1 comes
// first and then c0 twice.
TEST(SimilarityBasedReranker, TheSameChunkTwiceIsEmbeddedTwiceAndReturnedTwice) {
    Fixture f({0.4, 0.9});
    SimilarityBasedReranker reranker(f.invoker, first_component);
    const auto result = run_task(reranker.rerank({f.chunks[0], f.chunks[1], f.chunks[0]}, "q"));
    EXPECT_EQ(result, pick(f.chunks, {1, 0, 0}));
    EXPECT_EQ(f.invoker->requests, (Strings{"q", "c0 text", "c1 text", "c0 text"}));
}

// The failure on c1 ends the rerank, and c2 is never requested. The query was cached before the
// chunk requests began, so the cache survives the failure.
TEST(SimilarityBasedReranker, AFailedChunkRequestEndsTheRerankAndKeepsTheNewQueryCached) {
    Fixture f({0.1, 0.2, 0.3});
    f.invoker->fail_on = "c1 text";
    SimilarityBasedReranker reranker(f.invoker, first_component);
    EXPECT_THROW(run_task(reranker.rerank(f.chunks, "q")), std::runtime_error);
    EXPECT_EQ(f.invoker->requests, (Strings{"q", "c0 text", "c1 text"}));
    EXPECT_EQ(reranker._query(), "q");
    ASSERT_NE(reranker._query_embedding(), nullptr);
    EXPECT_EQ(*reranker._query_embedding(), (Embedding{1.0}));
}

// The cache still holds "q", so a new query replaces it only after that query's embedding request
// succeeds.
TEST(SimilarityBasedReranker, AFailedQueryRequestLeavesTheCache) {
    Fixture f({0.1});
    SimilarityBasedReranker reranker(f.invoker, first_component);
    run_task(reranker.rerank(f.chunks, "q"));
    f.invoker->fail_on = "other";
    EXPECT_THROW(run_task(reranker.rerank(f.chunks, "other")), std::runtime_error);
    EXPECT_EQ(reranker._query(), "q");
}

// The similarity gets the query embedding (5.0) first and the chunk embedding second, once per
// chunk in input order. Returning the negated value puts 0.1 (score -0.1) ahead of 0.2 (score
// -0.2).
TEST(SimilarityBasedReranker, TheSimilarityGetsTheQueryEmbeddingFirst) {
    Fixture f({0.1, 0.2});
    f.invoker->embeddings["q"] = {5.0};
    std::vector<std::pair<double, double>> calls;
    SimilarityBasedReranker reranker(f.invoker, [&](const Embedding& query, const Embedding& chunk) {
        calls.emplace_back(query[0], chunk[0]);
        return -chunk[0];
    });
    EXPECT_EQ(run_task(reranker.rerank(f.chunks, "q")), pick(f.chunks, {0, 1}));
    EXPECT_EQ(calls, (std::vector<std::pair<double, double>>{{5.0, 0.1}, {5.0, 0.2}}));
}

// An empty function is refused at construction with an error that has no cause.
TEST(SimilarityBasedReranker, AnEmptySimilarityFunctionIsRejected) {
    auto invoker = std::make_shared<ScriptedEMInvoker>();
    try {
        SimilarityBasedReranker reranker(invoker, SimilarityFunc{});
        FAIL() << "no error";
    } catch (const kolv_core::InvalidArgumentError& error) {
        EXPECT_STREQ(error.what(), "similarity_func must be a callable");
        EXPECT_FALSE(error.cause());
    }
}

// Cosine of {1,2} against each vector: "same" gives 1, "orth" 0, "opposite" -1, and "zero" NaN.
// Vectors of different lengths throw.
TEST(SimilarityBasedReranker, TheDefaultIsTheSharedCosine) {
    auto invoker = std::make_shared<ScriptedEMInvoker>();
    invoker->embeddings = {{"q", {1.0, 2.0}}, {"same", {2.0, 4.0}}, {"orth", {-2.0, 1.0}},
                           {"opposite", {-1.0, -2.0}}, {"zero", {0.0, 0.0}}};
    const std::vector<ChunkPtr> chunks = {make_chunk("z", "zero"), make_chunk("o", "opposite"),
                                          make_chunk("r", "orth"), make_chunk("s", "same")};
    SimilarityBasedReranker reranker(invoker);
    const auto& similarity = reranker.similarity_func();
    EXPECT_NEAR(similarity({1.0, 2.0}, {2.0, 4.0}), 1.0, 1e-12);
    EXPECT_NEAR(similarity({1.0, 2.0}, {-2.0, 1.0}), 0.0, 1e-12);
    EXPECT_NEAR(similarity({1.0, 2.0}, {-1.0, -2.0}), -1.0, 1e-12);
    EXPECT_TRUE(std::isnan(similarity({1.0, 2.0}, {0.0, 0.0})));
    EXPECT_THROW(similarity({1.0}, {1.0, 2.0}), kolv_core::InvalidArgumentError);
    // A zero-norm embedding scores not-a-number and goes last.
    EXPECT_EQ(run_task(reranker.rerank(chunks, "q")), pick(chunks, {3, 2, 1, 0}));
}

// A null invoker is accepted. An empty list never reaches the invoker, so only a non-empty list
// fails.
TEST(SimilarityBasedReranker, AMissingInvokerFailsAtItsFirstUse) {
    SimilarityBasedReranker reranker(nullptr);
    EXPECT_TRUE(run_task(reranker.rerank({}, "q")).empty());
    EXPECT_THROW(run_task(reranker.rerank({make_chunk("a", "x")}, "q")), kolv_core::InvalidArgumentError);
}

// A missing query fails only for a non-empty list, and it fails before any embedding request.
TEST(SimilarityBasedReranker, ADirectCallWithoutAQueryIsAnErrorOnlyWhenThereIsSomethingToScore) {
    Fixture f({0.1});
    SimilarityBasedReranker reranker(f.invoker, first_component);
    EXPECT_TRUE(run_task(reranker.rerank({}, std::nullopt)).empty());
    EXPECT_THROW(run_task(reranker.rerank(f.chunks, std::nullopt)), kolv_core::InvalidArgumentError);
    EXPECT_TRUE(f.invoker->requests.empty());
}

// Through `_run`, the scores 0.2 and 0.9 order the chunks as c1, c0.
TEST(SimilarityBasedReranker, RunsThroughTheRunHook) {
    Fixture f({0.2, 0.9});
    SimilarityBasedReranker reranker(f.invoker, first_component);
    const Value result =
        run_task(reranker._run(Dict{{"chunks", kolv_core::schema::to_value(f.chunks)}, {"query", "q"}}));
    EXPECT_EQ(kolv_core::schema::chunks_from_value(result), pick(f.chunks, {1, 0}));
    EXPECT_EQ(reranker._format_output_event(Value::list()),
              "[Finished 'SimilarityBasedReranker'] Successfully reranked 0 chunks.");
}

// Two reranks for different queries overlap on one instance: each scores against its own query,
// while the cache's requests and contents stay those of the shared one-entry cache.
TEST(SimilarityBasedReranker, OverlappingReranksEachScoreAgainstTheirOwnQuery) {
    auto invoker = std::make_shared<ScriptedEMInvoker>();
    // Each request suspends before it answers, so the two reranks spawned below interleave on the
    // single io_context.
    invoker->yield_first = true;
    // The embeddings make "up" score x above y, and "down" score y above x, so each result shows
    // which query embedding its scores used.
    invoker->embeddings = {{"up", {1.0, 0.0}}, {"down", {0.0, 1.0}}, {"x", {1.0, 0.1}}, {"y", {0.1, 1.0}}};
    const std::vector<ChunkPtr> chunks = {make_chunk("y", "y"), make_chunk("x", "x")};
    SimilarityBasedReranker reranker(invoker);

    boost::asio::io_context io;
    auto first = boost::asio::co_spawn(io, reranker.rerank(chunks, "up"), boost::asio::use_future);
    auto second = boost::asio::co_spawn(io, reranker.rerank(chunks, "down"), boost::asio::use_future);
    // A single `run` drives both coroutines to completion on this thread, after which both futures
    // are ready.
    io.run();
    EXPECT_EQ(first.get(), pick(chunks, {1, 0}));
    EXPECT_EQ(second.get(), pick(chunks, {0, 1}));
    // The first rerank finds "down" cached at its second chunk and asks for "up" again.
    EXPECT_EQ(invoker->requests, (Strings{"up", "down", "y", "y", "up", "x", "x"}));
    // The first rerank's second request for "up" is the last query request made, so "up" is what
    // stays cached.
    EXPECT_EQ(reranker._query(), "up");
    EXPECT_EQ(*reranker._query_embedding(), (Embedding{1.0, 0.0}));
}

}  // namespace
