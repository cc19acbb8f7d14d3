// DedupeChunkProcessor: drops chunks whose id or content repeats.
#pragma once

#include <vector>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/task.hpp"
#include "kolv_retrieval/chunk_processor/chunk_processor.hpp"

namespace kolv_retrieval::chunk_processor {

class DedupeChunkProcessor : public BaseChunkProcessor {
public:
    // A new list of the first chunk of each content (SHA-256 of its UTF-8 bytes), in order of
    // first occurrence; a chunk whose id was already met is dropped without a trace. A kept chunk
    // that gained duplicates is replaced by a new chunk whose metadata is a shallow copy of its own
    // with "dupes" set to a new map from each duplicate's id to that duplicate's own metadata map;
    // every other kept chunk is the caller's own object. Changes no input chunk or map.
    kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> process_chunks(
        std::vector<kolv_core::schema::ChunkPtr> chunks) override;
};

}  // namespace kolv_retrieval::chunk_processor
