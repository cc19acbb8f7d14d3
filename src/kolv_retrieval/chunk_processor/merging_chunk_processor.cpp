#include "kolv_retrieval/chunk_processor/merging_chunk_processor.hpp"

#include <algorithm>
#include <deque>
#include <bit>
#include <cstdint>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <queue>
#include <span>
#include <string_view>
#include <typeinfo>
#include <unordered_set>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/hash.hpp"
#include "kolv_core/utils/prefetch.hpp"
#include "kolv_retrieval/constants.hpp"

namespace kolv_retrieval::chunk_processor {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::List;
using kolv_core::Value;
using kolv_core::schema::Chunk;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;

namespace {

bool is_processed(const ProcessedChunksMap& processed_chunks_map, const std::string& id) {
    const auto found = processed_chunks_map.find(id);
    return found != processed_chunks_map.end() && found->second;
}

using kolv_core::utils::prefetch;
using kolv_core::utils::prefetch_bytes;

// Starts loading a chunk object: its fields may span two lines.
KOLV_PREFETCH_HELPER void prefetch_chunk(const Chunk* chunk) {
    prefetch(chunk);
    prefetch(&chunk->metadata);
}

// Starts loading the entries of a metadata map, once the map itself is in the cache.
KOLV_PREFETCH_HELPER void prefetch_entries(const Dict& metadata) {
    if (!metadata.empty()) prefetch_bytes(&*metadata.begin(), metadata.size() * sizeof(Dict::Entry));
}

// Starts loading what reading chunks[i + 1...] will need, one hop of the chain chunk -> map ->
// entries per distance, so that a pass over a long list does not wait on memory.
KOLV_PREFETCH_HELPER void prefetch_ahead(const std::vector<ChunkPtr>& chunks, std::size_t i) {
    constexpr std::size_t CHUNK_AHEAD = 12;
    constexpr std::size_t METADATA_AHEAD = 8;
    constexpr std::size_t ENTRIES_AHEAD = 4;
    if (i + CHUNK_AHEAD < chunks.size()) prefetch_chunk(chunks[i + CHUNK_AHEAD].get());
    if (i + METADATA_AHEAD < chunks.size()) prefetch(chunks[i + METADATA_AHEAD]->metadata.get());
    if (i + ENTRIES_AHEAD < chunks.size()) prefetch_entries(*chunks[i + ENTRIES_AHEAD]->metadata);
}

// Gathering of one group, with the rule of the plain scan made cheap: a pass scans the chunks not
// yet taken in list order, and a chunk joins when its id is among the neighbour ids of the
// members at the moment it is scanned. So when an id enters the set while the pass stands at
// position p, its chunks after p join in this pass (and take the id, shutting out the ones before
// p for good); when it has none after p, all of its chunks join in the next pass.
class GroupGatherer {
public:
    GroupGatherer(const MergingChunkProcessor& processor, const std::vector<ChunkPtr>& chunk_list,
                  ProcessedChunksMap& processed_chunks_map, const ChunkIdIndex& index)
        : processor_(processor), chunk_list_(chunk_list), processed_(processed_chunks_map), index_(index) {}

    std::vector<ChunkPtr> gather(const ChunkPtr& starting_chunk) {
        processed_[starting_chunk->id] = true;
        std::vector<ChunkPtr> chunk_group{starting_chunk};
        add_adjacent_ids(*starting_chunk, std::nullopt);
        while (start_pass()) {
            while (!pass_queue_.empty()) {
                const std::size_t position = pass_queue_.top();
                pass_queue_.pop();
                const ChunkPtr& chunk = chunk_list_[position];
                processed_[chunk->id] = true;
                chunk_group.push_back(chunk);
                add_adjacent_ids(*chunk, position);
            }
        }
        return chunk_group;
    }

private:
    // Queues the chunks of the ids waiting for a pass; false when none would join.
    bool start_pass() {
        std::vector<std::string> ids;
        ids.swap(next_pass_ids_);
        for (const std::string& id : ids) {
            if (is_processed(processed_, id)) continue;
            for (const std::size_t position : index_.positions(id)) pass_queue_.push(position);
        }
        return !pass_queue_.empty();
    }

    // `scan_position` is where the pass stands; none before the first pass.
    void add_adjacent_ids(const Chunk& member, std::optional<std::size_t> scan_position) {
        for (const Value& adjacent_id : processor_._get_adjacent_chunk_ids(member)) {
            if (!adjacent_id.is_str()) continue;  // no chunk id equals it
            const std::string& id = adjacent_id.as_str();
            if (!adjacent_ids_.insert(id).second || is_processed(processed_, id)) continue;
            const std::vector<std::size_t>& positions = index_.positions(id);
            auto later = positions.begin();
            if (scan_position) later = std::upper_bound(positions.begin(), positions.end(), *scan_position);
            if (!scan_position || later == positions.end()) {
                next_pass_ids_.push_back(id);
                continue;
            }
            for (; later != positions.end(); ++later) pass_queue_.push(*later);
        }
    }

    const MergingChunkProcessor& processor_;
    const std::vector<ChunkPtr>& chunk_list_;
    ProcessedChunksMap& processed_;
    const ChunkIdIndex& index_;
    std::unordered_set<std::string> adjacent_ids_;
    std::vector<std::string> next_pass_ids_;
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> pass_queue_;
};

// Ordering of one group, with the plain search of the remaining chunks replaced by the group's
// ids sorted once: a step always takes the first remaining chunk with its target id. `Ids` gives
// each member's id and neighbour ids as keys (texts, or numbers in a run on numbers); a neighbour
// id of none stands for `NULL_CHUNK_ID` or a value that is no text, either of which ends the walk
// on its side.
template <typename Ids>
class GroupSorter {
public:
    using Key = typename Ids::Key;

    GroupSorter(Ids ids, std::size_t size) : ids_(std::move(ids)), placed_(size, false) {
        by_id_.reserve(size - 1);
        for (std::size_t member = 1; member < size; ++member) by_id_.emplace_back(ids_.id(member), member);
        std::sort(by_id_.begin(), by_id_.end());
        next_of_run_.resize(by_id_.size());
        std::iota(next_of_run_.begin(), next_of_run_.end(), std::size_t{0});
    }

