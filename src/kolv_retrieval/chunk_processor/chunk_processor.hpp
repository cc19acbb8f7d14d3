// BaseChunkProcessor: base of the components that clean up a list of retrieved chunks.
#pragma once

#include <string>
#include <vector>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/schema/component.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"

namespace kolv_retrieval::chunk_processor {

class BaseChunkProcessor : public kolv_core::schema::Component {
public:
    // Checks that `kwargs` holds "chunks", a list of chunks only (InvalidArgumentError otherwise),
    // and returns what `process_chunks` makes of those chunks, as a list value. Every other key is
    // ignored; errors of `process_chunks` pass unchanged.
    kolv_core::Task<kolv_core::Value> _run(kolv_core::Dict kwargs) override;

    // The processed chunks, in a new list. The base's own body throws NotImplementedError.
    virtual kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> process_chunks(
        std::vector<kolv_core::schema::ChunkPtr> chunks) = 0;

    // "[Start '<class>'] Processing <n> chunks."; TypeError when "chunks" is missing or None.
    std::string _format_input_event(const kolv_core::Dict& input_dict) const override;
    // "[Finished '<class>'] Successfully returned <n> processed chunks."
    std::string _format_output_event(const kolv_core::Value& output) const override;
};

}  // namespace kolv_retrieval::chunk_processor
