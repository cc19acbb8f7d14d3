// Text of one chunk in an event message.
#pragma once

#include <cstdint>
#include <string>

#include "kolv_core/schema/chunk.hpp"

namespace kolv_core::utils {

// "\nRank <rank>:\n  ID: <id>\n  Content: <content, cut at 100 bytes>\n  Metadata: <metadata>"
std::string format_chunk_message(const schema::Chunk& chunk, std::int64_t rank);

}  // namespace kolv_core::utils
