// Merges the metadata maps of neighbouring chunks into the metadata of the merged chunk.
#pragma once

#include <vector>

#include "kolv_core/value.hpp"

namespace kolv_core::utils {

class ChunkMetadataMerger {
public:
    virtual ~ChunkMetadataMerger() = default;

    // A new map of the keys of `metadatas` (maps in chain order), in order of first appearance;
    // values are shared with the given maps, never copied.
    // - `DefaultChunkMetadata::PREV_CHUNK_ID` is the first map's and `NEXT_CHUNK_ID` the last
    //   map's (left out when that map has none): the merged chunk names the neighbours of its ends.
    // - Any other key keeps its value when every map that holds it holds an equal one; when the
    //   values differ it gets a new list of every holder's value, in chain order.
    // A null map in the list is a TypeError.
    virtual DictPtr merge(const std::vector<DictPtr>& metadatas) const;
};

}  // namespace kolv_core::utils
