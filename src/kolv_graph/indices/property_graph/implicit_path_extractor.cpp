/*
 * Derives NEXT relations from the previous and next chunk ids that chunks hold in their metadata,
 * with no model call. extract first collects the ids of the chunks it is given. Then each chunk
 * proposes one edge from its previous chunk and one to its next chunk. The link lambda drops edges
 * with an empty or unknown end, self-links and repeats.
 */
#include "kolv_graph/indices/property_graph/implicit_path_extractor.hpp"

#include <set>
#include <unordered_set>
#include <utility>

#include "kolv_core/constants.hpp"

namespace kolv_graph::indices::property_graph {

namespace {

// The chunk id a metadata key names, or an empty text.
std::string linked_id(const kolv_core::schema::Chunk& chunk, const char* key) {
    // A missing key and a non-text value both yield an empty id, which link ignores.
    const kolv_core::Value* value = chunk.metadata->find(key);
    return value && value->is_str() ? value->as_str() : std::string();
}

}  // namespace

std::vector<graph_store::Relation> ImplicitPathExtractor::extract(
    const std::vector<kolv_core::schema::ChunkPtr>& chunks) const {
    std::unordered_set<std::string> ids;
    for (const auto& chunk : chunks) ids.insert(chunk->id);
    std::vector<graph_store::Relation> relations;
    std::set<std::pair<std::string, std::string>> seen;
    const auto link = [&](std::string source, std::string target) {
        if (source.empty() || target.empty() || source == target) return;
        if (!ids.count(source) || !ids.count(target)) return;
        // Pairs are ordered (source, target). If B names A as previous and A names B as next, both
        // give (A, B), so only the first produces a relation.
        if (!seen.emplace(source, target).second) return;
        graph_store::Relation relation;
        relation.label = NEXT;
        relation.source_id = std::move(source);
        relation.target_id = std::move(target);
        relations.push_back(std::move(relation));
    };
    for (const auto& chunk : chunks) {
        // A previous-chunk id makes the edge point into this chunk, so every NEXT edge runs
        // forward, from earlier to later.
        link(linked_id(*chunk, kolv_core::DefaultChunkMetadata::PREV_CHUNK_ID), chunk->id);
        link(chunk->id, linked_id(*chunk, kolv_core::DefaultChunkMetadata::NEXT_CHUNK_ID));
    }
    return relations;
}

}  // namespace kolv_graph::indices::property_graph
