// Keyed hashing of texts, words and composite keys.
//
// Every hash mixes in a key drawn once per process from the system's random source, so that no
// input (a model's answer, a query, a schema) can be crafted offline to make many keys share one
// hash and turn a hash table quadratic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kolv_core::utils {

// The process's hash key, drawn at first use.
struct HashKey {
    std::uint64_t k0, k1, k2, k3;
};
const HashKey& hash_key() noexcept;

// The high and low halves of the 128-bit product, folded into one word.
inline std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) noexcept {
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// One 64-bit word (an integer, a double's bits, a pointer) hashed under the key.
inline std::size_t hash_word(std::uint64_t word) noexcept {
    const HashKey& key = hash_key();
    return folded_multiply(folded_multiply(word ^ key.k0, key.k1) ^ key.k2, key.k3);
}

// A text's bytes hashed under the key.
std::size_t hash_text(std::string_view text) noexcept;

// `seed` with `hash` mixed in under the key, order-sensitive, for a key made of several parts.
inline std::size_t hash_combine(std::size_t seed, std::size_t hash) noexcept {
    const HashKey& key = hash_key();
    return folded_multiply(folded_multiply(seed ^ key.k0, hash ^ key.k1) ^ key.k2, key.k3);
}

}  // namespace kolv_core::utils
