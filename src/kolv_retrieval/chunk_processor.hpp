// Chunk processors: de-duplication and merging of neighbouring chunks. The family base,
// BaseChunkProcessor, is included from its own module by hosts that write a processor.
#pragma once

#include "kolv_retrieval/chunk_processor/dedupe_chunk_processor.hpp"
#include "kolv_retrieval/chunk_processor/merging_chunk_processor.hpp"
