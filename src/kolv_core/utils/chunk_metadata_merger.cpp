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

// The keys of the maps in order of first appearance, each with its values. Maps of chunks hold a
// few keys, searched in place; a hash index is made only once there are more.
class KeyTable {
public:
    explicit KeyTable(std::size_t holders) : holders_(holders) {}

    void add(std::string_view key, const Value& value) { values_[slot_of(key)].push_back(value); }

    std::size_t size() const noexcept { return keys_.size(); }
    std::string_view key(std::size_t slot) const { return keys_[slot]; }
    const KeyValues& values(std::size_t slot) const { return values_[slot]; }

private:
    static constexpr std::size_t SMALL_SIZE = 8;

    std::size_t slot_of(std::string_view key) {
        if (keys_.size() <= SMALL_SIZE) {
            for (std::size_t slot = 0; slot < keys_.size(); ++slot) {
                if (keys_[slot] == key) return slot;
            }
        } else {
            if (index_.empty()) {
                for (std::size_t slot = 0; slot < keys_.size(); ++slot) index_.emplace(keys_[slot], slot);
            }
            if (const auto found = index_.find(key); found != index_.end()) return found->second;
        }
        keys_.push_back(key);
        values_.emplace_back().reserve(holders_);
        if (!index_.empty()) index_.emplace(key, keys_.size() - 1);
        return keys_.size() - 1;
    }

    std::size_t holders_;
    std::vector<std::string_view> keys_;  // the maps' own keys: they outlive the merge
    std::vector<KeyValues> values_;
    std::unordered_map<std::string_view, std::size_t> index_;  // empty while there are few keys
};

}  // namespace

DictPtr ChunkMetadataMerger::merge(const std::vector<DictPtr>& metadatas) const {
    KeyTable table(metadatas.size());
    for (const DictPtr& metadata : metadatas) {
        if (!metadata) throw TypeError("metadata to merge must be a map, not None");
        for (const auto& [key, value] : *metadata) table.add(key, value);
    }
    auto merged = std::make_shared<Dict>();
    for (std::size_t slot = 0; slot < table.size(); ++slot) {
        const std::string_view key = table.key(slot);
        // The passage's neighbours are those of its two ends, wherever the key first appeared.
        if (key == DefaultChunkMetadata::PREV_CHUNK_ID || key == DefaultChunkMetadata::NEXT_CHUNK_ID) {
            const Dict& end =
                key == DefaultChunkMetadata::PREV_CHUNK_ID ? *metadatas.front() : *metadatas.back();
            if (const Value* neighbour = end.find(key)) merged->set(std::string(key), *neighbour);
            continue;
        }
        merged->set(std::string(key), merged_value(table.values(slot)));
    }
    return merged;
}

}  // namespace kolv_core::utils
