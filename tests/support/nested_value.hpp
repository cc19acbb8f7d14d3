// Deeply nested values built without recursion, for tests of depth limits and of destruction.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "kolv_core/value.hpp"

namespace kolv_test {

enum class Nesting { List, Tuple, Dict };

// `depth` containers of the given kind, each holding the next (a dict under `key`), the innermost
// holding `leaf`: nested(2, Nesting::List) is [[0]].
inline kolv_core::Value nested(std::size_t depth, Nesting kind = Nesting::List, kolv_core::Value leaf = 0,
                               const std::string& key = "k") {
    kolv_core::Value value = std::move(leaf);
    for (std::size_t level = 0; level < depth; ++level) {
        if (kind == Nesting::Dict) {
            kolv_core::Dict entries;
            entries.set(key, std::move(value));
            value = kolv_core::Value(std::move(entries));
        } else {
            kolv_core::List items;
            items.push_back(std::move(value));
            value = kind == Nesting::List ? kolv_core::Value(std::move(items))
                                          : kolv_core::Value::tuple(std::move(items));
        }
    }
    return value;
}

// `open` `depth` times, then `inner`, then `close` `depth` times.
inline std::string repeated_around(std::size_t depth, const std::string& open, const std::string& inner,
                                   const std::string& close) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t level = 0; level < depth; ++level) text += open;
    text += inner;
    for (std::size_t level = 0; level < depth; ++level) text += close;
    return text;
}

}  // namespace kolv_test
