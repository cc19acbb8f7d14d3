/*
 * Checks that the implicit path extractor turns chunk neighbour metadata into NEXT relations. Each
 * case in a table gives a list of chunks with next or previous ids, and the relations it expects
 * as "source>label>target" strings. Together the cases cover links declared from either side,
 * links declared from both sides, neighbours missing from the list, non-text or self ids, and an
 * empty list.
 */
#include "kolv_graph/indices/property_graph/implicit_path_extractor.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/constants.hpp"
#include "kolv_core/schema/chunk.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;
using Keys = kolv_core::DefaultChunkMetadata;
namespace pg = kolv_graph::indices::property_graph;

// Every chunk has the same text; only its id and metadata matter here.
ChunkPtr chunk(std::string id, Dict metadata = {}) {
    return make_chunk(std::move(id), "text", std::make_shared<Dict>(std::move(metadata)));
}

// For example, a NEXT relation from a to b becomes "a>NEXT>b".
std::vector<std::string> pairs(const std::vector<kolv_graph::graph_store::Relation>& relations) {
    std::vector<std::string> out;
    for (const auto& r : relations) out.push_back(r.source_id + ">" + r.label + ">" + r.target_id);
    return out;
}

TEST(ImplicitPathExtractor, LinksNeighboursNamedInTheList) {
    struct Case {
        const char* name;
        std::vector<ChunkPtr> chunks;
        std::vector<std::string> expected;
    };
    // Chunk a names b as its next and b names a as its previous. Both describe the same link, and
    // "both sides once" expects a single a>NEXT>b.
    const std::vector<Case> cases = {
        {"next ids", {chunk("a", {{Keys::NEXT_CHUNK_ID, "b"}}), chunk("b")}, {"a>NEXT>b"}},
        {"previous ids", {chunk("a"), chunk("b", {{Keys::PREV_CHUNK_ID, "a"}})}, {"a>NEXT>b"}},
        {"both sides once",
         {chunk("a", {{Keys::NEXT_CHUNK_ID, "b"}}), chunk("b", {{Keys::PREV_CHUNK_ID, "a"}, {Keys::NEXT_CHUNK_ID, "c"}}),
          chunk("c", {{Keys::PREV_CHUNK_ID, "b"}})},
         {"a>NEXT>b", "b>NEXT>c"}},
        {"neighbour not in the list", {chunk("a", {{Keys::NEXT_CHUNK_ID, "z"}})}, {}},
        {"not a text, or itself", {chunk("a", {{Keys::NEXT_CHUNK_ID, 3}, {Keys::PREV_CHUNK_ID, "a"}})}, {}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        // `SCOPED_TRACE` adds the case name to any failure inside the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairs(pg::ImplicitPathExtractor().extract(c.chunks)), c.expected);
    }
}

}  // namespace
