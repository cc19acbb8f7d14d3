// Merges the metadata maps of neighbouring chunks into the metadata of the merged chunk.
#pragma once

#include <vector>

#include "kolv_core/value.hpp"

namespace kolv_core::utils {

class ChunkMetadataMerger {
public:
    virtual ~ChunkMetadataMerger() = default;

    // A new map of every key of `metadatas` (maps in chain order), in order of first appearance.
    // Values are shared with the given maps, never copied. Per key, over the maps that hold it:
    // - one value everywhere (by equality): that value;
    // - otherwise `DefaultChunkMetadata::PREV_CHUNK_ID` takes the first map's value and
    //   `NEXT_CHUNK_ID` the last map's, so the merged chunk names the neighbours of its two ends;
    // - any other key gets a new list of every holder's value, in chain order.
    // A null map in the list is a TypeError.
    virtual DictPtr merge(const std::vector<DictPtr>& metadatas) const;
};

}  // namespace kolv_core::utils
