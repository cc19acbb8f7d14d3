// End to end: vector retrieval over the in-memory store, then the similarity reranker, then the
// cross-encoder reranker over a generated model folder, each through the framework's run entry.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/event/event_emitter.hpp"
#include "kolv_core/utils/cosine.hpp"
#include "kolv_datastore/vector_data_store.hpp"
#include "kolv_inference/cross_encoder/cross_encoder.hpp"
#include "kolv_inference/cross_encoder/random_model.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_retrieval/reranker.hpp"
#include "kolv_retrieval/retriever/vector_retriever.hpp"
#include "support/run_task.hpp"

namespace {

namespace fs = std::filesystem;
using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;

// Keeps the list after each step so the test can recompute the expected ordering of each reranker
// from the step before it.
struct Stages {
    std::vector<ChunkPtr> retrieved, by_similarity, by_cross_encoder;
};

// The same emitter goes to all three runs, so its events pile up in run order, which the
// event-count check depends on.
Task<Stages> run_pipeline(std::shared_ptr<kolv_inference::em_invoker::HashingEMInvoker> embeddings, std::string folder,
                          std::shared_ptr<kolv_core::event::CollectingEventEmitter> emitter) {
    auto store = std::make_shared<kolv_datastore::vector_data_store::InMemoryVectorDataStore>(embeddings);
    std::vector<ChunkPtr> chunks = {
        make_chunk("1", "cats purr when they are content"), make_chunk("2", "dogs bark at the moon"),
        make_chunk("3", "green tea is steeped for three minutes"), make_chunk("4", "why cats purr is debated"),
        make_chunk("5", "a purr comes from the larynx of cats"), make_chunk("6", "tea and cats")};
    // The store must hold the chunks before retrieval runs, so adding them is awaited first.
    co_await store->add_chunks(chunks);

    Stages stages;
    kolv_retrieval::retriever::vector_retriever::BasicVectorRetriever retriever(store);
    // `top_k` 4 of the six stored chunks, so the rerankers work on four.
    Dict retrieval{{"query", "why do cats purr"}, {"top_k", 4}, {"event_emitter", Value(emitter)}};
    Value retrieved = co_await retriever.run(std::move(retrieval));
    stages.retrieved = kolv_core::schema::chunks_from_value(retrieved);

    kolv_retrieval::reranker::SimilarityBasedReranker similarity(embeddings);
    // The retriever's output value is passed on unchanged as the next step's `chunks`, and the
    // same is done for the cross-encoder step.
    Dict first{{"chunks", retrieved}, {"query", "why do cats purr"}, {"event_emitter", Value(emitter)}};
    Value by_similarity = co_await similarity.run(std::move(first));
    stages.by_similarity = kolv_core::schema::chunks_from_value(by_similarity);

    kolv_retrieval::reranker::FlagEmbeddingReranker cross_encoder(folder);
    Dict second{{"chunks", by_similarity}, {"query", "why do cats purr"}, {"event_emitter", Value(emitter)}};
    Value by_cross_encoder = co_await cross_encoder.run(std::move(second));
    stages.by_cross_encoder = kolv_core::schema::chunks_from_value(by_cross_encoder);
    co_return stages;
}

// The chunks in the order of descending scores, stably.
std::vector<ChunkPtr> ordered(std::vector<ChunkPtr> chunks, const std::vector<double>& scores) {
    // Sorts indices rather than chunks so that each score stays with its chunk. `stable_sort` with
    // `>` keeps tied chunks in input order, and the test requires the rerankers to match this
    // order exactly, ties included.
    std::vector<std::size_t> order(chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return scores[a] > scores[b]; });
    std::vector<ChunkPtr> out;
    for (const auto i : order) out.push_back(chunks[i]);
    return out;
}

TEST(RerankingPipeline, RetrievesThenReranksBySimilarityThenByTheCrossEncoder) {
    // The process id in the folder name keeps concurrent test processes from writing to the same
    // model folder.
    const fs::path folder = fs::temp_directory_path() / ("kolv_reranking_pipeline_" + std::to_string(::getpid()));
    kolv_inference::cross_encoder::RandomModelOptions options;
    // The model's vocabulary is made of words from the query and the chunk texts.
    options.words = {"cats", "purr", "tea", "dogs", "why", "do", "larynx"};
    kolv_inference::cross_encoder::write_random_model(folder, options);
    // A single embedding instance serves the store, the similarity reranker and the test's own
    // recomputation, so the cosines computed here match the ones the reranker used.
    auto embeddings = std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>(64);
    auto emitter = std::make_shared<kolv_core::event::CollectingEventEmitter>();

    const Stages stages = kolv_test::run_task(run_pipeline(embeddings, folder.string(), emitter));
    ASSERT_EQ(stages.retrieved.size(), 4u);

    std::vector<double> cosines;
    const auto query = embeddings->embed("why do cats purr");
    for (const auto& chunk : stages.retrieved) {
        cosines.push_back(kolv_core::utils::cosine_similarity(query, embeddings->embed(chunk->content)));
    }
    // The expected order is the retrieved list sorted stably by each chunk's cosine to the query.
    EXPECT_EQ(stages.by_similarity, ordered(stages.retrieved, cosines));

    // Loads the same folder the reranker was built from, so these scores are the ones it should
    // have sorted by.
    const auto model = kolv_inference::cross_encoder::CrossEncoder::load(folder, true);
    std::vector<kolv_inference::cross_encoder::TextPair> pairs;
    for (const auto& chunk : stages.by_similarity) pairs.emplace_back("why do cats purr", chunk->content);
    const std::vector<double> scores = model.compute_score(pairs);
    // If all scores were nearly equal, the stable sort would keep the input order and the
    // comparison below would prove nothing.
    EXPECT_GT(*std::max_element(scores.begin(), scores.end()) - *std::min_element(scores.begin(), scores.end()), 1e-3);
    EXPECT_EQ(stages.by_cross_encoder, ordered(stages.by_similarity, scores));

    const auto& events = emitter->events();
    // Two events per run across three runs. Indices 0–1 belong to the retriever, 2–3 to the
    // similarity reranker and 4–5 to the cross-encoder.
    ASSERT_EQ(events.size(), 6u);
    // `rfind(prefix, 0) == 0` is a prefix test, because the chunk lines follow the text being
    // checked.
    EXPECT_EQ(events[2].rfind("[Start 'SimilarityBasedReranker'] Reranking chunks using query: 'why do cats purr'", 0), 0u);
    EXPECT_EQ(events[5].rfind("[Finished 'FlagEmbeddingReranker'] Successfully reranked 4 chunks.", 0), 0u);
    fs::remove_all(folder);
}

}  // namespace
