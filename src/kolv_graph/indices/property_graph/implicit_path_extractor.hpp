// ImplicitPathExtractor: the paths a chunk list already states, with no model: each chunk to the
// neighbours it names through its previous/next chunk ids.
#pragma once

#include <string>
#include <vector>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_graph/graph_store/types.hpp"

namespace kolv_graph::indices::property_graph {

// Turns chunks into relations between the chunks' nodes (node id = chunk id).
class KGExtractor {
public:
    virtual ~KGExtractor() = default;
    virtual std::vector<graph_store::Relation> extract(const std::vector<kolv_core::schema::ChunkPtr>& chunks) const = 0;
};

class ImplicitPathExtractor : public KGExtractor {
public:
    // The label of the relation from a chunk to the one after it.
    static constexpr char NEXT[] = "NEXT";

    // One NEXT relation per pair of chunks that one of them links through its "next_chunk_id" or
    // "prev_chunk_id" metadata, when both chunks are in the list; each pair once, in list order.
    std::vector<graph_store::Relation> extract(const std::vector<kolv_core::schema::ChunkPtr>& chunks) const override;
};

}  // namespace kolv_graph::indices::property_graph
