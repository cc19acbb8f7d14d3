#include "kolv_core/utils/chunk_metadata_merger.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kolv_core/constants.hpp"
#include "kolv_core/errors.hpp"

namespace kolv_core::utils {

namespace {

// Every value of one key, one per map that holds it, in chain order.
using KeyValues = std::vector<Value>;

// One value when every holder agrees (by equality), else every holder's value in a new list.
Value merged_value(const KeyValues& values) {
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (!(values[i] == values.front())) return Value(List(values));
    }
    return values.front();
}

}  // namespace

DictPtr ChunkMetadataMerger::merge(const std::vector<DictPtr>& metadatas) const {
    std::vector<std::string> keys;  // in order of first appearance
    std::vector<KeyValues> values_by_key;
    std::unordered_map<std::string_view, std::size_t> slot_of;
    for (const DictPtr& metadata : metadatas) {
        if (!metadata) throw TypeError("metadata to merge must be a map, not None");
        for (const auto& [key, value] : *metadata) {
            auto [slot, added] = slot_of.try_emplace(key, keys.size());
            if (added) {
                keys.push_back(key);
                values_by_key.emplace_back();
            }
            values_by_key[slot->second].push_back(value);
        }
    }
    auto merged = std::make_shared<Dict>();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        // The passage's neighbours are those of its two ends, wherever the key first appeared.
        if (key == DefaultChunkMetadata::PREV_CHUNK_ID || key == DefaultChunkMetadata::NEXT_CHUNK_ID) {
            const Dict& end =
                key == DefaultChunkMetadata::PREV_CHUNK_ID ? *metadatas.front() : *metadatas.back();
            if (const Value* neighbour = end.find(key)) merged->set(key, *neighbour);
            continue;
        }
        merged->set(key, merged_value(values_by_key[i]));
    }
    return merged;
}

}  // namespace kolv_core::utils
