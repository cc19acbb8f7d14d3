/*
 * Builds chunks, prints them, and converts between a vector of chunks and a list Value of them.
 */
#include "kolv_core/schema/chunk.hpp"

#include "kolv_core/errors.hpp"

namespace kolv_core::schema {

Chunk::Chunk(std::string id, std::string content, DictPtr metadata)
    : id(std::move(id)), content(std::move(content)),
      metadata(metadata ? std::move(metadata) : std::make_shared<Dict>()) {}

std::string Chunk::type_name() const { return "kolv_core.schema.chunk.Chunk"; }

std::string Chunk::repr() const {
    // Metadata is printed through Value, so it shows in the same form as any map value.
    return "Chunk(id=" + quote(id) + ", content=" + quote(content) + ", metadata=" + Value(metadata).repr() + ")";
}

ChunkPtr make_chunk(std::string id, std::string content, DictPtr metadata) {
    return std::make_shared<Chunk>(std::move(id), std::move(content), std::move(metadata));
}

Value to_value(const std::vector<ChunkPtr>& chunks) {
    List items;
    items.reserve(chunks.size());
    for (const auto& chunk : chunks) items.emplace_back(chunk);
    return Value(std::move(items));
}

std::vector<ChunkPtr> chunks_from_value(const Value& value) {
    // Only a list is accepted; a map, text or number is refused before any item is read.
    if (!value.is_list()) throw TypeError("expected a list of chunks, got " + value.type_form());
    std::vector<ChunkPtr> chunks;
    chunks.reserve(value.as_list().size());
    for (const auto& item : value.as_list()) {
        auto chunk = item.as<Chunk>();
        // The first item that is not a chunk throws TypeError, so no partial vector is ever
        // returned.
        if (!chunk) throw TypeError("expected a Chunk, got " + item.type_form());
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

}  // namespace kolv_core::schema