    // The members in chain order: the front side (placed outwards), the first member, the end
    // side, then the members the walk did not reach.
    std::vector<std::size_t> sort() {
        placed_[0] = true;
        std::optional<Key> target_prev_id = ids_.neighbour(0, true);
        std::optional<Key> target_next_id = ids_.neighbour(0, false);
        std::size_t remaining = placed_.size() - 1;
        while (remaining > 0) {
            const bool placed_prev = place(target_prev_id, true);
            const bool placed_next = place(target_next_id, false);
            remaining -= static_cast<std::size_t>(placed_prev) + static_cast<std::size_t>(placed_next);
            // Both walks have ended: the chunks left are out of their reach.
            if (!placed_prev && !placed_next) break;
        }
        return assemble();
    }

private:
    bool place(std::optional<Key>& target_id, bool is_prev) {
        if (!target_id) return false;
        const std::optional<std::size_t> member = take_first(*target_id);
        if (!member) {
            target_id.reset();
            return false;
        }
        (is_prev ? front_ : back_).push_back(*member);
        target_id = ids_.neighbour(*member, is_prev);
        placed_[*member] = true;
        return true;
    }

    std::optional<std::size_t> take_first(const Key& target_id) {
        const auto run = std::lower_bound(by_id_.begin(), by_id_.end(), std::make_pair(target_id, std::size_t{0}));
        if (run == by_id_.end() || run->first != target_id) return std::nullopt;
        std::size_t& next = next_of_run_[static_cast<std::size_t>(run - by_id_.begin())];
        if (next == by_id_.size() || by_id_[next].first != target_id) return std::nullopt;
        return by_id_[next++].second;
    }

    std::vector<std::size_t> assemble() const {
        std::vector<std::size_t> sorted(front_.rbegin(), front_.rend());
        sorted.reserve(placed_.size());
        sorted.push_back(0);
        sorted.insert(sorted.end(), back_.begin(), back_.end());
        for (std::size_t member = 1; member < placed_.size(); ++member) {
            if (!placed_[member]) sorted.push_back(member);
        }
        return sorted;
    }

    Ids ids_;
    std::vector<bool> placed_;
    // (id, member) of every member but the first, sorted: the members of one id form a run in
    // group order. For the first entry of each run, the entry to take next.
    std::vector<std::pair<Key, std::size_t>> by_id_;
    std::vector<std::size_t> next_of_run_;
    std::vector<std::size_t> front_;
    std::vector<std::size_t> back_;
};

// A group's ids as the texts of its chunks, for the ordering of this class's own step.
class TextIds {
public:
    using Key = std::string_view;

    TextIds(const MergingChunkProcessor& processor, const std::vector<ChunkPtr>& chunk_group)
        : processor_(processor), group_(chunk_group) {}

    Key id(std::size_t member) const { return group_[member]->id; }

    std::optional<Key> neighbour(std::size_t member, bool is_prev) const {
        const std::string& key = is_prev ? processor_.prev_chunk_id_metadata : processor_.next_chunk_id_metadata;
        const Value* found = group_[member]->metadata->find(key);
        if (found == nullptr || !found->is_str() || found->as_str() == NULL_CHUNK_ID) return std::nullopt;
        return found->as_str();
    }

private:
    const MergingChunkProcessor& processor_;
    const std::vector<ChunkPtr>& group_;
};

// The chunks of a group in the order of `members`.
std::vector<ChunkPtr> in_order(const std::vector<ChunkPtr>& chunk_group, const std::vector<std::size_t>& members) {
    std::vector<ChunkPtr> chunks;
    chunks.reserve(members.size());
    for (const std::size_t member : members) chunks.push_back(chunk_group[member]);
    return chunks;
}

// Ordering of one group step by step through the instance's placement step, for subclasses,
// which may replace it. It ends after a pass that places nothing; the chunks left follow.
std::vector<ChunkPtr> sort_by_placement_steps(const MergingChunkProcessor& processor,
                                              const std::vector<ChunkPtr>& chunk_group) {
    const ChunkPtr& starting_chunk = chunk_group.front();
    std::vector<ChunkPtr> remaining_chunks(chunk_group.begin() + 1, chunk_group.end());
    Value target_prev_id = processor._get_adjacent_chunk_id(*starting_chunk);
    Value target_next_id = processor._get_adjacent_chunk_id(*starting_chunk, false);
    std::vector<ChunkPtr> sorted_chunks{starting_chunk};
    while (!remaining_chunks.empty()) {
        const std::size_t before = remaining_chunks.size();
        target_prev_id = processor._process_adjacent_chunk(remaining_chunks, sorted_chunks, target_prev_id);
        target_next_id = processor._process_adjacent_chunk(remaining_chunks, sorted_chunks, target_next_id, false);
        if (remaining_chunks.size() >= before) {
            sorted_chunks.insert(sorted_chunks.end(), remaining_chunks.begin(), remaining_chunks.end());
            break;
        }
    }
    return sorted_chunks;
}

// The ids joined with a fixed "-", the same character as NULL_CHUNK_ID but not read from it.
std::string group_key(const std::vector<std::string>& group) {
    std::string key;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (i > 0) key += '-';
        key += group[i];
    }
    return key;
}

// The duplicate group of an input chunk in the flattened list: its copies are list[first, own)
// and itself list[own]; its id comes first.
template <typename FlatList>
std::vector<std::string> dupe_group_at(const FlatList& list, std::size_t first, std::size_t own) {
    std::vector<std::string> dupe_group{list[own]->id};
    dupe_group.reserve(own - first + 1);
    for (std::size_t copy = first; copy < own; ++copy) dupe_group.push_back(list[copy]->id);
    return dupe_group;
}

// `_flatten_dupe_chunks` into `flattened_chunks` (a list of chunks, or a `ChunksInPlace`), but the
// groups are left to `grouped(list, first, own)`, called once per input chunk as soon as it is
// added (see `dupe_group_at`). `flattened(chunk)` sees each chunk as it is added, with its record
// already deleted.
template <typename FlatList, typename Flattened, typename Grouped>
void flatten(const std::vector<ChunkPtr>& chunks, FlatList& flattened_chunks, Flattened&& flattened,
             Grouped&& grouped) {
    flattened_chunks.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        prefetch_ahead(chunks, i);
        const ChunkPtr& chunk = chunks[i];
        const std::size_t first = flattened_chunks.size();
        if (const Value* found = chunk->metadata->find(DUPES_METADATA)) {
            const Value record = *found;  // held while its entry is deleted
            for (const auto& [dupe_id, dupe_metadata] : record.as_dict()) {
                flattened_chunks.push_back(make_chunk(dupe_id, chunk->content, dupe_metadata.dict_ptr()));
                flattened(flattened_chunks.back());
            }
            chunk->metadata->erase(DUPES_METADATA);
        }
        flattened_chunks.push_back(chunk);
        flattened(chunk);
        grouped(flattened_chunks, first, flattened_chunks.size() - 1);
    }
}

