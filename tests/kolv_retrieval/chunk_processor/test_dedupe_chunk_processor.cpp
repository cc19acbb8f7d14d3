/*
 * Tests DedupeChunkProcessor. Chunks with exactly equal content collapse into their first
 * occurrence. When that chunk gains duplicates, it is returned as a new chunk whose metadata is a
 * shallow copy with a "dupes" map from each duplicate's id to that duplicate's own metadata map;
 * otherwise it is the caller's object. A chunk whose id was already seen is dropped, and no input
 * chunk or map is changed.
 */
#include "kolv_retrieval/chunk_processor/dedupe_chunk_processor.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/value.hpp"
#include "kolv_retrieval/constants.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::Value;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;
using kolv_retrieval::DUPES_METADATA;
using kolv_retrieval::chunk_processor::DedupeChunkProcessor;
using kolv_test::run_task;

// Tags each map with the chunk id unless a tag is given, so reprs show where metadata came from
// and two same-id chunks can still differ.
ChunkPtr chunk(const std::string& id, const std::string& content, std::string tag = "") {
    return make_chunk(id, content, std::make_shared<Dict>(Dict{{"tag", tag.empty() ? id : tag}}));
}

// Uses a fresh processor for each call.
std::vector<ChunkPtr> dedupe(const std::vector<ChunkPtr>& chunks) {
    DedupeChunkProcessor processor;
    return run_task(processor.process_chunks(chunks));
}

const Dict& dupes_of(const ChunkPtr& chunk) {
    return chunk->metadata->at(DUPES_METADATA).as_dict();
}

TEST(DedupeChunkProcessorTest, EmptyListGivesEmptyList) {
    EXPECT_TRUE(dedupe({}).empty());
}

TEST(DedupeChunkProcessorTest, DistinctChunksAreTheCallersOwnObjectsAgainAndAgain) {
    const std::vector<ChunkPtr> input{chunk("1", "X"), chunk("2", "Y"), chunk("3", "Z")};
    const std::vector<ChunkPtr> once = dedupe(input);
    // Compares pointers: distinct chunks come back as the very same objects, and a second pass
    // changes nothing.
    EXPECT_EQ(once, input);
    EXPECT_EQ(dedupe(once), input);
}

TEST(DedupeChunkProcessorTest, SameContentIsRecordedAsDupesOnANewRecord) {
    const ChunkPtr a = chunk("1", "X");
    const ChunkPtr b = chunk("2", "X");
    const std::vector<ChunkPtr> result = dedupe({a, b});
    ASSERT_EQ(result.size(), 1u);
    const ChunkPtr& kept = result[0];
    EXPECT_NE(kept, a);
    EXPECT_EQ(kept->id, "1");
    EXPECT_EQ(kept->content, "X");
    // The dupes entry is appended after the kept chunk's own keys.
    EXPECT_EQ(Value(kept->metadata).repr(), "{'tag': '1', 'dupes': {'2': {'tag': '2'}}}");
    // The record holds B's own map: a change through either side shows in the other.
    EXPECT_TRUE(dupes_of(kept).at("2").is(Value(b->metadata)));
    b->metadata->set("late", true);
    EXPECT_TRUE(dupes_of(kept).at("2").as_dict().contains("late"));
    // A's own map is left as it was; the new map is a shallow copy.
    EXPECT_FALSE(a->metadata->contains(DUPES_METADATA));
    // The kept chunk is new and so is its map, while the map of a stays without dupes.
    EXPECT_NE(kept->metadata, a->metadata);
}

TEST(DedupeChunkProcessorTest, ValuesOfTheNewRecordAreSharedWithTheKeptChunk) {
    const ChunkPtr a = make_chunk("1", "X", std::make_shared<Dict>(Dict{{"tags", Value::list({"t"})}}));
    const std::vector<ChunkPtr> result = dedupe({a, chunk("2", "X")});
    // The copy is shallow: a value in the new map is the same object as in a's map.
    EXPECT_TRUE(result[0]->metadata->get("tags").is(a->metadata->get("tags")));
}

TEST(DedupeChunkProcessorTest, RepeatedIdIsDroppedWithoutTrace) {
    const ChunkPtr a = chunk("1", "X");
    // The second "1" is dropped by id even though its content Y is new, and a gains no record.
    const std::vector<ChunkPtr> result = dedupe({a, chunk("1", "Y")});
    ASSERT_EQ(result.size(), 1u);
    // Nothing was recorded, so a itself is returned.
    EXPECT_EQ(result[0], a);
}

