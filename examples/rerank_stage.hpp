// Main example, reranking stage: the cleaned-up passages reordered first by embedding similarity,
// then by a cross-encoder.
#pragma once

#include <memory>
#include <string>

#include "kolv_core/event/event_emitter.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"

namespace examples {

// Reranks `chunks` (a list of chunks) for `query` with SimilarityBasedReranker over the hashing
// embedding, then with FlagEmbeddingReranker over a small random model that the stage writes to
// a temporary folder, since no trained model may be downloaded. Both are stand-ins: the orders
// show the plumbing, not relevance. Returns the final list.
kolv_core::Task<kolv_core::Value> rerank_stage(kolv_core::Value chunks, std::string query,
                                               std::shared_ptr<kolv_core::event::EventEmitter> emitter);

}  // namespace examples