void require_callable(const kolv_core::utils::MergerFunc& merger) {
    if (!merger) throw kolv_core::TypeError("'NoneType' object is not callable");
}

// The contents joined by the merger. The default merger reads them where they are: a copy of
// every content per merge would cost an allocation each, too large for the allocator's caches.
std::string merge_contents(const kolv_core::utils::MergerFunc& merger, const std::vector<ChunkPtr>& sorted_chunks) {
    if (kolv_core::utils::MergerMethod::is_merge_overlapping_strings(merger)) {
        std::vector<std::string_view> contents;
        contents.reserve(sorted_chunks.size());
        for (const ChunkPtr& chunk : sorted_chunks) contents.emplace_back(chunk->content);
        return kolv_core::utils::MergerMethod::merge_overlapping(contents);
    }
    List contents;
    contents.reserve(sorted_chunks.size());
    for (const ChunkPtr& chunk : sorted_chunks) contents.emplace_back(chunk->content);
    return merger(contents);
}

// `_merge_chunk_group` once the group is in chain order.
ChunkPtr merge_sorted(const MergingChunkProcessor& processor, const std::vector<ChunkPtr>& sorted_chunks) {
    auto merged_ids = std::make_shared<List>();
    std::vector<DictPtr> metadatas;
    merged_ids->reserve(sorted_chunks.size());
    metadatas.reserve(sorted_chunks.size());
    for (const ChunkPtr& chunk : sorted_chunks) {
        merged_ids->emplace_back(chunk->id);
        metadatas.push_back(chunk->metadata);
    }

    require_callable(processor.id_merger_func);
    std::string merged_id = processor.id_merger_func(*merged_ids);
    require_callable(processor.content_merger_func);
    std::string merged_content = merge_contents(processor.content_merger_func, sorted_chunks);
    if (!processor.metadata_merger) throw kolv_core::TypeError("metadata_merger must be a ChunkMetadataMerger");
    DictPtr merged_metadata = processor.metadata_merger->merge(metadatas);
    if (!merged_metadata) throw kolv_core::TypeError("the metadata merger returned None, not a map");
    merged_metadata->set(MERGED_IDS_METADATA, Value(merged_ids));
    return make_chunk(std::move(merged_id), std::move(merged_content), std::move(merged_metadata));
}

// ---- The run of this class itself, on numbers ----
//
// The instance's steps are this class's own, so a run may skip the maps keyed by text that the
// steps hand each other: every id (and every duplicate-group key) gets a dense number once, and
// gathering and coverage index arrays by those numbers. The steps, their order and the calls of
// the mergers stay as they are.

// The flattened list of a run: the caller's chunks are reached where they stand in its list and
// only the copies are held here, so the list never touches a chunk's reference count (a cache
// miss per chunk, twice, on a long list).
class ChunksInPlace {
public:
    void reserve(std::size_t size) { items_.reserve(size); }
    // `chunk` must outlive the list.
    void push_back(const ChunkPtr& chunk) { items_.push_back(&chunk); }
    void push_back(ChunkPtr&& copy) {
        copies_.push_back(std::move(copy));
        items_.push_back(&copies_.back());
    }

    const ChunkPtr& operator[](std::size_t position) const { return *items_[position]; }
    const ChunkPtr& back() const { return *items_.back(); }
    std::size_t size() const noexcept { return items_.size(); }

private:
    std::vector<const ChunkPtr*> items_;
    std::deque<ChunkPtr> copies_;  // where each stays put
};

// A text waiting for its number: where it lies in the buffer of texts handed to
// `TextNumbers::number_all`, and its hash. A length of NOT_TEXT stands for a value that is no text.
struct PendingText {
    static constexpr std::uint32_t NOT_TEXT = UINT32_MAX;

    std::size_t offset = 0;
    std::uint32_t length = NOT_TEXT;
    std::uint64_t hash = 0;
};

std::uint64_t hash_text(std::string_view text) { return kolv_core::utils::hash_text(text); }

// Dense numbers for texts, in an open-addressing table sized up front for `expected` texts and
// kept at most half full (it doubles when more come). Each slot says where its text lies in one
// buffer of texts, so that comparing a key reads memory close by rather than the chunk it came
// from.
class TextNumbers {
public:
    static constexpr std::uint32_t NONE = UINT32_MAX;

    explicit TextNumbers(std::size_t expected)
        : slots_(std::bit_ceil(std::max<std::size_t>(2 * expected, 16)), Slot{}) {}

    // The text's number; a new one when the text is new.
    std::uint32_t number(std::string_view text) {
        const std::uint64_t hash = hash_text(text);
        const std::size_t index = find_slot(text, hash);
        if (slots_[index].number != NONE) return slots_[index].number;
        const std::size_t offset = texts_.size();
        texts_.append(text);
        return add(offset, text.size(), hash);
    }

    // The numbers of many texts at once, in order; NONE for those that are no text. `texts` must
    // be the first texts given: it becomes the buffer the new texts stay in. The slots of texts
    // further on are loaded while earlier ones are numbered, so a large table costs little more
    // per text than a small one.
    std::vector<std::uint32_t> number_all(std::string texts, const std::vector<PendingText>& pending) {
        texts_ = std::move(texts);
        constexpr std::size_t SLOT_AHEAD = 16;
        constexpr std::size_t TEXT_AHEAD = 8;
        std::vector<std::uint32_t> numbers;
        numbers.reserve(pending.size());
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (i + SLOT_AHEAD < pending.size()) prefetch(&slots_[home_of(pending[i + SLOT_AHEAD].hash)]);
            if (i + TEXT_AHEAD < pending.size()) {
                const Slot& slot = slots_[home_of(pending[i + TEXT_AHEAD].hash)];
                if (slot.number != NONE) prefetch(texts_.data() + slot.offset);
            }
            const PendingText& text = pending[i];
            numbers.push_back(text.length == PendingText::NOT_TEXT
                                  ? NONE
                                  : number_at(text.offset, text.length, text.hash));
        }
        return numbers;
    }

    // The text's number, or NONE.
    std::uint32_t find(std::string_view text) const { return slots_[find_slot(text, hash_text(text))].number; }

    std::size_t size() const noexcept { return size_; }

