// The main example's graph stage: a graph retrieval over a small in-memory knowledge graph.
#pragma once

#include <memory>

#include "kolv_core/event/event_emitter.hpp"
#include "kolv_core/task.hpp"

namespace examples {

// Builds a graph of people and companies, then asks it a question through a
// LlamaIndexGraphRAGRetriever whose language model is a scripted stand-in. Events go to `emitter`.
kolv_core::Task<void> graph_stage(std::shared_ptr<kolv_core::event::EventEmitter> emitter);

}  // namespace examples
