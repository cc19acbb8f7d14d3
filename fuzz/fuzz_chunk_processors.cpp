// De-duplication then merging, on random chunk lists with duplicate ids and contents, cycles,
// self-links, missing and non-text neighbour ids and recorded duplicates, gives the same chunks
// (ids, contents, metadata) or the same error as plain scans that follow the steps literally.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "kolv_core/constants.hpp"
#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/value.hpp"
#include "kolv_retrieval/chunk_processor.hpp"
#include "kolv_retrieval/constants.hpp"
#include "literal_merging.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::Value;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;

constexpr const char* IDS[] = {"a", "b", "c", "d", "e", "-"};
constexpr const char* CONTENTS[] = {"", "x", "xy", "yx", "xyz", "yz", "abc"};

std::string pick(FuzzedDataProvider& input, const auto& choices) {
    return choices[input.ConsumeIntegralInRange<std::size_t>(0, std::size(choices) - 1)];
}

// A neighbour id: usually one of the ids, sometimes a number, which no chunk id equals.
Value neighbour_id(FuzzedDataProvider& input) {
    if (input.ConsumeIntegralInRange(0, 9) == 0) return input.ConsumeIntegralInRange(0, 2);
    return pick(input, IDS);
}

DictPtr neighbour_metadata(FuzzedDataProvider& input) {
    auto metadata = std::make_shared<Dict>();
    if (input.ConsumeBool()) metadata->set(kolv_core::DefaultChunkMetadata::PREV_CHUNK_ID, neighbour_id(input));
    if (input.ConsumeBool()) metadata->set(kolv_core::DefaultChunkMetadata::NEXT_CHUNK_ID, neighbour_id(input));
    return metadata;
}

// The recipe for one chunk list, read once from the input; each call of `build` makes new,
// unshared chunks and maps from it.
struct ChunkRecipe {
    std::string id;
    std::string content;
    Value prev;
    Value next;
    std::vector<std::pair<std::string, DictPtr>> recorded_dupes;  // a "dupes" entry from an earlier run
};

std::vector<ChunkRecipe> read_recipes(FuzzedDataProvider& input) {
    std::vector<ChunkRecipe> recipes(input.ConsumeIntegralInRange<std::size_t>(0, 24));
    for (ChunkRecipe& recipe : recipes) {
        recipe.id = pick(input, IDS);
        recipe.content = pick(input, CONTENTS);
        const DictPtr neighbours = neighbour_metadata(input);
        recipe.prev = neighbours->get(kolv_core::DefaultChunkMetadata::PREV_CHUNK_ID);
        recipe.next = neighbours->get(kolv_core::DefaultChunkMetadata::NEXT_CHUNK_ID);
        if (input.ConsumeIntegralInRange(0, 7) == 0) {
            const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 2);
            for (std::size_t i = 0; i < count; ++i) recipe.recorded_dupes.emplace_back(pick(input, IDS), neighbour_metadata(input));
        }
    }
    return recipes;
}

std::vector<ChunkPtr> build(const std::vector<ChunkRecipe>& recipes) {
    std::vector<ChunkPtr> chunks;
    for (const ChunkRecipe& recipe : recipes) {
        auto metadata = std::make_shared<Dict>();
        if (!recipe.prev.is_none()) metadata->set(kolv_core::DefaultChunkMetadata::PREV_CHUNK_ID, recipe.prev);
        if (!recipe.next.is_none()) metadata->set(kolv_core::DefaultChunkMetadata::NEXT_CHUNK_ID, recipe.next);
        if (!recipe.recorded_dupes.empty()) {
            auto dupes = std::make_shared<Dict>();
            for (const auto& [id, dupe] : recipe.recorded_dupes) dupes->set(id, std::make_shared<Dict>(*dupe));
            metadata->set(kolv_retrieval::DUPES_METADATA, dupes);
        }
        chunks.push_back(make_chunk(recipe.id, recipe.content, metadata));
    }
    return chunks;
}

// De-duplication as its steps read: skip a repeated id, keep the first chunk of each content,
// record the others under its "dupes".
std::vector<ChunkPtr> plain_dedupe(const std::vector<ChunkPtr>& chunks) {
    std::set<std::string> ids;
    std::vector<ChunkPtr> kept;
    std::vector<DictPtr> dupes;
    for (const ChunkPtr& chunk : chunks) {
        if (!ids.insert(chunk->id).second) continue;
        std::size_t same = 0;
        while (same < kept.size() && kept[same]->content != chunk->content) ++same;
        if (same == kept.size()) {
            kept.push_back(chunk);
            dupes.push_back(std::make_shared<Dict>());
        } else {
            dupes[same]->set(chunk->id, Value(chunk->metadata));
        }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (dupes[i]->empty()) continue;
        auto metadata = std::make_shared<Dict>(*kept[i]->metadata);
        metadata->set(kolv_retrieval::DUPES_METADATA, Value(dupes[i]));
        kept[i] = make_chunk(kept[i]->id, kept[i]->content, metadata);
    }
    return kept;
}

// What a run gave: each chunk's quoted form (id, content and metadata), or the error's type and
// message.
std::vector<std::string> outcome(const std::vector<ChunkPtr>& chunks) {
    std::vector<std::string> forms;
    for (const ChunkPtr& chunk : chunks) forms.push_back(chunk->repr());
    return forms;
}

std::vector<std::string> error_outcome(const std::exception& error) {
    return {"error", typeid(error).name(), error.what()};
}

struct Outcomes {
    std::vector<std::string> deduplicated;
    std::vector<std::string> merged;
};

Outcomes run_library(std::vector<ChunkPtr> chunks) {
    Outcomes outcomes;
    kolv_retrieval::chunk_processor::DedupeChunkProcessor dedupe;
    std::vector<ChunkPtr> deduplicated = kolv_test::run_task(dedupe.process_chunks(std::move(chunks)));
    outcomes.deduplicated = outcome(deduplicated);
    try {
        kolv_retrieval::chunk_processor::MergingChunkProcessor merging;
        outcomes.merged = outcome(kolv_test::run_task(merging.process_chunks(std::move(deduplicated))));
    } catch (const kolv_core::Error& error) {
        outcomes.merged = error_outcome(error);
    }
    return outcomes;
}

Outcomes run_plain(const std::vector<ChunkPtr>& chunks) {
    Outcomes outcomes;
    std::vector<ChunkPtr> deduplicated = plain_dedupe(chunks);
    outcomes.deduplicated = outcome(deduplicated);
    try {
        kolv_test::literal_merging::LiteralMergingChunkProcessor merging;
        outcomes.merged = outcome(kolv_test::run_task(merging.process_chunks(std::move(deduplicated))));
    } catch (const kolv_core::Error& error) {
        outcomes.merged = error_outcome(error);
    }
    return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::vector<ChunkRecipe> recipes = read_recipes(input);
    const Outcomes library = run_library(build(recipes));
    const Outcomes plain = run_plain(build(recipes));
    if (library.deduplicated != plain.deduplicated || library.merged != plain.merged) std::abort();
    return 0;
}