TEST(DedupeChunkProcessorTest, RepeatedIdIsDroppedEvenWithNewContent) {
    const ChunkPtr b = chunk("2", "X");
    // Only the first chunk with id "2" is recorded; the later "2" with content Y is dropped by id.
    const std::vector<ChunkPtr> result = dedupe({chunk("1", "X"), b, chunk("2", "Y", "c")});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(dupes_of(result[0]).size(), 1u);
    EXPECT_TRUE(dupes_of(result[0]).at("2").is(Value(b->metadata)));
}

TEST(DedupeChunkProcessorTest, OrderIsThatOfFirstOccurrence) {
    const ChunkPtr b = chunk("2", "Y");
    const ChunkPtr c = chunk("3", "X");
    // Content X first appears at "1", so c is folded into it; b keeps the second position.
    const std::vector<ChunkPtr> result = dedupe({chunk("1", "X"), b, c});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0]->id, "1");
    EXPECT_TRUE(dupes_of(result[0]).at("3").is(Value(c->metadata)));
    EXPECT_EQ(result[1], b);
}

TEST(DedupeChunkProcessorTest, DupesKeepInputOrder) {
    const std::vector<ChunkPtr> result = dedupe({chunk("1", "X"), chunk("3", "X"), chunk("2", "X")});
    ASSERT_EQ(result.size(), 1u);
    // The dupes keys follow input order, "3" before "2", not id order.
    EXPECT_EQ(Value(result[0]->metadata).repr(),
              "{'tag': '1', 'dupes': {'3': {'tag': '3'}, '2': {'tag': '2'}}}");
}

TEST(DedupeChunkProcessorTest, AnOldDupesRecordPassesOrIsReplacedInPlace) {
    const auto old_record = Value::dict({{"0", Value::dict()}});
    const ChunkPtr a =
        make_chunk("1", "X", std::make_shared<Dict>(Dict{{DUPES_METADATA, old_record}, {"k", 1}}));
    // No new duplicate: the chunk itself, old record untouched.
    const std::vector<ChunkPtr> alone = dedupe({a});
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0], a);
    // A new duplicate: the new record holds only this call's duplicates, at the old key's place.
    const std::vector<ChunkPtr> with_new = dedupe({a, chunk("2", "X")});
    // The new record takes the old key's place ahead of k and holds only "2", not the old "0".
    EXPECT_EQ(Value(with_new[0]->metadata).repr(), "{'dupes': {'2': {'tag': '2'}}, 'k': 1}");
    // The caller's map still holds the old record object.
    EXPECT_TRUE(a->metadata->at(DUPES_METADATA).is(old_record));
}

TEST(DedupeChunkProcessorTest, ADuplicatesOwnDupesRecordIsStoredAsItIs) {
    const auto nested = Value::dict({{"9", Value::dict()}});
    const ChunkPtr b = make_chunk("2", "X", std::make_shared<Dict>(Dict{{DUPES_METADATA, nested}}));
    const std::vector<ChunkPtr> result = dedupe({chunk("1", "X"), b});
    // A duplicate's nested record is stored inside its map as the same object, not merged into the
    // outer record.
    EXPECT_TRUE(dupes_of(result[0]).at("2").as_dict().at(DUPES_METADATA).is(nested));
}

// No normalisation is applied: differing case, a trailing space, two different byte spellings and
// the empty string all stay distinct.
TEST(DedupeChunkProcessorTest, ContentsAreComparedExactly) {
    const std::vector<ChunkPtr> input{chunk("1", "Text"),         chunk("2", "text"),
                                      chunk("3", "Text "),        chunk("4", "caf\xc3\xa9"),
                                      chunk("5", "cafe\xcc\x81"), chunk("6", "")};
    EXPECT_EQ(dedupe(input), input);
}

TEST(DedupeChunkProcessorTest, NoInputChunkOrMapIsChanged) {
    const std::vector<ChunkPtr> input{chunk("1", "X"), chunk("2", "X"), chunk("2", "Y"), chunk("3", "Y")};
    std::vector<std::string> before;
    for (const ChunkPtr& c : input) before.push_back(c->repr());
    const std::vector<ChunkPtr> copy = input;
    dedupe(input);
    EXPECT_EQ(input, copy);
    // Reprs taken before and after show that every input chunk and map is unchanged.
    for (std::size_t i = 0; i < input.size(); ++i) EXPECT_EQ(input[i]->repr(), before[i]);
}

TEST(DedupeChunkProcessorTest, LongContentsThatDifferInTheirLastByteAreDistinct) {
    std::string long_text(100000, 'a');
    std::string other = long_text;
    other.back() = 'b';
    // 1 and 3 share a content and collapse; 2 differs only in its last byte and stays, so two
    // chunks remain.
    EXPECT_EQ(dedupe({chunk("1", long_text), chunk("2", other), chunk("3", long_text)}).size(), 2u);
}

}  // namespace
