// Chunk: one retrieved piece of content.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kolv_core/value.hpp"

namespace kolv_core::schema {

// Shared by every holder: processors change `metadata` in place and callers see it.
class Chunk : public Object {
public:
    // Built from the three named fields only; a null metadata map becomes a new empty one.
    Chunk(std::string id, std::string content, DictPtr metadata = nullptr);

    std::string id;
    std::string content;
    DictPtr metadata;

    std::string type_name() const override;
    // Chunk(id='a', content='b', metadata={})
    std::string repr() const override;
};

using ChunkPtr = std::shared_ptr<Chunk>;

ChunkPtr make_chunk(std::string id, std::string content, DictPtr metadata = nullptr);

// A new list Value holding these chunks.
Value to_value(const std::vector<ChunkPtr>& chunks);

// The chunks of a list Value; TypeError when it holds anything else.
std::vector<ChunkPtr> chunks_from_value(const Value& value);

}  // namespace kolv_core::schema