private:
    struct Slot {
        std::size_t offset = 0;  // of the text in texts_
        std::uint32_t length = 0;
        std::uint32_t hash_high = 0;  // the bits of the hash that do not pick the slot
        std::uint32_t number = NONE;
    };

    std::size_t home_of(std::uint64_t hash) const noexcept { return hash & (slots_.size() - 1); }

    std::string_view text_of(const Slot& slot) const {
        return std::string_view(texts_).substr(slot.offset, slot.length);
    }

    // The number of the text at texts_[offset, offset + length); a new one, keeping the text
    // where it lies, when the text is new.
    std::uint32_t number_at(std::size_t offset, std::size_t length, std::uint64_t hash) {
        const std::size_t index = find_slot(std::string_view(texts_).substr(offset, length), hash);
        if (slots_[index].number != NONE) return slots_[index].number;
        return add(offset, length, hash);
    }

    // A new number for the text at texts_[offset, offset + length), known to be new.
    std::uint32_t add(std::size_t offset, std::size_t length, std::uint64_t hash) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        const Slot slot{offset, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(hash >> 32),
                        static_cast<std::uint32_t>(size_)};
        slots_[find_slot(text_of(slot), hash)] = slot;
        return static_cast<std::uint32_t>(size_++);
    }

    void grow() {
        std::vector<Slot> old(2 * slots_.size(), Slot{});
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.number == NONE) continue;
            slots_[find_slot(text_of(slot), hash_text(text_of(slot)))] = slot;
        }
    }

    // The slot holding the text, or the empty slot where it would go.
    std::size_t find_slot(std::string_view text, std::uint64_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        const auto hash_high = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.number == NONE || (slot.hash_high == hash_high && text_of(slot) == text)) return i;
        }
    }

    std::vector<Slot> slots_;
    std::string texts_;
    std::size_t size_ = 0;
};

// The number of an id given as a value; NONE for a value that is no numbered text (it brings
// nobody).
std::uint32_t number_of(const TextNumbers& numbers, const Value& id) {
    return id.is_str() ? numbers.find(id.as_str()) : TextNumbers::NONE;
}

// For numbers 0..count-1, the items filed under each, in the order they were filed: one array
// of items and one of where each number's items start.
class ItemsByNumber {
public:
    // `pairs` holds (number, item) in filing order.
    ItemsByNumber(std::size_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs)
        : start_(count + 1, 0), items_(pairs.size()) {
        for (const auto& [number, item] : pairs) ++start_[number + 1];
        for (std::size_t n = 0; n < count; ++n) {
            most_ = std::max<std::size_t>(most_, start_[n + 1]);
            start_[n + 1] += start_[n];
        }
        std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
        for (const auto& [number, item] : pairs) items_[next[number]++] = item;
    }

    std::span<const std::uint32_t> of(std::uint32_t number) const {
        if (number + 1 >= start_.size()) return {};
        return {items_.data() + start_[number], items_.data() + start_[number + 1]};
    }

    // The largest number of items filed under one number.
    std::size_t most_per_number() const noexcept { return most_; }

private:
    std::vector<std::uint32_t> start_;
    std::vector<std::uint32_t> items_;
    std::size_t most_ = 0;
};

// The numbers of a flattened chunk's id and, when read beforehand, of its neighbour ids (NONE for
// a value that is no text): what gathering and ordering read of a chunk, on one line.
struct ChunkIds {
    std::uint32_t id = TextNumbers::NONE;
    std::uint32_t prev = TextNumbers::NONE;
    std::uint32_t next = TextNumbers::NONE;
};

// GroupGatherer's walk with ids as numbers: one flag per id for "processed", and per id, on one
// line, a stamp for the neighbour ids of the group being gathered and, when the id names one
// chunk, that chunk's position and neighbour ids: a step of the walk loads one line.
class NumberedGatherer {
public:
    // With `neighbours_read`, the walk reads only numbers; else a chunk's neighbour ids are read
    // from its metadata when it joins.
    NumberedGatherer(const MergingChunkProcessor& processor, const ChunksInPlace& chunk_list,
                     const TextNumbers& numbers, const std::vector<ChunkIds>& chunk_ids,
                     const ItemsByNumber& positions, bool neighbours_read)
        : processor_(processor),
          chunk_list_(chunk_list),
          numbers_(numbers),
          chunk_ids_(chunk_ids),
          positions_(positions),
          neighbours_read_(neighbours_read),
          processed_(numbers.size(), false),
          ids_(numbers.size()) {
        for (std::uint32_t id = 0; id < ids_.size(); ++id) {
            const std::span<const std::uint32_t> at = positions_.of(id);
            if (at.size() != 1) continue;
            IdEntry& entry = ids_[id];
            entry.only_position = at.front();
            entry.prev = chunk_ids_[at.front()].prev;
            entry.next = chunk_ids_[at.front()].next;
        }
    }

    bool is_processed(std::size_t position) const { return processed_[chunk_ids_[position].id]; }

    // The positions of the group's chunks, in the order they joined. With the neighbour ids read
    // beforehand, only numbers are read: no chunk is touched.
    std::vector<std::uint32_t> gather(std::size_t starting_position) {
        ++group_;
        const auto start = static_cast<std::uint32_t>(starting_position);
        const std::uint32_t starting_id = chunk_ids_[start].id;
        processed_[starting_id] = true;
        std::vector<std::uint32_t> chunk_group{start};
        add_adjacent_ids(start, starting_id, std::nullopt);
        while (start_pass()) {
            while (!pass_queue_.empty()) {
                const auto [position, id] = pass_queue_.top();
                pass_queue_.pop();
                processed_[id] = true;
                chunk_group.push_back(position);
                add_adjacent_ids(position, id, position);
            }
        }
        return chunk_group;
    }

private:
    // What the walk reads of an id. Most ids name one chunk, whose position is kept here too.
    struct IdEntry {
        static constexpr std::uint32_t NOT_ONE = UINT32_MAX;

        std::uint32_t seen_in_group = 0;
        std::uint32_t only_position = NOT_ONE;  // NOT_ONE when the id names no chunk or several
        std::uint32_t prev = TextNumbers::NONE;  // the neighbour ids of that one chunk
        std::uint32_t next = TextNumbers::NONE;
    };

