/*
 * Implements BaseChunkProcessor's run. checked_chunks turns kwargs into chunk pointers, the
 * subclass's process_chunks is awaited on them, and its result is converted back into a list
 * value. The event texts only count entries: the input event uses the len of the "chunks" entry,
 * and the output event uses the len of the returned value.
 */
#include "kolv_retrieval/chunk_processor/chunk_processor.hpp"

#include <cstddef>
#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_retrieval::chunk_processor {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_core::schema::Chunk;
using kolv_core::schema::ChunkPtr;

namespace {

constexpr char INVALID_CHUNKS_MESSAGE[] =
    "The input kwargs for chunk processor must include a `chunks` key of type `list[Chunk]`.";

// The chunks under "chunks", or InvalidArgumentError; stops at the first item that is no chunk.
std::vector<ChunkPtr> checked_chunks(const Dict& kwargs) {
    const Value* value = kwargs.find("chunks");
    if (value == nullptr || !value->is_list()) {
        throw kolv_core::InvalidArgumentError(INVALID_CHUNKS_MESSAGE);
    }
    std::vector<ChunkPtr> chunks;
    chunks.reserve(value->as_list().size());
    for (const Value& item : value->as_list()) {
        // as<Chunk> gives null for a non-chunk item, so the whole call fails at the first such
        // item and no partial list is returned.
        ChunkPtr chunk = item.as<Chunk>();
        if (!chunk) throw kolv_core::InvalidArgumentError(INVALID_CHUNKS_MESSAGE);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

}  // namespace

kolv_core::Task<Value> BaseChunkProcessor::_run(Dict kwargs) {
    std::vector<ChunkPtr> chunks = checked_chunks(kwargs);
    // The chunks are moved in, so process_chunks owns its vector of pointers.
    std::vector<ChunkPtr> processed = co_await process_chunks(std::move(chunks));
    co_return kolv_core::schema::to_value(processed);
}

kolv_core::Task<std::vector<ChunkPtr>> BaseChunkProcessor::process_chunks(std::vector<ChunkPtr> /*chunks*/) {
    throw kolv_core::NotImplementedError("");
    // Never reached; it keeps the body a coroutine that returns Task.
    co_return std::vector<ChunkPtr>{};
}

std::string BaseChunkProcessor::_format_input_event(const Dict& input_dict) const {
    // Reads "chunks" raw, without the checks that _run applies.
    const std::size_t count = input_dict.get("chunks").len();
    return "[Start " + kolv_core::quote(class_name()) + "] Processing " + std::to_string(count) + " chunks.";
}

std::string BaseChunkProcessor::_format_output_event(const Value& output) const {
    const std::size_t count = output.len();
    return "[Finished " + kolv_core::quote(class_name()) + "] Successfully returned " +
           std::to_string(count) + " processed chunks.";
}

}  // namespace kolv_retrieval::chunk_processor
