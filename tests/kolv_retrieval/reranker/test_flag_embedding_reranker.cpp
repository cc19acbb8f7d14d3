/*
 * Tests FlagEmbeddingReranker over a scripted cross-encoder and over a randomly generated model
 * folder loaded by the native runtime. ScriptedReranker injects a ScriptedModel through the
 * constructor that takes a model, then hands it back by downcasting reranker(), so tests can
 * inspect the (query, content) pairs it received. chunks_named makes one chunk per id letter, and
 * ids_of reads a result's order back as a string. The folder test gets its expected order by
 * scoring directly with CrossEncoder and stable-sorting those scores.
 */
#include "kolv_retrieval/reranker/flag_embedding_reranker.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/cross_encoder.hpp"
#include "kolv_inference/cross_encoder/random_model.hpp"
#include "kolv_retrieval/reranker.hpp"
#include "support/run_task.hpp"

namespace {

namespace fs = std::filesystem;
using kolv_core::Dict;
using kolv_core::Value;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;
using kolv_retrieval::reranker::CrossEncoderModel;
using kolv_retrieval::reranker::FlagEmbeddingReranker;
using kolv_retrieval::reranker::QueryContextPair;
using kolv_test::run_task;

// Answers with scripted scores and records every call.
class ScriptedModel : public CrossEncoderModel {
public:
    explicit ScriptedModel(std::vector<double> scores) : scores_(std::move(scores)) {}
    // Returns the same scores whatever pairs arrive, so a score count different from the chunk
    // count can be provoked.
    std::vector<double> compute_score(const std::vector<QueryContextPair>& pairs) override {
        calls.push_back(pairs);
        return scores_;
    }
    std::vector<std::vector<QueryContextPair>> calls;

private:
    std::vector<double> scores_;
};

// The reranker over a scripted model, through the constructor for models made elsewhere.
class ScriptedReranker : public FlagEmbeddingReranker {
public:
    explicit ScriptedReranker(std::vector<double> scores)
        : ScriptedReranker(std::make_unique<ScriptedModel>(std::move(scores))) {}
    // The downcast holds because the only constructor that takes a model is private and accepts
    // only a ScriptedModel.
    ScriptedModel& model() const { return static_cast<ScriptedModel&>(reranker()); }

private:
    explicit ScriptedReranker(std::unique_ptr<ScriptedModel> model) : FlagEmbeddingReranker(std::move(model)) {}
};

std::vector<ChunkPtr> chunks_named(const std::string& ids) {
    std::vector<ChunkPtr> chunks;
    // Each id letter becomes a chunk with content "content of X".
    for (const char id : ids) chunks.push_back(make_chunk(std::string(1, id), std::string("content of ") + id));
    return chunks;
}

std::string ids_of(const std::vector<ChunkPtr>& chunks) {
    std::string ids;
    for (const auto& chunk : chunks) ids += chunk->id;
    return ids;
}

// Ties keep input order. In the last case the NaN scores of A and C sort after every number in
// input order, giving D(4), B(-1), A, C.
TEST(FlagEmbeddingReranker, OrdersByScoreHighestFirstAndStably) {
    const double nan = std::nan("");
    const struct {
        std::vector<double> scores;
        const char* order;
    } cases[] = {
        {{0.2, 0.7}, "BA"},
        {{1.0, 1.0, 0.5}, "ABC"},
        {{0.5, 1.0, 1.0}, "BCA"},
        {{-3.0, 2.0, 0.0}, "BCA"},
        {{nan, -1.0, nan, 4.0}, "DBAC"},
    };
    for (const auto& c : cases) {
        ScriptedReranker reranker(c.scores);
        // Takes one letter for each scripted score.
        const auto chunks = chunks_named(std::string("ABCD").substr(0, c.scores.size()));
        EXPECT_EQ(ids_of(run_task(reranker.rerank(chunks, "q"))), c.order);
        ASSERT_EQ(reranker.model().calls.size(), 1u);
        const auto& pairs = reranker.model().calls[0];
        ASSERT_EQ(pairs.size(), chunks.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            // Pairs reach the model in input order, each carrying the query and the chunk's
            // content.
            EXPECT_EQ(pairs[i].first, "q");
            EXPECT_EQ(pairs[i].second, chunks[i]->content);
        }
    }
}

TEST(FlagEmbeddingReranker, FewerThanTwoChunksComeBackWithoutAModelCall) {
    // No scores are scripted, so any model call would surface in calls.
    ScriptedReranker reranker(std::vector<double>{});
    EXPECT_TRUE(run_task(reranker.rerank({}, "q")).empty());
    const auto one = chunks_named("A");
    // A single chunk comes back as the same pointer, even without a query.
    EXPECT_EQ(run_task(reranker.rerank(one, std::nullopt)), one);
    EXPECT_TRUE(reranker.model().calls.empty());
}

TEST(FlagEmbeddingReranker, AScoreCountThatDiffersFromTheChunkCountIsAnError) {
    // Both too few and too many scores are rejected, and the message gives both counts.
    for (const std::vector<double>& scores : {std::vector<double>{1, 2}, std::vector<double>{1, 2, 3, 4}}) {
        ScriptedReranker reranker(scores);
        try {
            run_task(reranker.rerank(chunks_named("ABC"), "q"));
            FAIL() << "no error";
        } catch (const kolv_core::InvalidArgumentError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "The cross-encoder returned " + std::to_string(scores.size()) + " scores for 3 chunks.");
        }
    }
}