    std::span<const std::uint32_t> positions_of(std::uint32_t id) const {
        const IdEntry& entry = ids_[id];
        if (entry.only_position != IdEntry::NOT_ONE) return {&entry.only_position, 1};
        return positions_.of(id);
    }

    bool start_pass() {
        pass_ids_.swap(next_pass_ids_);
        for (const std::uint32_t id : pass_ids_) {
            if (processed_[id]) continue;
            for (const std::uint32_t position : positions_of(id)) pass_queue_.emplace(position, id);
        }
        pass_ids_.clear();
        return !pass_queue_.empty();
    }

    // `member_id` is the number of the member's own id.
    void add_adjacent_ids(std::uint32_t member, std::uint32_t member_id, std::optional<std::size_t> scan_position) {
        if (!neighbours_read_) {
            for (const Value& id : processor_._get_adjacent_chunk_ids(*chunk_list_[member])) {
                add_adjacent_id(number_of(numbers_, id), scan_position);
            }
            return;
        }
        const IdEntry& entry = ids_[member_id];
        const bool kept_here = entry.only_position == member;
        add_adjacent_id(kept_here ? entry.prev : chunk_ids_[member].prev, scan_position);
        add_adjacent_id(kept_here ? entry.next : chunk_ids_[member].next, scan_position);
    }

    void add_adjacent_id(std::uint32_t id, std::optional<std::size_t> scan_position) {
        if (id == TextNumbers::NONE || ids_[id].seen_in_group == group_ || processed_[id]) return;
        ids_[id].seen_in_group = group_;
        const std::span<const std::uint32_t> positions = positions_of(id);
        auto later = positions.begin();
        if (scan_position) later = std::upper_bound(positions.begin(), positions.end(), *scan_position);
        if (!scan_position || later == positions.end()) {
            next_pass_ids_.push_back(id);
            return;
        }
        for (; later != positions.end(); ++later) pass_queue_.emplace(*later, id);
    }

    const MergingChunkProcessor& processor_;
    const ChunksInPlace& chunk_list_;
    const TextNumbers& numbers_;
    const std::vector<ChunkIds>& chunk_ids_;
    const ItemsByNumber& positions_;
    bool neighbours_read_;
    std::vector<bool> processed_;
    std::vector<IdEntry> ids_;
    std::uint32_t group_ = 0;
    std::vector<std::uint32_t> next_pass_ids_;
    std::vector<std::uint32_t> pass_ids_;  // the ids of the pass being started
    // (position, id) of the chunks joining in this pass, lowest position first.
    using Candidate = std::pair<std::uint32_t, std::uint32_t>;
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> pass_queue_;
};

// The chunk's "merged_ids" list; TypeError when it has none.
Value merged_ids_of(const Chunk& chunk) {
    Value merged_ids = chunk.metadata->get(MERGED_IDS_METADATA);
    merged_ids.as_list();
    return merged_ids;
}

