// MergingChunkProcessor: merges chunks chained through their previous/next chunk ids.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kolv_core/constants.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/utils/chunk_metadata_merger.hpp"
#include "kolv_core/utils/merger_method.hpp"
#include "kolv_core/value.hpp"
#include "kolv_retrieval/chunk_processor/chunk_processor.hpp"

namespace kolv_retrieval::chunk_processor {

// Stands for a missing neighbour; a chunk whose own id is "-" is never placed as a neighbour.
inline constexpr char NULL_CHUNK_ID[] = "-";

// Duplicate groups: per input chunk, its id then the ids of its recorded duplicates.
using DupeGroups = std::vector<std::vector<std::string>>;
// Whether a chunk id has been taken into a group; a missing id counts as not taken.
using ProcessedChunksMap = std::unordered_map<std::string, bool>;

// Positions of each id in a chunk list, built once per run so that gathering does not rescan it.
class ChunkIdIndex {
public:
    explicit ChunkIdIndex(const std::vector<kolv_core::schema::ChunkPtr>& chunk_list);
    // Positions of the chunks with this id, ascending; empty when there are none.
    const std::vector<std::size_t>& positions(const std::string& id) const;

private:
    std::unordered_map<std::string, std::vector<std::size_t>> positions_;
};

// Which duplicate groups are covered, found by the ids they hold. Group keys are the ids joined
// with "-", so groups with equal keys share one entry.
class DupeGroupCoverage {
public:
    explicit DupeGroupCoverage(const DupeGroups& dupe_groups);
    ~DupeGroupCoverage();
    // True when a group holding the id is covered; an id no group holds is never covered.
    bool is_covered(const kolv_core::Value& merged_id) const;
    // Covers every group holding the id. Covered groups stay covered, so an id's groups are
    // marked once, and an id marked before is covered without looking at its groups.
    void cover(const kolv_core::Value& merged_id);
    // Group entries looked at so far by `is_covered` and `cover`: at most twice the number of
    // (id, group) memberships, however often ids repeat.
    std::size_t group_visits() const noexcept { return group_visits_; }

private:
    class Numbered;
    std::unique_ptr<Numbered> numbered_;
    mutable std::size_t group_visits_ = 0;
};

class MergingChunkProcessor : public BaseChunkProcessor {
public:
    using MergerFunc = kolv_core::utils::MergerFunc;
    using ChunkPtr = kolv_core::schema::ChunkPtr;

    // The default id and content mergers are made once per process and shared by every instance
    // built without its own. A null `metadata_merger` gets a new ChunkMetadataMerger of its own.
    // An empty merger function is stored as it is and fails (TypeError) when a merge calls it.
    explicit MergingChunkProcessor(
        std::string prev_chunk_id_metadata = kolv_core::DefaultChunkMetadata::PREV_CHUNK_ID,
        std::string next_chunk_id_metadata = kolv_core::DefaultChunkMetadata::NEXT_CHUNK_ID,
        MergerFunc id_merger_func = default_id_merger(),
        MergerFunc content_merger_func = default_content_merger(),
        std::shared_ptr<kolv_core::utils::ChunkMetadataMerger> metadata_merger = nullptr);

    // `MergerMethod::concatenate()` and `MergerMethod::merge_overlapping_strings()`, made once.
    static const MergerFunc& default_id_merger();
    static const MergerFunc& default_content_merger();

    // Turns recorded duplicates back into chunks (deleting "dupes" from the given chunks), merges
    // each neighbour group into one new chunk, and keeps the merged chunks that bring a duplicate
    // group no larger merged chunk covers, in the order the groups were started.
    kolv_core::Task<std::vector<ChunkPtr>> process_chunks(std::vector<ChunkPtr> chunks) override;

    // Per input chunk: a new chunk per "dupes" entry (the recorded metadata map itself, this
    // chunk's content), then the chunk itself; deletes each "dupes" entry it expands.
    virtual std::pair<std::vector<ChunkPtr>, DupeGroups> _flatten_dupe_chunks(
        const std::vector<ChunkPtr>& chunks) const;

    // The starting chunk and every chunk of `chunk_list` reachable from it through the neighbour
    // ids of the members, in order of joining; marks their ids in `processed_chunks_map`. `index`
    // must be built from `chunk_list`; one is built here when it is null.
    virtual std::vector<ChunkPtr> _gather_chunk_group(const ChunkPtr& starting_chunk,
                                                      const std::vector<ChunkPtr>& chunk_list,
                                                      ProcessedChunksMap& processed_chunks_map,
                                                      const ChunkIdIndex* index = nullptr) const;

    // One new chunk for the whole group: merged id, content and metadata of the group in chain
    // order, with "merged_ids" the very list of member ids handed to the id merger.
    virtual ChunkPtr _merge_chunk_group(const std::vector<ChunkPtr>& chunk_group) const;

    // The group's chunks in chain order, grown from the first chunk along previous ids at the front
    // and next ids at the end; chunks the walk cannot reach follow, in group order.
    virtual std::vector<ChunkPtr> _sort_chunk_group(const std::vector<ChunkPtr>& chunk_group) const;

    // The merged chunks, in their order, that bring at least one duplicate group not covered by a
    // merged chunk examined before them (largest "merged_ids" first, stable).
    virtual std::vector<ChunkPtr> _remove_covered_chunks(const std::vector<ChunkPtr>& chunks,
                                                         const DupeGroups& dupe_groups) const;

    // One placement step: moves the first remaining chunk with id `target_id` to the front
    // (`is_prev`) or the end of `sorted_chunks`, and returns its neighbour id in that direction;
    // returns "-" when none has it, and does nothing for a target "-". The ordering of a subclass's
    // instance calls it for every step; this class's own instances take an indexed shortcut with
    // the same result.
    virtual kolv_core::Value _process_adjacent_chunk(std::vector<ChunkPtr>& remaining_chunks,
                                                     std::vector<ChunkPtr>& sorted_chunks,
                                                     const kolv_core::Value& target_id,
                                                     bool is_prev = true) const;

    // The chunk's previous and next ids, previous first, without repeats.
    virtual std::vector<kolv_core::Value> _get_adjacent_chunk_ids(
        const kolv_core::schema::Chunk& chunk) const;

    // The chunk's previous (`is_prev`) or next id as stored, or "-" when the key is missing.
    virtual kolv_core::Value _get_adjacent_chunk_id(const kolv_core::schema::Chunk& chunk,
                                                    bool is_prev = true) const;

    std::string prev_chunk_id_metadata;
    std::string next_chunk_id_metadata;
    MergerFunc id_merger_func;
    MergerFunc content_merger_func;
    std::shared_ptr<kolv_core::utils::ChunkMetadataMerger> metadata_merger;
};

}  // namespace kolv_retrieval::chunk_processor
