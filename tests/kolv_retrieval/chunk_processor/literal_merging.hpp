// The merging steps written as plain scans, step by step as the algorithm reads, for comparison
// with the indexed implementation. Only the end of the ordering is added: it stops after a pass
// that places nothing and puts the chunks left over after the placed ones, in group order.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_retrieval/chunk_processor/merging_chunk_processor.hpp"
#include "kolv_retrieval/constants.hpp"

namespace kolv_test::literal_merging {

using kolv_core::Value;
using kolv_core::schema::ChunkPtr;
using kolv_retrieval::chunk_processor::DupeGroups;
using kolv_retrieval::chunk_processor::MergingChunkProcessor;
using kolv_retrieval::chunk_processor::NULL_CHUNK_ID;
using kolv_retrieval::chunk_processor::ProcessedChunksMap;

// Linear membership test by Value equality. The id sets here are vectors, so each lookup is one
// scan and insertion order is kept.
inline bool contains(const std::vector<Value>& set, const Value& item) {
    return std::any_of(set.begin(), set.end(), [&item](const Value& v) { return v == item; });
}

// Builds the group reached from starting_chunk by following neighbour ids outwards. Each pass
// re-scans the whole list, and the loop ends after a pass that adds nothing. Chunks are marked in
// the caller's processed_chunks_map by id, so the map also records every chunk this group took.
inline std::vector<ChunkPtr> gather(const MergingChunkProcessor& processor, const ChunkPtr& starting_chunk,
                                    const std::vector<ChunkPtr>& chunk_list,
                                    ProcessedChunksMap& processed_chunks_map) {
    // Marking the start first keeps it out of every unchecked list.
    processed_chunks_map[starting_chunk->id] = true;
    std::vector<ChunkPtr> chunk_group{starting_chunk};
    std::vector<Value> adjacent_chunk_id_set = processor._get_adjacent_chunk_ids(*starting_chunk);
    bool adjacent_chunk_found = true;
    while (adjacent_chunk_found) {
        adjacent_chunk_found = false;
        // The unchecked list is taken once per pass, before any marking in that pass. So two
        // chunks with the same id can both join in one pass, while in later passes that id is
        // excluded.
        std::vector<ChunkPtr> unchecked_chunks;
        for (const ChunkPtr& chunk : chunk_list) {
            const auto found = processed_chunks_map.find(chunk->id);
            if (found == processed_chunks_map.end() || !found->second) unchecked_chunks.push_back(chunk);
        }
        for (const ChunkPtr& chunk : unchecked_chunks) {
            // The id set grows inside this loop, so a chunk later in the list can join through one
            // added earlier in the same pass; a chunk earlier in the list waits for the next pass.
            // Ids are compared as Values, so a None or numeric neighbour id never matches a text
            // id, while a NULL_CHUNK_ID entry does match a chunk carrying that id.
            if (!contains(adjacent_chunk_id_set, Value(chunk->id))) continue;
            for (const Value& id : processor._get_adjacent_chunk_ids(*chunk)) {
                if (!contains(adjacent_chunk_id_set, id)) adjacent_chunk_id_set.push_back(id);
            }
            processed_chunks_map[chunk->id] = true;
            chunk_group.push_back(chunk);
            adjacent_chunk_found = true;
        }
    }
    return chunk_group;
}

// One placement step on one side of the chain. It places the first remaining chunk whose id equals
// target_id, at the front when is_prev and at the back otherwise. It returns that chunk's own
// neighbour id on the same side, which becomes the next target.
inline Value process_adjacent_chunk(const MergingChunkProcessor& processor,
                                    std::vector<ChunkPtr>& remaining_chunks,
                                    std::vector<ChunkPtr>& sorted_chunks, const Value& target_id,
                                    bool is_prev) {
    // A side that has reached NULL_CHUNK_ID stays there without searching, so a chunk whose id is
    // NULL_CHUNK_ID is never placed by targeting.
    if (target_id == Value(NULL_CHUNK_ID)) return target_id;
    const std::size_t insert_position = is_prev ? 0 : sorted_chunks.size();
    std::vector<ChunkPtr> matches;
    for (const ChunkPtr& chunk : remaining_chunks) {
        if (Value(chunk->id) == target_id) matches.push_back(chunk);
    }
    // An id that no remaining chunk has ends that side, and so does a None or numeric target.
    if (matches.empty()) return Value(NULL_CHUNK_ID);
    const ChunkPtr target_chunk = matches.front();
    sorted_chunks.insert(sorted_chunks.begin() + static_cast<std::ptrdiff_t>(insert_position), target_chunk);
    Value new_target_id = processor._get_adjacent_chunk_id(*target_chunk, is_prev);
    // std::find removes the exact pointer that was placed, so a later chunk with the same id stays
    // in remaining_chunks.
    remaining_chunks.erase(std::find(remaining_chunks.begin(), remaining_chunks.end(), target_chunk));
    return new_target_id;
}

// Orders a non-empty group along its chain from its first member, one step per side per pass.
// Example with the ring a(d,b), b(a,c), c(b,d), d(c,a): pass one places d in front and b behind,
// giving d a b with both targets c. Pass two places c in front; the next side then finds no c left
// and turns to NULL_CHUNK_ID. The result is c d a b.
inline std::vector<ChunkPtr> sort(const MergingChunkProcessor& processor,
                                  const std::vector<ChunkPtr>& chunk_group) {
    std::vector<ChunkPtr> remaining_chunks = chunk_group;
    const ChunkPtr starting_chunk = remaining_chunks.front();
    remaining_chunks.erase(remaining_chunks.begin());
    Value target_prev_id = processor._get_adjacent_chunk_id(*starting_chunk, true);
    Value target_next_id = processor._get_adjacent_chunk_id(*starting_chunk, false);
    std::vector<ChunkPtr> sorted_chunks{starting_chunk};
    // The previous side steps before the next side in every pass, so when both sides target the
    // same chunk, the front takes it.
    while (!remaining_chunks.empty()) {
        const std::size_t before = remaining_chunks.size();
        target_prev_id =
            process_adjacent_chunk(processor, remaining_chunks, sorted_chunks, target_prev_id, true);
        target_next_id =
            process_adjacent_chunk(processor, remaining_chunks, sorted_chunks, target_next_id, false);
        // A pass that places nothing would repeat forever. The leftovers therefore follow the
        // placed chunks in group order, and the ordering stops.
        if (remaining_chunks.size() == before) {
            sorted_chunks.insert(sorted_chunks.end(), remaining_chunks.begin(), remaining_chunks.end());
            break;
        }
    }
    return sorted_chunks;
}

inline const kolv_core::List& merged_ids(const ChunkPtr& chunk) {
    return chunk->metadata->at(kolv_retrieval::MERGED_IDS_METADATA).as_list();
}

// Keeps a merged chunk only if, when it is examined, at least one of its merged ids lies in no
// dupe group that is already covered. Every examined chunk covers all groups of each of its ids,
// whether it is kept or not. Chunks are examined largest first but returned in their given order.
inline std::vector<ChunkPtr> remove_covered(const std::vector<ChunkPtr>& chunks,
                                            const DupeGroups& dupe_groups) {
    std::vector<ChunkPtr> sorted_chunks = chunks;
    // stable_sort keeps list order among chunks with equally many merged ids, so the earlier of
    // them covers first.
    std::stable_sort(sorted_chunks.begin(), sorted_chunks.end(), [](const ChunkPtr& a, const ChunkPtr& b) {
        return merged_ids(a).size() > merged_ids(b).size();
    });
    // Keyed by chunk id, so chunks that share an id share one retained flag: once one of them is
    // kept, all of them are returned.
    std::vector<std::pair<std::string, bool>> retained_chunks_map;
    auto retained = [&retained_chunks_map](const std::string& id) -> bool& {
        for (auto& entry : retained_chunks_map) {
            if (entry.first == id) return entry.second;
        }
        return retained_chunks_map.emplace_back(id, false).second;
    };
    for (const ChunkPtr& chunk : chunks) retained(chunk->id) = false;
    std::vector<std::pair<std::string, bool>> covered_dupe_groups_map;
    auto covered = [&covered_dupe_groups_map](const std::string& key) -> bool& {
        for (auto& entry : covered_dupe_groups_map) {
            if (entry.first == key) return entry.second;
        }
        return covered_dupe_groups_map.emplace_back(key, false).second;
    };
    // A group's key is its ids joined with '-', so distinct groups such as (a, b) and (a-b) share
    // one covered flag.
    auto key_of = [](const std::vector<std::string>& group) {
        std::string key;
        for (std::size_t i = 0; i < group.size(); ++i) key += (i > 0 ? "-" : "") + group[i];
        return key;
    };
    for (const auto& group : dupe_groups) covered(key_of(group)) = false;
    for (const ChunkPtr& chunk : sorted_chunks) {
        for (const Value& merged_id : merged_ids(chunk)) {
            std::vector<std::string> chunk_dupe_groups;
            for (const auto& group : dupe_groups) {
                if (std::any_of(group.begin(), group.end(),
                                [&](const std::string& id) { return Value(id) == merged_id; })) {
                    chunk_dupe_groups.push_back(key_of(group));
                }
            }
            // The decision is made per merged id. The first id whose groups are all uncovered, or
            // that lies in no group at all, keeps the chunk.
            if (!retained(chunk->id)) {
                bool is_covered = false;
                for (const std::string& key : chunk_dupe_groups) {
                    if (covered(key)) {
                        is_covered = true;
                        break;
                    }
                }
                if (!is_covered) retained(chunk->id) = true;
            }
            // Covering happens after this id's check, so a chunk's earlier ids can cover groups
            // that its later ids share.
            for (const std::string& key : chunk_dupe_groups) covered(key) = true;
        }
    }
    // Filtering the given list rather than sorted_chunks restores the input order.
    std::vector<ChunkPtr> result;
    for (const ChunkPtr& chunk : chunks) {
        if (retained(chunk->id)) result.push_back(chunk);
    }
    return result;
}

// The processor with its three scanning steps replaced by the plain versions above.
class LiteralMergingChunkProcessor : public MergingChunkProcessor {
public:
    using MergingChunkProcessor::MergingChunkProcessor;

    // Delegates to the plain scan over chunk_list, which marks chunks in the caller's processed
    // map.
    std::vector<ChunkPtr> _gather_chunk_group(
        const ChunkPtr& starting_chunk, const std::vector<ChunkPtr>& chunk_list,
        ProcessedChunksMap& processed_chunks_map,
        const kolv_retrieval::chunk_processor::ChunkIdIndex*) const override {
        return gather(*this, starting_chunk, chunk_list, processed_chunks_map);
    }
    std::vector<ChunkPtr> _sort_chunk_group(const std::vector<ChunkPtr>& chunk_group) const override {
        return sort(*this, chunk_group);
    }
    std::vector<ChunkPtr> _remove_covered_chunks(const std::vector<ChunkPtr>& chunks,
                                                 const DupeGroups& dupe_groups) const override {
        return remove_covered(chunks, dupe_groups);
    }
};

}  // namespace kolv_test::literal_merging