// Positions of the merged chunks, largest "merged_ids" first; equal sizes keep their order.
std::vector<std::size_t> largest_first(const std::vector<ChunkPtr>& chunks) {
    std::vector<std::size_t> sizes;
    sizes.reserve(chunks.size());
    for (const ChunkPtr& chunk : chunks) sizes.push_back(merged_ids_of(*chunk).as_list().size());
    std::vector<std::size_t> size_order(chunks.size());
    std::iota(size_order.begin(), size_order.end(), std::size_t{0});
    std::stable_sort(size_order.begin(), size_order.end(),
                     [&sizes](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    return size_order;
}

// The coverage step: `retained(position)` is the flag that the chunk at that position shares with
// every chunk of its id. The decision is made per merged id, largest chunks first; the result
// keeps the list's order.
template <typename Coverage, typename RetainedFlag>
std::vector<ChunkPtr> retain_uncovered(const std::vector<ChunkPtr>& chunks, Coverage& coverage,
                                       RetainedFlag&& retained) {
    for (const std::size_t position : largest_first(chunks)) {
        auto& is_retained = retained(position);
        const Value merged_ids = merged_ids_of(*chunks[position]);
        for (const Value& merged_id : merged_ids.as_list()) {
            if (!is_retained && !coverage.is_covered(merged_id)) is_retained = true;
            coverage.cover(merged_id);
        }
    }
    std::vector<ChunkPtr> retained_chunks;
    for (std::size_t position = 0; position < chunks.size(); ++position) {
        if (retained(position)) retained_chunks.push_back(chunks[position]);
    }
    return retained_chunks;
}

bool has_default_metadata_merger(const MergingChunkProcessor& processor) {
    if (!processor.metadata_merger) return false;
    const kolv_core::utils::ChunkMetadataMerger& merger = *processor.metadata_merger;
    return typeid(merger) == typeid(kolv_core::utils::ChunkMetadataMerger);
}

// Everything a run needs of the input chunks: the flattened list and where each duplicate group
// lies in it, every id numbered, and (when they can be read then) the neighbour ids of each
// flattened chunk as numbers. The chunks are read in one pass, while each is in the cache; the
// texts read are numbered after it, from a buffer of their own.
struct FirstRead {
    explicit FirstRead(std::size_t expected_ids) : numbers(expected_ids) {}

    // Every input chunk without copies: each group holds one id.
    bool groups_of_one() const noexcept { return own_positions.size() == flattened_chunks.size(); }

    // The duplicate groups, built only when coverage needs them.
    DupeGroups dupe_groups() const {
        DupeGroups groups;
        groups.reserve(own_positions.size());
        std::size_t first = 0;
        for (const std::size_t own : own_positions) {
            groups.push_back(dupe_group_at(flattened_chunks, first, own));
            first = own + 1;
        }
        return groups;
    }

    ChunksInPlace flattened_chunks;
    std::vector<std::size_t> own_positions;  // of each input chunk in the flattened list
    TextNumbers numbers;
    std::vector<ChunkIds> chunk_ids;  // per flattened chunk
    bool neighbours_read = false;
};

// The texts of a pass, copied end to end, each with its hash.
class TextsRead {
public:
    explicit TextsRead(std::size_t expected) { pending_.reserve(expected); }

    void add(std::string_view text) {
        pending_.push_back({buffer_.size(), static_cast<std::uint32_t>(text.size()), hash_text(text)});
        buffer_.append(text);
    }

    void add_not_text() { pending_.push_back({}); }

    // A neighbour id as found in a chunk's metadata; `NULL_CHUNK_ID` stands for a missing one.
    void add_neighbour(const Dict& metadata, const std::string& key) {
        const Value* id = metadata.find(key);
        if (id == nullptr) {
            add(NULL_CHUNK_ID);
        } else if (id->is_str()) {
            add(id->as_str());
        } else {
            add_not_text();
        }
    }

    std::vector<std::uint32_t> number_all(TextNumbers& numbers) {
        return numbers.number_all(std::move(buffer_), pending_);
    }

private:
    std::string buffer_;
    std::vector<PendingText> pending_;
};

FirstRead read_chunks(const MergingChunkProcessor& processor, const std::vector<ChunkPtr>& chunks,
                      bool read_neighbours) {
    const std::size_t texts_per_chunk = read_neighbours ? 3 : 1;
    FirstRead read(chunks.size());
    TextsRead texts(texts_per_chunk * chunks.size());
    read.own_positions.reserve(chunks.size());
    const auto read_one = [&](const ChunkPtr& chunk) {
        texts.add(chunk->id);
        if (!read_neighbours) return;
        texts.add_neighbour(*chunk->metadata, processor.prev_chunk_id_metadata);
        texts.add_neighbour(*chunk->metadata, processor.next_chunk_id_metadata);
    };
    flatten(chunks, read.flattened_chunks, read_one,
            [&](const ChunksInPlace&, std::size_t, std::size_t own) { read.own_positions.push_back(own); });

    const std::vector<std::uint32_t> numbers = texts.number_all(read.numbers);
    read.neighbours_read = read_neighbours;
    read.chunk_ids.reserve(read.flattened_chunks.size());
    for (std::size_t i = 0; i < numbers.size(); i += texts_per_chunk) {
        ChunkIds& ids = read.chunk_ids.emplace_back();
        ids.id = numbers[i];
        if (!read_neighbours) continue;
        ids.prev = numbers[i + 1];
        ids.next = numbers[i + 2];
    }
    return read;
}

// A group's ids as numbers, read beforehand: the ordering of a run on numbers reads no chunk.
class NumberIds {
public:
    using Key = std::uint32_t;

    NumberIds(const FirstRead& read, const std::vector<std::uint32_t>& positions)
        : read_(read), positions_(positions), dash_(read.numbers.find(NULL_CHUNK_ID)) {}

    Key id(std::size_t member) const { return read_.chunk_ids[positions_[member]].id; }

    std::optional<Key> neighbour(std::size_t member, bool is_prev) const {
        const ChunkIds& ids = read_.chunk_ids[positions_[member]];
        const Key id = is_prev ? ids.prev : ids.next;
        if (id == TextNumbers::NONE || id == dash_) return std::nullopt;
        return id;
    }

private:
    const FirstRead& read_;
    const std::vector<std::uint32_t>& positions_;
    Key dash_;  // the number of NULL_CHUNK_ID, or NONE
};

// The chunk objects of a group of positions, in the order of `members` (indexes into `positions`),
// or of `positions` itself.
std::vector<ChunkPtr> chunks_at(const ChunksInPlace& chunks, const std::vector<std::uint32_t>& positions,
                                const std::vector<std::size_t>* members = nullptr) {
    std::vector<ChunkPtr> group;
    group.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        group.push_back(chunks[positions[members != nullptr ? (*members)[i] : i]]);
    }
    return group;
}

// `_merge_chunk_group` of a group of positions, ordered on the numbers read beforehand.
ChunkPtr merge_on_numbers(const MergingChunkProcessor& processor, const FirstRead& read,
                          const std::vector<std::uint32_t>& positions) {
    const std::vector<std::size_t> order =
        GroupSorter<NumberIds>(NumberIds(read, positions), positions.size()).sort();
    return merge_sorted(processor, chunks_at(read.flattened_chunks, positions, &order));
}

// Groups gathered ahead of the one being merged. Gathering on numbers touches no chunk, so while
// one group is merged, what the next ones will read is loaded a hop at a time, a merge apart:
// the chunks of the group just gathered, then their maps and contents, then the maps' entries.
class GroupsAhead {
public:
    // `depth` groups are held, the one to merge included; 1 gathers each group just before its merge.
    GroupsAhead(const ChunksInPlace& chunks, NumberedGatherer& gatherer, std::size_t depth)
        : chunks_(chunks), gatherer_(gatherer), depth_(depth) {}

    // Gathers up to the depth; false when no group is left.
    bool fill() {
        while (groups_.size() < depth_ && gather_next()) {}
        return !groups_.empty();
    }

    // The next group to merge, starting the loads for the ones after it.
    std::vector<std::uint32_t> take() {
        std::vector<std::uint32_t> group = std::move(groups_.front());
        groups_.pop_front();
        if (depth_ > 1 && !groups_.empty()) prefetch_entries_of(groups_[0]);
        if (depth_ > 1 && groups_.size() > 1) prefetch_maps_and_contents(groups_[1]);
        return group;
    }

private:
    bool gather_next() {
        while (next_start_ < chunks_.size() && gatherer_.is_processed(next_start_)) ++next_start_;
        if (next_start_ == chunks_.size()) return false;
        groups_.push_back(gatherer_.gather(next_start_));
        if (depth_ > 1) {
            for (const std::uint32_t position : groups_.back()) prefetch_chunk(chunks_[position].get());
        }
        return true;
    }

    KOLV_PREFETCH_HELPER void prefetch_maps_and_contents(const std::vector<std::uint32_t>& group) const {
        for (const std::uint32_t position : group) {
            const Chunk& chunk = *chunks_[position];
            prefetch(chunk.metadata.get());
            prefetch_bytes(chunk.content.data(), chunk.content.size());
        }
    }

    KOLV_PREFETCH_HELPER void prefetch_entries_of(const std::vector<std::uint32_t>& group) const {
        for (const std::uint32_t position : group) prefetch_entries(*chunks_[position]->metadata);
    }

    const ChunksInPlace& chunks_;
    NumberedGatherer& gatherer_;
    std::size_t depth_;
    std::size_t next_start_ = 0;
    std::deque<std::vector<std::uint32_t>> groups_;
};

// With no duplicate records and no id twice, every merged id lies in a group of its own that only
// its merged chunk touches, so coverage keeps every merged chunk.
bool nothing_can_be_covered(const FirstRead& read, const ItemsByNumber& positions) {
    return read.groups_of_one() && positions.most_per_number() <= 1;
}

// process_chunks of this class itself: flattening, then a group gathered and merged from each
// chunk not yet taken, then coverage.
std::vector<ChunkPtr> process_on_numbers(const MergingChunkProcessor& processor, const std::vector<ChunkPtr>& chunks) {
    // The steps and the default metadata merger change no metadata but the deleted records, so
    // the neighbour ids a chunk has when it is flattened are those it has when it joins a group.
    // Reading them then, while its metadata is in the cache, spares a second visit, and lets
    // groups be gathered before the merges that precede them.
    const bool read_when_flattened = has_default_metadata_merger(processor) &&
                                     processor.prev_chunk_id_metadata != DUPES_METADATA &&
                                     processor.next_chunk_id_metadata != DUPES_METADATA;
    FirstRead read = read_chunks(processor, chunks, read_when_flattened);
    const ChunksInPlace& flattened_chunks = read.flattened_chunks;

    std::vector<std::pair<std::uint32_t, std::uint32_t>> filed;  // (id, position)
    filed.reserve(flattened_chunks.size());
    for (std::size_t position = 0; position < flattened_chunks.size(); ++position) {
        filed.emplace_back(read.chunk_ids[position].id, static_cast<std::uint32_t>(position));
    }
    const ItemsByNumber positions(read.numbers.size(), filed);

    NumberedGatherer gatherer(processor, flattened_chunks, read.numbers, read.chunk_ids, positions,
                              read.neighbours_read);
    std::vector<ChunkPtr> merged_chunk_list;
    constexpr std::size_t DEPTH = 4;  // the group merged and three loading
    GroupsAhead groups(flattened_chunks, gatherer, read_when_flattened ? DEPTH : 1);
    while (groups.fill()) {
        const std::vector<std::uint32_t> group = groups.take();
        merged_chunk_list.push_back(read_when_flattened
                                        ? merge_on_numbers(processor, read, group)
                                        : processor._merge_chunk_group(chunks_at(flattened_chunks, group)));
    }
    if (nothing_can_be_covered(read, positions)) return merged_chunk_list;
    return processor._remove_covered_chunks(merged_chunk_list, read.dupe_groups());
}

}  // namespace

