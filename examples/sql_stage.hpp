// The main example's text-to-SQL stage: a question answered from an SQLite table.
#pragma once

#include <memory>

#include "kolv_core/event/event_emitter.hpp"
#include "kolv_core/task.hpp"

namespace examples {

// Turns a question into SQL through the text-to-SQL transformer and runs it through the SQL
// retriever on an in-memory SQLite table, printing the events to `emitter` and the rows found.
// The language model is a scripted stand-in whose first answers need repairing.
kolv_core::Task<void> sql_stage(std::shared_ptr<kolv_core::event::EventEmitter> emitter);

}  // namespace examples
