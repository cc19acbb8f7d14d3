// Constants of the component framework shared by every family.
#pragma once

namespace kolv_core {

// Default metadata keys under which a chunk names its neighbours in the source document.
struct DefaultChunkMetadata {
    static constexpr char PREV_CHUNK_ID[] = "prev_chunk_id";
    static constexpr char NEXT_CHUNK_ID[] = "next_chunk_id";
};

}  // namespace kolv_core
