// Hints that memory will soon be read, so that a pass over data scattered in memory does not wait
// on each load in turn.
//
// A prefetch has no effect the compiler can see: a function made only of prefetches may be judged
// free of effects and its calls dropped. These helpers are always inlined, and so must be every
// helper built from them.
#pragma once

#include <cstddef>

// Marks a helper made of prefetches.
#define KOLV_PREFETCH_HELPER [[gnu::always_inline]] inline

namespace kolv_core::utils {

// Starts loading the cache line that holds `address`.
KOLV_PREFETCH_HELPER void prefetch(const void* address) noexcept { __builtin_prefetch(address); }

// Starts loading every cache line of [data, data + size).
KOLV_PREFETCH_HELPER void prefetch_bytes(const void* data, std::size_t size) noexcept {
    constexpr std::size_t CACHE_LINE = 64;
    const auto* bytes = static_cast<const char*>(data);
    for (std::size_t offset = 0; offset < size; offset += CACHE_LINE) __builtin_prefetch(bytes + offset);
}

}  // namespace kolv_core::utils
