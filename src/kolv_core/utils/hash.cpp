/*
 * Draws the process's hash key once and hashes texts under it by folding sixteen-byte blocks into
 * a running state with folded_multiply. The text's length enters the starting state, so texts that
 * differ only by trailing zero bytes do not start alike.
 */
#include "kolv_core/utils/hash.hpp"

#include <cstring>
#include <random>

namespace kolv_core::utils {
namespace {

std::uint64_t random_word(std::random_device& source) {
    // The first draw is shifted into the high half and XORed with the second to fill one word.
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

HashKey draw_key() {
    std::random_device source;
    // Odd multipliers keep the last fold from losing the low bit.
    return HashKey{random_word(source), random_word(source), random_word(source), random_word(source) | 1};
}

std::uint64_t read_word(const char* bytes, std::size_t count) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, count);
    return word;
}

}  // namespace

const HashKey& hash_key() noexcept {
    // A function-local static, initialised once on the first call, even when threads reach it
    // together.
    static const HashKey key = draw_key();
    return key;
}

std::size_t hash_text(std::string_view text) noexcept {
    const HashKey& key = hash_key();
    const char* bytes = text.data();
    std::size_t left = text.size();
    std::uint64_t state = key.k0 ^ folded_multiply(text.size() ^ key.k1, key.k3);
    // The test is strictly greater than 16, so the final step has 1 to 16 bytes left, or 0 for an
    // empty text. A 20-byte text takes one block, then 4 bytes.
    for (; left > 16; bytes += 16, left -= 16) {
        state = folded_multiply(read_word(bytes, 8) ^ key.k1, read_word(bytes + 8, 8) ^ state);
    }
    const std::size_t low = left < 8 ? left : 8;
    const std::uint64_t first = read_word(bytes, low);
    // Reads the bytes past the first eight, or none: with 4 left, first holds those 4 bytes and
    // second is 0.
    const std::uint64_t second = read_word(bytes + low, left - low);
    state = folded_multiply(first ^ key.k1, second ^ state ^ key.k2);
    return folded_multiply(state ^ key.k0, key.k3);
}

}  // namespace kolv_core::utils
