#include "kolv_core/utils/chunk_metadata_merger.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "kolv_core/constants.hpp"
#include "kolv_core/errors.hpp"

namespace kolv_core::utils {

namespace {

// Every value of one key, one per map that holds it, in chain order.
using KeyValues = std::vector<Value>;

Value merged_value(std::string_view key, const KeyValues& values) {
    bool all_equal = true;
    for (std::size_t i = 1; i < values.size() && all_equal; ++i) {
        all_equal = values[i] == values.front();
    }
    if (all_equal) return values.front();
    if (key == DefaultChunkMetadata::PREV_CHUNK_ID) return values.front();
    if (key == DefaultChunkMetadata::NEXT_CHUNK_ID) return values.back();
    return Value(List(values));
}

}  // namespace

DictPtr ChunkMetadataMerger::merge(const std::vector<DictPtr>& metadatas) const {
    // Keys in order of first appearance, each with its values; Dict keeps the order and finds a
    // key in constant time.
    std::vector<KeyValues> values_by_key;
    Dict key_slots;
    for (const DictPtr& metadata : metadatas) {
        if (!metadata) throw TypeError("metadata to merge must be a map, not None");
        for (const auto& [key, value] : *metadata) {
            const Value* slot = key_slots.find(key);
            if (slot == nullptr) {
                key_slots.set(key, static_cast<std::int64_t>(values_by_key.size()));
                values_by_key.emplace_back();
                slot = key_slots.find(key);
            }
            values_by_key[static_cast<std::size_t>(slot->as_int())].push_back(value);
        }
    }
    auto merged = std::make_shared<Dict>();
    std::size_t slot = 0;
    for (const auto& entry : key_slots) {
        merged->set(entry.first, merged_value(entry.first, values_by_key[slot++]));
    }
    return merged;
}

}  // namespace kolv_core::utils
