// Hashing of composite keys.
#pragma once

#include <cstddef>

namespace kolv_core::utils {

// `seed` with `hash` mixed in, order-sensitive, for hashing a key made of several parts.
constexpr std::size_t hash_combine(std::size_t seed, std::size_t hash) noexcept {
    return seed ^ (hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace kolv_core::utils
