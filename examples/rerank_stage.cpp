/*
 * Reranks a list of chunks in two passes, and the second pass runs only when
 * `KOLV_WITH_CROSS_ENCODER` is nonzero. The first pass orders the chunks by similarity over the
 * hashing embedding. The second pass feeds that order to `FlagEmbeddingReranker`, which reads a
 * model that `StandInModel` writes to a temporary folder. Without the cross-encoder, the
 * similarity order is returned as is.
 */
#include "rerank_stage.hpp"

#include <filesystem>
#include <iostream>
#include <utility>

#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_retrieval/reranker.hpp"

#ifndef KOLV_WITH_CROSS_ENCODER
// Defaults to 0, so a build that does not define the macro leaves out the model-writing header and
// code.
#define KOLV_WITH_CROSS_ENCODER 0
#endif
#if KOLV_WITH_CROSS_ENCODER
#include "kolv_inference/cross_encoder/random_model.hpp"
#endif

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;

// A folder of its own for the stand-in cross-encoder, removed when the stage ends.
class StandInModel {
public:
    // The folder has a fixed name under the system temp directory. The random model, with a
    // vocabulary of the listed words, is written only in cross-encoder builds; otherwise only the
    // path is stored.
    StandInModel() : folder_(std::filesystem::temp_directory_path() / "kolv_example_cross_encoder") {
#if KOLV_WITH_CROSS_ENCODER
        kolv_inference::cross_encoder::RandomModelOptions options;
        options.words = {"cats", "purr", "tea", "larynx", "rust", "why", "do"};
        kolv_inference::cross_encoder::write_random_model(folder_, options);
#endif
    }
    // The `error_code` overload keeps the destructor from throwing when removal fails.
    ~StandInModel() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // Copying is deleted so that only one object removes the folder.
    StandInModel(const StandInModel&) = delete;
    StandInModel& operator=(const StandInModel&) = delete;
    std::string path() const { return folder_.string(); }

private:
    std::filesystem::path folder_;
};

}  // namespace

namespace examples {

Task<Value> rerank_stage(Value chunks, std::string query, std::shared_ptr<kolv_core::event::EventEmitter> emitter) {
    std::cout << "Reranking with stand-in models: a hashing embedding and a cross-encoder of random weights.\n\n";
    kolv_retrieval::reranker::SimilarityBasedReranker similarity(
        std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>());
    // `query` is copied, not moved, because the second pass needs it again.
    Dict first{{"chunks", std::move(chunks)}, {"query", query}, {"event_emitter", Value(emitter)}};
    Value by_similarity = co_await similarity.run(std::move(first));
    if (!KOLV_WITH_CROSS_ENCODER) {
        std::cout << "This build has no cross-encoder runtime (KOLV_WITH_CROSS_ENCODER=OFF).\n\n";
        co_return by_similarity;
    }
    // `model` lives until the coroutine returns, so its folder still exists while the
    // cross-encoder runs.
    const StandInModel model;
    kolv_retrieval::reranker::FlagEmbeddingReranker cross_encoder(model.path());
    Dict second{{"chunks", std::move(by_similarity)}, {"query", query}, {"event_emitter", Value(emitter)}};
    co_return co_await cross_encoder.run(std::move(second));
}

}  // namespace examples
