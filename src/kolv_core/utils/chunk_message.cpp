#include "kolv_core/utils/chunk_message.hpp"

namespace kolv_core::utils {

namespace {

constexpr std::size_t kContentLimit = 100;

// The text cut at `limit` bytes without splitting a UTF-8 sequence, with "..." when cut.
std::string preview(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
}

}  // namespace

std::string format_chunk_message(const schema::Chunk& chunk, std::int64_t rank) {
    return "\nRank " + std::to_string(rank) + ":\n  ID: " + chunk.id + "\n  Content: " +
           preview(chunk.content, kContentLimit) + "\n  Metadata: " + Value(chunk.metadata).repr();
}

}  // namespace kolv_core::utils