ChunkIdIndex::ChunkIdIndex(const std::vector<ChunkPtr>& chunk_list) : positions_(chunk_list.size()) {
    for (std::size_t position = 0; position < chunk_list.size(); ++position) {
        positions_[chunk_list[position]->id].push_back(position);
    }
}

const std::vector<std::size_t>& ChunkIdIndex::positions(const std::string& id) const {
    static const std::vector<std::size_t> none;
    const auto found = positions_.find(id);
    return found == positions_.end() ? none : found->second;
}

// Ids and group keys are numbered; per id, the keys of the groups that hold it.
class DupeGroupCoverage::Numbered {
public:
    explicit Numbered(const DupeGroups& dupe_groups) : numbers_(text_count(dupe_groups)) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> id_keys;  // (id, key of a group holding it)
        std::vector<std::uint32_t> last_group_of_id;  // + 1; an id named twice in one group is filed once
        for (std::size_t group = 0; group < dupe_groups.size(); ++group) {
            const std::vector<std::string>& ids = dupe_groups[group];
            const std::uint32_t key = ids.size() == 1 ? numbers_.number(ids.front()) : numbers_.number(group_key(ids));
            for (const std::string& id : ids) {
                const std::uint32_t number = numbers_.number(id);
                if (number >= last_group_of_id.size()) last_group_of_id.resize(numbers_.size(), 0);
                if (last_group_of_id[number] == group + 1) continue;
                last_group_of_id[number] = static_cast<std::uint32_t>(group + 1);
                id_keys.emplace_back(number, key);
            }
        }
        keys_of_id_.emplace(numbers_.size(), id_keys);
        covered_.assign(numbers_.size(), false);
        all_covered_.assign(numbers_.size(), false);
    }

    // The id's number, or NONE for a value that is no text of any group.
    std::uint32_t id_of(const Value& merged_id) const {
        return merged_id.is_str() ? numbers_.find(merged_id.as_str()) : TextNumbers::NONE;
    }

    std::span<const std::uint32_t> keys_of(std::uint32_t id) const { return keys_of_id_->of(id); }

    std::vector<bool> covered_;      // by key
    std::vector<bool> all_covered_;  // by id: every group holding it is covered

private:
    // Every id and one key per group: an upper bound of the texts numbered.
    static std::size_t text_count(const DupeGroups& dupe_groups) {
        std::size_t count = dupe_groups.size();
        for (const std::vector<std::string>& ids : dupe_groups) count += ids.size();
        return count;
    }

    TextNumbers numbers_;
    std::optional<ItemsByNumber> keys_of_id_;
};

DupeGroupCoverage::DupeGroupCoverage(const DupeGroups& dupe_groups)
    : numbered_(std::make_unique<Numbered>(dupe_groups)) {}

DupeGroupCoverage::~DupeGroupCoverage() = default;

bool DupeGroupCoverage::is_covered(const Value& merged_id) const {
    const std::uint32_t id = numbered_->id_of(merged_id);
    if (id == TextNumbers::NONE) return false;
    const std::span<const std::uint32_t> keys = numbered_->keys_of(id);  // none for a key alone
    if (keys.empty()) return false;
    if (numbered_->all_covered_[id]) return true;
    return std::any_of(keys.begin(), keys.end(), [this](std::uint32_t key) {
        ++group_visits_;
        return numbered_->covered_[key];
    });
}

void DupeGroupCoverage::cover(const Value& merged_id) {
    const std::uint32_t id = numbered_->id_of(merged_id);
    if (id == TextNumbers::NONE || numbered_->all_covered_[id]) return;
    const std::span<const std::uint32_t> keys = numbered_->keys_of(id);
    if (keys.empty()) return;
    group_visits_ += keys.size();
    for (const std::uint32_t key : keys) numbered_->covered_[key] = true;
    numbered_->all_covered_[id] = true;
}

MergingChunkProcessor::MergingChunkProcessor(
    std::string prev_chunk_id_metadata, std::string next_chunk_id_metadata, MergerFunc id_merger_func,
    MergerFunc content_merger_func, std::shared_ptr<kolv_core::utils::ChunkMetadataMerger> metadata_merger)
    : prev_chunk_id_metadata(std::move(prev_chunk_id_metadata)),
      next_chunk_id_metadata(std::move(next_chunk_id_metadata)),
      id_merger_func(std::move(id_merger_func)),
      content_merger_func(std::move(content_merger_func)),
      metadata_merger(metadata_merger ? std::move(metadata_merger)
                                      : std::make_shared<kolv_core::utils::ChunkMetadataMerger>()) {}

