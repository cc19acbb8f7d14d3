// Main example stage: a question becomes retrieval parameters (query, filters, sort) that drive a
// vector retrieval.
#pragma once

#include <memory>

#include "kolv_core/event/event_emitter.hpp"
#include "kolv_core/task.hpp"
#include "kolv_datastore/vector_data_store/vector_data_store.hpp"

namespace examples {

// Asks an LM-based extractor (over a scripted stand-in for a language model) for the parameters
// of a question, validated by the default JSON rules, and retrieves with them from `store`.
kolv_core::Task<void> parameter_stage(std::shared_ptr<kolv_datastore::vector_data_store::BaseVectorDataStore> store,
                                      std::shared_ptr<kolv_core::event::EventEmitter> emitter);

}  // namespace examples
