/*
 * Tests ChunkMetadataMerger::merge, which folds a chain of chunk metadata maps into one new map.
 * Keys appear in order of first appearance. A key whose values are all equal keeps the first one;
 * otherwise it becomes a list of every holder's value in chain order. The previous and next chunk
 * keys are taken from the two ends of the chain, and left out when an end has no outside
 * neighbour. The values are shared rather than copied, and a null map is a TypeError.
 */
#include "kolv_core/utils/chunk_metadata_merger.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/constants.hpp"
#include "kolv_core/errors.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::Value;
using kolv_core::utils::ChunkMetadataMerger;

// Builds a shared metadata map from literal pairs, in the given order.
DictPtr map(std::initializer_list<std::pair<const std::string, Value>> items) {
    return std::make_shared<Dict>(items);
}

TEST(ChunkMetadataMergerTest, KeysInOrderOfFirstAppearanceWithTheirMergedValues) {
    // 'page' is 1, 2, 2: not all equal, so it lists all three, duplicate included. 'lang' is held
    // only by the second map, so it keeps that single value.
    const DictPtr merged = ChunkMetadataMerger().merge({
        map({{"source", "doc.txt"}, {"page", 1}}),
        map({{"page", 2}, {"source", "doc.txt"}, {"lang", "en"}}),
        map({{"page", 2}}),
    });
    // Equal values stay one value; differing values become every holder's value in chain order.
    EXPECT_EQ(Value(merged).repr(), "{'source': 'doc.txt', 'page': [1, 2, 2], 'lang': 'en'}");
}

TEST(ChunkMetadataMergerTest, ManyKeysKeepTheirOrderAndValues) {
    // More keys than are searched in place: the later ones are found through an index.
    auto first = std::make_shared<Dict>();
    auto second = std::make_shared<Dict>();
    for (int k = 0; k < 20; ++k) first->set("k" + std::to_string(k), k);
    // second inserts k25 down to k0, with odd values negated. k0 to k19 are shared: equal for even
    // keys and a [k, -k] list for odd ones. k20 to k25 come only from second and follow in its
    // order, k25 down to k20.
    for (int k = 25; k >= 0; --k) second->set("k" + std::to_string(k), k % 2 == 0 ? k : -k);
    const DictPtr merged = ChunkMetadataMerger().merge({first, second});
    ASSERT_EQ(merged->size(), 26u);
    int k = 0;
    for (const auto& [key, value] : *merged) {
        const int expected_key = k < 20 ? k : 25 - (k - 20);
        EXPECT_EQ(key, "k" + std::to_string(expected_key));
        const bool both = expected_key < 20;
        const Value expected = both && expected_key % 2 == 1 ? Value::list({expected_key, -expected_key})
                               : expected_key % 2 == 0   ? Value(expected_key)
                                                         : Value(-expected_key);
        EXPECT_EQ(value, expected) << key;
        ++k;
    }
}

TEST(ChunkMetadataMergerTest, NeighbourKeysNameTheNeighboursOfTheTwoEnds) {
    const DictPtr merged = ChunkMetadataMerger().merge({
        map({{kolv_core::DefaultChunkMetadata::PREV_CHUNK_ID, "a0"},
             {kolv_core::DefaultChunkMetadata::NEXT_CHUNK_ID, "a2"}}),
        map({{kolv_core::DefaultChunkMetadata::PREV_CHUNK_ID, "a1"},
             {kolv_core::DefaultChunkMetadata::NEXT_CHUNK_ID, "a3"}}),
    });
    // Previous comes from the first map and next from the last, giving a0 and a3; the inner links
    // a1 and a2 drop out.
    EXPECT_EQ(merged->get(kolv_core::DefaultChunkMetadata::PREV_CHUNK_ID), Value("a0"));
    EXPECT_EQ(merged->get(kolv_core::DefaultChunkMetadata::NEXT_CHUNK_ID), Value("a3"));
}

TEST(ChunkMetadataMergerTest, AnEndWithoutANeighbourLeavesTheKeyOut) {
    // a1 names only its next chunk, a2 only its previous one: both are members, not neighbours.
    const DictPtr merged = ChunkMetadataMerger().merge({
        map({{kolv_core::DefaultChunkMetadata::NEXT_CHUNK_ID, "a2"}, {"k", 1}}),
        map({{kolv_core::DefaultChunkMetadata::PREV_CHUNK_ID, "a1"}}),
    });
    EXPECT_EQ(Value(merged).repr(), "{'k': 1}");
}

TEST(ChunkMetadataMergerTest, ReturnsANewMapSharingTheValues) {
    const DictPtr only = map({{"tags", Value::list({"x"})}});
    const DictPtr merged = ChunkMetadataMerger().merge({only});
    // Even a single map gives a new map, while the list inside it is the same object.
    EXPECT_NE(merged, only);
    EXPECT_TRUE(merged->get("tags").is(only->get("tags")));
    // An empty chain merges to an empty map.
    EXPECT_TRUE(ChunkMetadataMerger().merge({})->empty());
}

TEST(ChunkMetadataMergerTest, EqualityFollowsValueEquality) {
    // 1 and 1.0 are equal values, so the key keeps the first one.
    const DictPtr merged = ChunkMetadataMerger().merge({map({{"n", 1}}), map({{"n", 1.0}})});
    EXPECT_EQ(merged->get("n").repr(), "1");
}

TEST(ChunkMetadataMergerTest, ANullMapIsATypeError) {
    EXPECT_THROW(ChunkMetadataMerger().merge({map({}), nullptr}), kolv_core::TypeError);
}

}  // namespace