const MergingChunkProcessor::MergerFunc& MergingChunkProcessor::default_id_merger() {
    static const MergerFunc merger = kolv_core::utils::MergerMethod::concatenate();
    return merger;
}

const MergingChunkProcessor::MergerFunc& MergingChunkProcessor::default_content_merger() {
    static const MergerFunc merger = kolv_core::utils::MergerMethod::merge_overlapping_strings();
    return merger;
}

kolv_core::Task<std::vector<ChunkPtr>> MergingChunkProcessor::process_chunks(std::vector<ChunkPtr> chunks) {
    // A subclass may replace any step, so its runs hand the steps the maps they name.
    if (typeid(*this) == typeid(MergingChunkProcessor)) co_return process_on_numbers(*this, chunks);
    const auto [flattened_chunks, dupe_groups] = _flatten_dupe_chunks(chunks);
    ProcessedChunksMap processed_chunks_map(flattened_chunks.size());
    for (const ChunkPtr& chunk : flattened_chunks) processed_chunks_map[chunk->id] = false;
    const ChunkIdIndex index(flattened_chunks);

    std::vector<ChunkPtr> merged_chunk_list;
    for (const ChunkPtr& chunk : flattened_chunks) {
        if (processed_chunks_map[chunk->id]) continue;
        const std::vector<ChunkPtr> chunk_group =
            _gather_chunk_group(chunk, flattened_chunks, processed_chunks_map, &index);
        merged_chunk_list.push_back(_merge_chunk_group(chunk_group));
    }
    co_return _remove_covered_chunks(merged_chunk_list, dupe_groups);
}

std::pair<std::vector<ChunkPtr>, DupeGroups> MergingChunkProcessor::_flatten_dupe_chunks(
    const std::vector<ChunkPtr>& chunks) const {
    DupeGroups dupe_groups;
    dupe_groups.reserve(chunks.size());
    std::vector<ChunkPtr> flattened_chunks;
    flatten(chunks, flattened_chunks, [](const ChunkPtr&) {},
            [&](const std::vector<ChunkPtr>& list, std::size_t first, std::size_t own) {
                dupe_groups.push_back(dupe_group_at(list, first, own));
            });
    return {std::move(flattened_chunks), std::move(dupe_groups)};
}

std::vector<ChunkPtr> MergingChunkProcessor::_gather_chunk_group(const ChunkPtr& starting_chunk,
                                                                 const std::vector<ChunkPtr>& chunk_list,
                                                                 ProcessedChunksMap& processed_chunks_map,
                                                                 const ChunkIdIndex* index) const {
    std::optional<ChunkIdIndex> own_index;
    if (index == nullptr) index = &own_index.emplace(chunk_list);
    return GroupGatherer(*this, chunk_list, processed_chunks_map, *index).gather(starting_chunk);
}

ChunkPtr MergingChunkProcessor::_merge_chunk_group(const std::vector<ChunkPtr>& chunk_group) const {
    return merge_sorted(*this, _sort_chunk_group(chunk_group));
}

std::vector<ChunkPtr> MergingChunkProcessor::_sort_chunk_group(
    const std::vector<ChunkPtr>& chunk_group) const {
    if (chunk_group.empty()) throw kolv_core::InvalidArgumentError("cannot order an empty chunk group");
    // The indexed ordering makes the placement steps itself: only this class's own steps may be
    // skipped that way, so a subclass's instance goes through its `_process_adjacent_chunk`.
    if (typeid(*this) != typeid(MergingChunkProcessor)) return sort_by_placement_steps(*this, chunk_group);
    return in_order(chunk_group, GroupSorter<TextIds>(TextIds(*this, chunk_group), chunk_group.size()).sort());
}

std::vector<ChunkPtr> MergingChunkProcessor::_remove_covered_chunks(const std::vector<ChunkPtr>& chunks,
                                                                    const DupeGroups& dupe_groups) const {
    // The retained flag of each chunk id, the chunk ids numbered.
    TextNumbers chunk_ids(chunks.size());
    std::vector<std::uint32_t> chunk_id_at;
    chunk_id_at.reserve(chunks.size());
    for (const ChunkPtr& chunk : chunks) chunk_id_at.push_back(chunk_ids.number(chunk->id));
    std::vector<char> retained_chunks_map(chunk_ids.size(), false);
    DupeGroupCoverage coverage(dupe_groups);
    return retain_uncovered(chunks, coverage, [&](std::size_t position) -> char& {
        return retained_chunks_map[chunk_id_at[position]];
    });
}

Value MergingChunkProcessor::_process_adjacent_chunk(std::vector<ChunkPtr>& remaining_chunks,
                                                     std::vector<ChunkPtr>& sorted_chunks,
                                                     const Value& target_id, bool is_prev) const {
    if (target_id == Value(NULL_CHUNK_ID)) return target_id;
    const std::size_t insert_position = is_prev ? 0 : sorted_chunks.size();
    const auto target =
        std::find_if(remaining_chunks.begin(), remaining_chunks.end(), [&target_id](const ChunkPtr& chunk) {
            return target_id.is_str() && chunk->id == target_id.as_str();
        });
    if (target == remaining_chunks.end()) return Value(NULL_CHUNK_ID);
    const ChunkPtr target_chunk = *target;
    sorted_chunks.insert(sorted_chunks.begin() + static_cast<std::ptrdiff_t>(insert_position), target_chunk);
    Value new_target_id = _get_adjacent_chunk_id(*target_chunk, is_prev);
    remaining_chunks.erase(target);
    return new_target_id;
}

std::vector<Value> MergingChunkProcessor::_get_adjacent_chunk_ids(const Chunk& chunk) const {
    std::vector<Value> adjacent_ids{_get_adjacent_chunk_id(chunk)};
    Value next_id = _get_adjacent_chunk_id(chunk, false);
    if (!(next_id == adjacent_ids.front())) adjacent_ids.push_back(std::move(next_id));
    return adjacent_ids;
}

Value MergingChunkProcessor::_get_adjacent_chunk_id(const Chunk& chunk, bool is_prev) const {
    const std::string& key = is_prev ? prev_chunk_id_metadata : next_chunk_id_metadata;
    const Value* found = chunk.metadata->find(key);
    return found != nullptr ? *found : Value(NULL_CHUNK_ID);
}

}  // namespace kolv_retrieval::chunk_processor