TEST(FlagEmbeddingReranker, TheSameChunkTwiceIsScoredTwiceAndNoChunkChanges) {
    ScriptedReranker reranker({0.1, 0.9, 0.5});
    auto chunks = chunks_named("AB");
    chunks[0]->metadata->set("source", "a.md");
    // Scores A=0.1, B=0.9 and the repeated A=0.5 give B, then the second A, then the first.
    const auto result = run_task(reranker.rerank({chunks[0], chunks[1], chunks[0]}, "q"));
    EXPECT_EQ(ids_of(result), "BAA");
    // The result holds the caller's chunk object itself, with metadata and content left unchanged.
    EXPECT_EQ(result[1], chunks[0]);
    EXPECT_EQ(*chunks[0]->metadata, (Dict{{"source", "a.md"}}));
    EXPECT_EQ(chunks[0]->content, "content of A");
    EXPECT_EQ(reranker.model().calls[0].size(), 3u);
}

TEST(FlagEmbeddingReranker, ADirectCallWithoutAQueryHandsTheAbsentQueryToTheModel) {
    ScriptedReranker reranker({0.0, 1.0});
    EXPECT_EQ(ids_of(run_task(reranker.rerank(chunks_named("AB"), std::nullopt))), "BA");
    // A direct rerank passes the absent query to the model as an empty optional in each pair.
    for (const auto& pair : reranker.model().calls[0]) EXPECT_FALSE(pair.first.has_value());
}

TEST(FlagEmbeddingReranker, ModelFailuresPassUnchanged) {
    class Failing : public CrossEncoderModel {
        std::vector<double> compute_score(const std::vector<QueryContextPair>&) override {
            // A non-library exception type shows that model errors are not wrapped.
            throw std::out_of_range("model failed");
        }
    };
    class Reranker : public FlagEmbeddingReranker {
    public:
        Reranker() : FlagEmbeddingReranker(std::make_unique<Failing>()) {}
    };
    Reranker reranker;
    EXPECT_THROW(run_task(reranker.rerank(chunks_named("AB"), "q")), std::out_of_range);
}

TEST(FlagEmbeddingReranker, RunsThroughTheRunHook) {
    ScriptedReranker reranker({0.2, 0.7});
    const auto chunks = chunks_named("AB");
    // The hook passes the query through with its spaces intact, but a missing query there is an
    // InvalidArgumentError.
    const Value result = run_task(reranker._run(Dict{{"chunks", kolv_core::schema::to_value(chunks)}, {"query", " q "}}));
    EXPECT_EQ(ids_of(kolv_core::schema::chunks_from_value(result)), "BA");
    EXPECT_EQ(reranker.model().calls[0][0].first, " q ");
    EXPECT_THROW(run_task(reranker._run(Dict{{"chunks", kolv_core::schema::to_value(chunks)}})),
                 kolv_core::InvalidArgumentError);
}

// ---- Over the native runtime and a generated model folder ----

fs::path generated_model(const std::string& name) {
    // The process id keeps concurrent runs from sharing a folder.
    const fs::path folder = fs::temp_directory_path() / ("kolv_flag_reranker_" + name + "_" + std::to_string(::getpid()));
    kolv_inference::cross_encoder::RandomModelOptions options;
    options.words = {"cats", "purr", "tea", "green", "dogs", "bark"};
    kolv_inference::cross_encoder::write_random_model(folder, options);
    return folder;
}

TEST(FlagEmbeddingReranker, LoadsAModelFolderAndScoresWithIt) {
    const fs::path folder = generated_model("load");
    const auto chunks = chunks_named("ABCD");
    chunks[0]->content = "cats purr";
    chunks[1]->content = "green tea";
    chunks[2]->content = "dogs bark loudly";
    chunks[3]->content = "tea for cats";
    const auto model = kolv_inference::cross_encoder::CrossEncoder::load(folder, false);
    std::vector<kolv_inference::cross_encoder::TextPair> pairs;
    for (const auto& chunk : chunks) pairs.emplace_back("why do cats purr", chunk->content);
    const std::vector<double> scores = model.compute_score(pairs);
    std::vector<std::size_t> order = {0, 1, 2, 3};
    // A descending stable sort matches the reranker's tie rule, so equal scores resolve the same
    // way.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return scores[a] > scores[b]; });

    // Both precision settings must yield the order computed directly.
    for (const bool fp16 : {false, true}) {
        FlagEmbeddingReranker reranker(folder.string(), fp16);
        const auto result = run_task(reranker.rerank(chunks, "why do cats purr"));
        ASSERT_EQ(result.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(result[i], chunks[order[i]]) << "fp16=" << fp16;
    }
    FlagEmbeddingReranker reranker(folder.string());
    // A real model rejects an absent query rather than scoring it.
    EXPECT_THROW(run_task(reranker.rerank(chunks, std::nullopt)), kolv_core::InvalidArgumentError);
    fs::remove_all(folder);
}

TEST(FlagEmbeddingReranker, AModelPathWithoutAModelFailsConstruction) {
    // A path with no model fails in the constructor, not at the first rerank.
    EXPECT_THROW(FlagEmbeddingReranker("/nonexistent/model", true), kolv_core::InvalidArgumentError);
}

}  // namespace
