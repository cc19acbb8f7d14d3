/*
 * Tests MergingChunkProcessor step by step and as a whole. Flattening turns each "dupes" record
 * into copies placed before their chunk and yields dupe groups. Gathering collects chunks linked
 * by neighbour ids, and ordering lays each group out along its chain. Merging builds one new chunk
 * with joined id and content and a merged_ids list, then coverage drops merged chunks whose groups
 * larger ones already cover. Hand-built cases pin each rule, and seeded random lists compare every
 * indexed step with the plain scans of LiteralMergingChunkProcessor.
 */
#include "kolv_retrieval/chunk_processor/merging_chunk_processor.hpp"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/value.hpp"
#include "kolv_retrieval/chunk_processor.hpp"
#include "kolv_retrieval/constants.hpp"
#include "literal_merging.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::List;
using kolv_core::Value;
using kolv_core::schema::Chunk;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;
using kolv_core::utils::ChunkMetadataMerger;
using kolv_retrieval::DUPES_METADATA;
using kolv_retrieval::MERGED_IDS_METADATA;
using kolv_retrieval::chunk_processor::DedupeChunkProcessor;
using kolv_retrieval::chunk_processor::DupeGroupCoverage;
using kolv_retrieval::chunk_processor::DupeGroups;
using kolv_retrieval::chunk_processor::MergingChunkProcessor;
using kolv_retrieval::chunk_processor::NULL_CHUNK_ID;
using kolv_retrieval::chunk_processor::ProcessedChunksMap;
using kolv_test::run_task;

// The default neighbour keys, as the defaults test checks.
constexpr char PREV[] = "prev_chunk_id";
constexpr char NEXT[] = "next_chunk_id";

// A chunk whose content is its id; prev/next given as "" are left out.
ChunkPtr chunk(const std::string& id, const std::string& prev = "", const std::string& next = "") {
    auto metadata = std::make_shared<Dict>();
    if (!prev.empty()) metadata->set(PREV, prev);
    if (!next.empty()) metadata->set(NEXT, next);
    // Content equal to the id makes a merged content spell the member order, such as "abc".
    return make_chunk(id, id, metadata);
}

std::vector<std::string> ids_of(const std::vector<ChunkPtr>& chunks) {
    std::vector<std::string> ids;
    for (const ChunkPtr& c : chunks) ids.push_back(c->id);
    return ids;
}

// The repr of the merged_ids list lets a whole result be compared as text, for example "['a',
// 'b']".
std::string merged_ids_repr(const ChunkPtr& chunk) {
    return chunk->metadata->at(MERGED_IDS_METADATA).repr();
}

std::vector<std::string> merged_ids_reprs(const std::vector<ChunkPtr>& chunks) {
    std::vector<std::string> reprs;
    for (const ChunkPtr& c : chunks) reprs.push_back(merged_ids_repr(c));
    return reprs;
}

// Uses a fresh default processor for each call.
std::vector<ChunkPtr> merge(const std::vector<ChunkPtr>& chunks) {
    MergingChunkProcessor processor;
    return run_task(processor.process_chunks(chunks));
}

// A merged chunk made for coverage tests: only its id and "merged_ids" matter.
ChunkPtr merged(const std::string& id, std::initializer_list<Value> merged_ids) {
    return make_chunk(id, "", std::make_shared<Dict>(Dict{{MERGED_IDS_METADATA, Value::list(merged_ids)}}));
}

using V = std::vector<std::string>;

// ---- Construction and neighbour ids ----

TEST(MergingChunkProcessorTest, DefaultsAndMetadataMergerPerInstance) {
    const MergingChunkProcessor first;
    const MergingChunkProcessor second;
    EXPECT_EQ(first.prev_chunk_id_metadata, PREV);
    EXPECT_EQ(first.next_chunk_id_metadata, NEXT);
    ASSERT_TRUE(first.metadata_merger);
    // Each instance gets its own default metadata merger object.
    EXPECT_NE(first.metadata_merger, second.metadata_merger);
    List ids{Value("a"), Value("b")};
    // The default id merger joins ids with '-'.
    EXPECT_EQ(first.id_merger_func(ids), "a-b");
    const auto given = std::make_shared<ChunkMetadataMerger>();
    // Empty id and content mergers are accepted at construction; they fail only when a group is
    // merged.
    const MergingChunkProcessor with_merger("p", "n", nullptr, nullptr, given);
    EXPECT_EQ(with_merger.metadata_merger, given);
    EXPECT_EQ(with_merger.prev_chunk_id_metadata, "p");
}

TEST(MergingChunkProcessorTest, NeighbourIds) {
    const MergingChunkProcessor processor;
    // A missing link yields the NULL_CHUNK_ID "-", listed once even when both links are missing.
    EXPECT_EQ(Value(List(processor._get_adjacent_chunk_ids(*chunk("a")))).repr(), "['-']");
    EXPECT_EQ(Value(List(processor._get_adjacent_chunk_ids(*chunk("a", "p")))).repr(), "['p', '-']");
    // Equal previous and next ids appear once.
    EXPECT_EQ(Value(List(processor._get_adjacent_chunk_ids(*chunk("a", "x", "x")))).repr(), "['x']");
    const ChunkPtr with_null = make_chunk("a", "", std::make_shared<Dict>(Dict{{NEXT, Value()}}));
    // An explicit None is kept as None rather than turned into "-", while the missing previous id
    // still gives "-".
    EXPECT_EQ(Value(List(processor._get_adjacent_chunk_ids(*with_null))).repr(), "['-', None]");
    EXPECT_TRUE(processor._get_adjacent_chunk_id(*with_null, false).is_none());
}

TEST(MergingChunkProcessorTest, CustomNeighbourKeys) {
    MergingChunkProcessor processor("before", "after");
    // Under the custom keys, a names b as "after" and b names a as "before"; b is given first.
    const ChunkPtr a = make_chunk("a", "A ", std::make_shared<Dict>(Dict{{"after", "b"}}));
    const ChunkPtr b = make_chunk("b", "B", std::make_shared<Dict>(Dict{{"before", "a"}}));
    const auto result = run_task(processor.process_chunks({b, a}));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]->id, "a-b");
    // Here the contents are joined as they are: "A " and "B" give "A B".
    EXPECT_EQ(result[0]->content, "A B");
}

// ---- One placement step ----

TEST(MergingChunkProcessorTest, PlacementStep) {
    const MergingChunkProcessor processor;
    const ChunkPtr start = chunk("s");
    const ChunkPtr b1 = chunk("b", "p1", "n1");
    const ChunkPtr b2 = chunk("b", "p2", "n2");
    const ChunkPtr c = chunk("c");
    std::vector<ChunkPtr> remaining{c, b1, b2};
    std::vector<ChunkPtr> sorted{start};

    // Target "-": nothing moves.
    EXPECT_EQ(processor._process_adjacent_chunk(remaining, sorted, Value(NULL_CHUNK_ID), true), Value("-"));
    EXPECT_EQ(remaining.size(), 3u);
    // The next side appends the first chunk with the target id and yields its next id.
    EXPECT_EQ(processor._process_adjacent_chunk(remaining, sorted, Value("b"), false), Value("n1"));
    EXPECT_EQ(sorted, (std::vector<ChunkPtr>{start, b1}));
    EXPECT_EQ(remaining, (std::vector<ChunkPtr>{c, b2}));
    // The previous side inserts before the first and yields the previous id.
    EXPECT_EQ(processor._process_adjacent_chunk(remaining, sorted, Value("b")), Value("p2"));
    EXPECT_EQ(sorted, (std::vector<ChunkPtr>{b2, start, b1}));
    // A target no remaining chunk has turns to "-".
    EXPECT_EQ(processor._process_adjacent_chunk(remaining, sorted, Value("zz")), Value("-"));
    // A None target ends the next side as well.
    EXPECT_EQ(processor._process_adjacent_chunk(remaining, sorted, Value(), false), Value("-"));
    EXPECT_EQ(remaining, (std::vector<ChunkPtr>{c}));
}

// ---- Ordering one group ----

struct SortCase {
    const char* name;
    friend void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }
    std::vector<ChunkPtr> group;
    V expected;
};

class SortChunkGroupTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortChunkGroupTest, ChainOrder) {
    const MergingChunkProcessor processor;
    // Ids are compared so that order, including repeated ids, counts.
    EXPECT_EQ(ids_of(processor._sort_chunk_group(GetParam().group)), GetParam().expected);
}

// In DashId both sides of a start at "-" and stop without searching, so the "-" chunk is only
// appended with the leftovers. In NotMutual c names b as previous, but b names no next, so nothing
// targets c. In RepeatedId the second b is left over once the first is placed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortChunkGroupTest,
    ::testing::Values(
        SortCase{"Single", {chunk("a")}, {"a"}},
        SortCase{
            "MutualChain", {chunk("b", "a", "c"), chunk("a", "", "b"), chunk("c", "b")}, {"a", "b", "c"}},
        SortCase{"FromTheMiddleOfALongChain",
                 {chunk("c", "b", "d"), chunk("a", "", "b"), chunk("e", "d"), chunk("b", "a", "c"),
                  chunk("d", "c", "e")},
                 {"a", "b", "c", "d", "e"}},
        // The previous side moves first, so it takes c in the second pass.
        SortCase{"Ring",
                 {chunk("a", "d", "b"), chunk("b", "a", "c"), chunk("c", "b", "d"), chunk("d", "c", "a")},
                 {"c", "d", "a", "b"}},
        // A chain that goes on outside the group ends one side; the other goes on.
        SortCase{"OneSideEndsEarly",
                 {chunk("b", "zz", "c"), chunk("c", "b", "d"), chunk("d", "c")},
                 {"b", "c", "d"}},
        // Unreachable members follow the placed ones in group order.
        SortCase{"NotMutual", {chunk("a", "", "b"), chunk("c", "b"), chunk("b", "", "")}, {"a", "b", "c"}},
        SortCase{"RepeatedId", {chunk("a", "", "b"), chunk("b", "a"), chunk("b", "a", "x")}, {"a", "b", "b"}},
        SortCase{"DashId", {chunk("a"), chunk("-", "a"), chunk("b", "a")}, {"a", "-", "b"}},
        SortCase{"NothingReachable", {chunk("x"), chunk("q", "x"), chunk("r", "q")}, {"x", "q", "r"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergingChunkProcessorTest, SortLeavesTheGroupAsItWasAndRejectsAnEmptyOne) {
    const MergingChunkProcessor processor;
    const std::vector<ChunkPtr> group{chunk("b", "a"), chunk("a", "", "b")};
    const std::vector<ChunkPtr> copy = group;
    const std::vector<ChunkPtr> sorted = processor._sort_chunk_group(group);
    EXPECT_EQ(group, copy);
    // The result holds the same chunk pointers, reordered.
    EXPECT_EQ(sorted, (std::vector<ChunkPtr>{group[1], group[0]}));
    // An empty group raises kolv_core::Error.
    EXPECT_THROW(processor._sort_chunk_group({}), kolv_core::Error);
}

// ---- Merging one group ----

TEST(MergingChunkProcessorTest, MergeGroupBuildsANewChunkInChainOrder) {
    const MergingChunkProcessor processor;
    const ChunkPtr b = make_chunk("b", "quick brown fox jumps",
                                  std::make_shared<Dict>(Dict{{PREV, "a"}, {NEXT, "c"}, {"page", 1}}));
    const ChunkPtr a =
        make_chunk("a", "The quick brown", std::make_shared<Dict>(Dict{{NEXT, "b"}, {"page", 1}}));
    const ChunkPtr c =
        make_chunk("c", "fox jumps over", std::make_shared<Dict>(Dict{{PREV, "b"}, {"page", 2}}));
    // Members given out of order are laid out a, b, c before merging.
    const ChunkPtr result = processor._merge_chunk_group({b, a, c});
    EXPECT_EQ(result->id, "a-b-c");
    // The overlap between neighbours appears once: "quick brown" and "fox jumps" are not repeated.
    EXPECT_EQ(result->content, "The quick brown fox jumps over");
    // Each shared key's values are listed in chain order, the link keys are absent, and merged_ids
    // comes after the merger's keys.
    EXPECT_EQ(Value(result->metadata).repr(), "{'page': [1, 1, 2], 'merged_ids': ['a', 'b', 'c']}");
}

TEST(MergingChunkProcessorTest, GroupOfOneGivesANewChunk) {
    const MergingChunkProcessor processor;
    const ChunkPtr a = make_chunk("a", "text", std::make_shared<Dict>(Dict{{"k", 1}}));
    const ChunkPtr result = processor._merge_chunk_group({a});
    EXPECT_NE(result, a);
    EXPECT_NE(result->metadata, a->metadata);
    // With one member a key keeps its plain value rather than becoming a list.
    EXPECT_EQ(result->repr(), "Chunk(id='a', content='text', metadata={'k': 1, 'merged_ids': ['a']})");
    EXPECT_FALSE(a->metadata->contains(MERGED_IDS_METADATA));
}

TEST(MergingChunkProcessorTest, MergedIdsIsTheListTheIdMergerGot) {
    // The id merger receives the id list by reference and reorders it.
    auto sorting_merger = [](List& ids) {
        std::sort(ids.begin(), ids.end(),
                  [](const Value& x, const Value& y) { return x.as_str() > y.as_str(); });
        return std::string("sorted");
    };
    const MergingChunkProcessor processor(PREV, NEXT, sorting_merger);
    const ChunkPtr result = processor._merge_chunk_group({chunk("a", "", "b"), chunk("b", "a")});
    // merged_ids records the list as the id merger left it, not the chain order a, b.
    EXPECT_EQ(merged_ids_repr(result), "['b', 'a']");
}

TEST(MergingChunkProcessorTest, MergedIdsReplacesTheMergersEntryInPlace) {
    class Stamping : public ChunkMetadataMerger {
    public:
        DictPtr merge(const std::vector<DictPtr>&) const override {
            return std::make_shared<Dict>(Dict{{"x", 1}, {MERGED_IDS_METADATA, "old"}, {"y", 2}});
        }
    };
    const MergingChunkProcessor processor(PREV, NEXT, MergingChunkProcessor::default_id_merger(),
                                          MergingChunkProcessor::default_content_merger(),
                                          std::make_shared<Stamping>());
    // merged_ids replaces the merger's own entry at its place between x and y.
    EXPECT_EQ(Value(processor._merge_chunk_group({chunk("a")})->metadata).repr(),
              "{'x': 1, 'merged_ids': ['a'], 'y': 2}");
}

TEST(MergingChunkProcessorTest, EmptyMergerFunctionsFailWhenCalled) {
    // An empty function object raises TypeError when a group is merged.
    const MergingChunkProcessor no_id(PREV, NEXT, nullptr);
    EXPECT_THROW(no_id._merge_chunk_group({chunk("a")}), kolv_core::TypeError);
    const MergingChunkProcessor no_content(PREV, NEXT, MergingChunkProcessor::default_id_merger(), nullptr);
    EXPECT_THROW(no_content._merge_chunk_group({chunk("a")}), kolv_core::TypeError);
}

TEST(MergingChunkProcessorTest, UnplacedMembersAreStillMerged) {
    const MergingChunkProcessor processor;
    // a names b as next, b names c as previous: c is in the group but no side targets it.
    const ChunkPtr result =
        processor._merge_chunk_group({chunk("a", "", "b"), chunk("c", "b"), chunk("b", "c")});
    // Sorting places a, then b, and appends c as a leftover, so c's content comes last.
    EXPECT_EQ(merged_ids_repr(result), "['a', 'b', 'c']");
    EXPECT_EQ(result->content, "abc");
}

// ---- Flattening ----

TEST(MergingChunkProcessorTest, FlattenExpandsRecordsAndDeletesThem) {
    const MergingChunkProcessor processor;
    const DictPtr dupe_metadata = std::make_shared<Dict>(Dict{{PREV, "z"}});
    const ChunkPtr kept = make_chunk(
        "k", "K",
        std::make_shared<Dict>(Dict{
            {"x", 1}, {DUPES_METADATA, Value::dict({{"d1", Value(dupe_metadata)}, {"d2", Value::dict()}})}}));
    const ChunkPtr empty_record =
        make_chunk("e", "E", std::make_shared<Dict>(Dict{{DUPES_METADATA, Value::dict()}}));
    const ChunkPtr plain = chunk("p");
    // Each record entry becomes a copy with the kept chunk's content and the dupe's own map,
    // placed before the kept chunk in record order. Every chunk, even a plain one, gets a group
    // listing its own id first.
    const auto [flattened, groups] = processor._flatten_dupe_chunks({kept, empty_record, plain});
    EXPECT_EQ(ids_of(flattened), (V{"d1", "d2", "k", "e", "p"}));
    EXPECT_EQ(flattened[0]->content, "K");
    EXPECT_EQ(flattened[0]->metadata, dupe_metadata);
    EXPECT_EQ(flattened[2], kept);
    EXPECT_EQ(groups, (DupeGroups{{"k", "d1", "d2"}, {"e"}, {"p"}}));
    // Records are deleted from the caller's maps in place, empty ones included.
    EXPECT_EQ(Value(kept->metadata).repr(), "{'x': 1}");
    EXPECT_FALSE(empty_record->metadata->contains(DUPES_METADATA));
}

TEST(MergingChunkProcessorTest, FlattenDoesNotExpandACopysOwnRecord) {
    const MergingChunkProcessor processor;
    const auto nested = Value::dict({{"n", Value::dict()}});
    const ChunkPtr kept = make_chunk(
        "k", "K",
        std::make_shared<Dict>(
            Dict{{DUPES_METADATA, Value::dict({{"d", Value::dict({{DUPES_METADATA, nested}})}})}}));
    const auto [flattened, groups] = processor._flatten_dupe_chunks({kept});
    EXPECT_EQ(ids_of(flattened), (V{"d", "k"}));
    // A copy's own record stays in its map as the same object, unexpanded.
    EXPECT_TRUE(flattened[0]->metadata->at(DUPES_METADATA).is(nested));
}

TEST(MergingChunkProcessorTest, FlattenFailsOnARecordThatIsNotAMapAndKeepsIt) {
    const MergingChunkProcessor processor;
    const ChunkPtr first = make_chunk("a", "", std::make_shared<Dict>(Dict{{DUPES_METADATA, Value::dict()}}));
    const ChunkPtr bad = make_chunk("b", "", std::make_shared<Dict>(Dict{{DUPES_METADATA, "oops"}}));
    // Chunks before the failing one have already lost their record; the failing chunk keeps its
    // own.
    EXPECT_THROW(processor._flatten_dupe_chunks({first, bad}), kolv_core::TypeError);
    EXPECT_FALSE(first->metadata->contains(DUPES_METADATA));
    EXPECT_TRUE(bad->metadata->contains(DUPES_METADATA));
}

// ---- Gathering ----

TEST(MergingChunkProcessorTest, GatherFollowsTheGrowingSetWithinOnePass) {
    const MergingChunkProcessor processor;
    const std::vector<ChunkPtr> list{chunk("c", "b"), chunk("b", "a", "c"), chunk("a", "", "b")};
    ProcessedChunksMap processed;
    // From C: B joins, names A, and A joins in the same pass.
    EXPECT_EQ(ids_of(processor._gather_chunk_group(list[0], list, processed)), (V{"c", "b", "a"}));
    EXPECT_TRUE(processed["a"] && processed["b"] && processed["c"]);
}

TEST(MergingChunkProcessorTest, GatherNeedsASecondPassForAnEarlierChunk) {
    const MergingChunkProcessor processor;
    const std::vector<ChunkPtr> list{chunk("c"), chunk("b", "", "c"), chunk("a", "", "b")};
    ProcessedChunksMap processed;
    // In the first pass c comes before b in the list and is not yet named, so it joins only in the
    // second pass.
    EXPECT_EQ(ids_of(processor._gather_chunk_group(list[2], list, processed)), (V{"a", "b", "c"}));
    // Through process_chunks each chunk is started only after the neighbour it names was taken.
    EXPECT_EQ(merged_ids_reprs(merge(list)), (V{"['c']", "['b']", "['a']"}));
}

TEST(MergingChunkProcessorTest, LinksAreFollowedOutwardsOnly) {
    // From a, which names nobody, b is never reached. Starting from b, its previous id brings a
    // in.
    EXPECT_EQ(merged_ids_reprs(merge({chunk("a"), chunk("b", "a")})), (V{"['a']", "['b']"}));
    EXPECT_EQ(merged_ids_reprs(merge({chunk("b", "a"), chunk("a")})), (V{"['a', 'b']"}));
}

TEST(MergingChunkProcessorTest, ASecondChunkWithATakenIdLeavesNoTrace) {
    const ChunkPtr first = make_chunk("x", "first");
    const ChunkPtr second = make_chunk("x", "second");
    // Marking by id keeps the second x out of the first group and out of the result.
    const auto result = merge({first, second});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]->content, "first");
}

TEST(MergingChunkProcessorTest, SameIdCandidatesOfOnePassJoinTogether) {
    const MergingChunkProcessor processor;
    const std::vector<ChunkPtr> list{chunk("s", "", "b"), chunk("b", "s"), chunk("b", "s")};
    ProcessedChunksMap processed;
    // Both b chunks are in the pass's unchecked list before either is marked, so both join.
    const auto group = processor._gather_chunk_group(list[0], list, processed);
    EXPECT_EQ(group, list);
}

TEST(MergingChunkProcessorTest, AMissingNeighbourPullsInAChunkWithTheDashId) {
    // a's missing links give "-" among its neighbour ids, which matches the chunk with id "-".
    EXPECT_EQ(merged_ids_reprs(merge({chunk("a"), chunk("-")})), (V{"['a', '-']"}));
}

TEST(MergingChunkProcessorTest, OverriddenNeighbourLookupIsUsedEverywhere) {
    // Links kept in the content ("id>next") instead of the metadata.
    class ContentLinks : public MergingChunkProcessor {
    public:
        // Reads only next links, after '>'; the previous side is always NULL_CHUNK_ID.
        Value _get_adjacent_chunk_id(const Chunk& chunk, bool is_prev) const override {
            const auto arrow = chunk.content.find('>');
            if (is_prev || arrow == std::string::npos) return Value(NULL_CHUNK_ID);
            return Value(chunk.content.substr(arrow + 1));
        }
    };
    ContentLinks processor;
    const auto result = run_task(processor.process_chunks({make_chunk("a", "a>b"), make_chunk("b", "b")}));
    ASSERT_EQ(result.size(), 1u);
    // Gathering and ordering both go through the override, so b joins a and is placed after it.
    EXPECT_EQ(merged_ids_repr(result[0]), "['a', 'b']");
}

TEST(MergingChunkProcessorTest, OverriddenPlacementStepIsUsedByTheOrdering) {
    // Records every step, then places as the base does.
    class RecordingSteps : public MergingChunkProcessor {
    public:
        Value _process_adjacent_chunk(std::vector<ChunkPtr>& remaining_chunks, std::vector<ChunkPtr>& sorted_chunks,
                                      const Value& target_id, bool is_prev) const override {
            // as_str works here because every target in this run is text.
            steps.push_back(target_id.as_str() + (is_prev ? "<" : ">"));
            return MergingChunkProcessor::_process_adjacent_chunk(remaining_chunks, sorted_chunks, target_id, is_prev);
        }
        mutable V steps;
    };
    RecordingSteps processor;
    const auto result =
        run_task(processor.process_chunks({chunk("b", "a", "c"), chunk("a", "", "b"), chunk("c", "b", "d"), chunk("d", "c")}));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(merged_ids_repr(result[0]), "['a', 'b', 'c', 'd']");
    // Starting from b, a is placed in front and c behind. The ended previous side is still stepped
    // with "-", while d goes behind c.
    EXPECT_EQ(processor.steps, (V{"a<", "c>", "-<", "d>"}));

    // A step that never places anything ends the ordering; the group keeps its order.
    class PlacesNothing : public MergingChunkProcessor {
    public:
        Value _process_adjacent_chunk(std::vector<ChunkPtr>&, std::vector<ChunkPtr>&, const Value&,
                                      bool) const override {
            // Returns a new target but places nothing, so the first pass leaves remaining_chunks
            // unchanged.
            return Value("somewhere");
        }
    };
    const auto group = std::vector<ChunkPtr>{chunk("b", "a", "c"), chunk("a", "", "b"), chunk("c", "b")};
    EXPECT_EQ(ids_of(PlacesNothing()._sort_chunk_group(group)), (V{"b", "a", "c"}));
}

// ---- Coverage ----

TEST(MergingChunkProcessorTest, CoverageExaminesLargestFirstButKeepsListOrder) {
    const MergingChunkProcessor processor;
    const ChunkPtr one = merged("m1", {"x"});
    const ChunkPtr three = merged("m3", {"a", "b", "c"});
    // m3 is examined first and covers a, b and c. x's group is still uncovered, so m1 is kept too,
    // and both come back in list order.
    const auto result = processor._remove_covered_chunks({one, three}, {{"x"}, {"a"}, {"b"}, {"c"}});
    EXPECT_EQ(result, (std::vector<ChunkPtr>{one, three}));
}

TEST(MergingChunkProcessorTest, CoverageOfEqualSizesFollowsListOrder) {
    const MergingChunkProcessor processor;
    const ChunkPtr first = merged("m1", {"a"});
    const ChunkPtr second = merged("m2", {"b"});
    // m1 covers the group (a, b) first, so m2's b is found covered.
    EXPECT_EQ(processor._remove_covered_chunks({first, second}, {{"a", "b"}}),
              (std::vector<ChunkPtr>{first}));
}

TEST(MergingChunkProcessorTest, AnIdInSeveralGroupsIsCoveredByAnyOfThem) {
    const MergingChunkProcessor processor;
    const ChunkPtr big = merged("big", {"a", "b"});
    const ChunkPtr small = merged("small", {"d"});
    // d is recorded under both a and c; a's group is covered by big.
    EXPECT_EQ(processor._remove_covered_chunks({big, small}, {{"a", "d"}, {"c", "d"}, {"b"}}),
              (std::vector<ChunkPtr>{big}));
}

TEST(MergingChunkProcessorTest, EqualGroupKeysShareOneEntry) {
    const MergingChunkProcessor processor;
    const ChunkPtr big = merged("big", {"a", "b"});
    const ChunkPtr small = merged("small", {"a-b"});
    // Groups (a, b) and (a-b) both have the key "a-b".
    EXPECT_EQ(processor._remove_covered_chunks({big, small}, {{"a", "b"}, {"a-b"}}),
              (std::vector<ChunkPtr>{big}));
}

TEST(MergingChunkProcessorTest, MergedChunksWithOneIdShareTheirEntry) {
    const MergingChunkProcessor processor;
    const ChunkPtr kept = merged("same", {"a"});
    const ChunkPtr covered = merged("same", {"b"});
    // Both chunks have the id "same" and share one retained flag. Keeping the first keeps the
    // second, even though its group is covered.
    EXPECT_EQ(processor._remove_covered_chunks({kept, covered}, {{"a", "b"}}),
              (std::vector<ChunkPtr>{kept, covered}));
}

TEST(MergingChunkProcessorTest, DecisionIsMadePerMergedId) {
    const MergingChunkProcessor processor;
    const ChunkPtr first = merged("m1", {"a"});
    // b's group is covered, but c's is not, so the chunk is kept.
    const ChunkPtr second = merged("m2", {"b", "c"});
    const ChunkPtr third = merged("m3", {"e"});
    // m2 has two ids and goes first: b covers (a, b), and c covers (c) and (c, e). m1's a and m3's
    // e then find only covered groups.
    EXPECT_EQ(processor._remove_covered_chunks({first, second, third}, {{"a", "b"}, {"c"}, {"c", "e"}}),
              (std::vector<ChunkPtr>{second}));
}

// One id recorded under many kept chunks: each of its groups is looked at a bounded number of
// times, however often the id is tested and marked.
TEST(MergingChunkProcessorTest, CoverageOfAnIdInManyGroupsIsLookedAtOnce) {
    constexpr std::size_t N = 2000;
    DupeGroups groups;
    for (std::size_t i = 0; i < N; ++i) groups.push_back({"c" + std::to_string(i), "x"});
    // cover(id) marks every group holding id, and is_covered(id) asks whether any of them is
    // marked.
    DupeGroupCoverage coverage(groups);
    EXPECT_FALSE(coverage.is_covered(Value("x")));
    for (std::size_t i = 0; i < N; ++i) {
        coverage.cover(Value("x"));
        EXPECT_TRUE(coverage.is_covered(Value("x")));
    }
    // Covering x marked every group, including (c7, x).
    EXPECT_TRUE(coverage.is_covered(Value("c7")));
    EXPECT_FALSE(coverage.is_covered(Value("y")));
    // A number never matches a text id.
    EXPECT_FALSE(coverage.is_covered(Value(7)));
    // A group's key that is no id of a group is held by no group.
    coverage.cover(Value("c1-x"));
    // Covering an id that is in no group marks nothing.
    EXPECT_FALSE(coverage.is_covered(Value("c1-x")));
    // N groups of two ids make 2N memberships.
    EXPECT_LE(coverage.group_visits(), 2 * 2 * N);  // twice the group memberships
}

TEST(MergingChunkProcessorTest, ManyRecordsOfOneIdGiveTheSameResultAsThePlainScans) {
    // Every "x" copy and every "-" chunk joins the first group in one pass.
    const auto make = [] {
        std::vector<ChunkPtr> chunks{chunk("a", "", "x")};
        for (int i = 0; i < 300; ++i) {
            // Flattening turns each record into one copy with id x, placed before its c chunk.
            auto metadata = std::make_shared<Dict>(Dict{{DUPES_METADATA, Value::dict({{"x", Value::dict()}})}});
            chunks.push_back(make_chunk("c" + std::to_string(i), "c", metadata));
            chunks.push_back(chunk("-"));
        }
        return chunks;
    };
    MergingChunkProcessor indexed;
    kolv_test::literal_merging::LiteralMergingChunkProcessor plain;
    // make() is called once per side because runs delete the records they flatten.
    const auto expected = run_task(plain.process_chunks(make()));
    const auto actual = run_task(indexed.process_chunks(make()));
    ASSERT_EQ(actual.size(), expected.size());
    // Results are compared by repr, since each side builds its own chunk objects.
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(actual[i]->repr(), expected[i]->repr());
}

TEST(MergingChunkProcessorTest, CoverageNeedsMergedIds) {
    const MergingChunkProcessor processor;
    // A chunk without merged_ids raises TypeError.
    EXPECT_THROW(processor._remove_covered_chunks({chunk("a")}, {{"a"}}), kolv_core::TypeError);
}

// ---- Whole runs ----

TEST(MergingChunkProcessorTest, EmptyListGivesEmptyList) {
    EXPECT_TRUE(merge({}).empty());
}

TEST(MergingChunkProcessorTest, StandaloneChunksEachGiveANewMergedChunkInOrder) {
    const std::vector<ChunkPtr> input{chunk("x"), chunk("y"), chunk("z")};
    const auto result = merge(input);
    EXPECT_EQ(merged_ids_reprs(result), (V{"['x']", "['y']", "['z']"}));
    // Even an unlinked chunk comes back as a new object.
    for (std::size_t i = 0; i < result.size(); ++i) EXPECT_NE(result[i], input[i]);
}

TEST(MergingChunkProcessorTest, WorkedExample) {
    const ChunkPtr a1 = make_chunk("a1", "Alpha one, then ", std::make_shared<Dict>(Dict{{NEXT, "a2"}}));
    const ChunkPtr a2 = make_chunk("a2", "the second part.", std::make_shared<Dict>(Dict{{PREV, "a1"}}));
    const ChunkPtr b =
        make_chunk("b", "the second part.", std::make_shared<Dict>(Dict{{"source", "mirror"}}));
    DedupeChunkProcessor dedupe;
    // b's content equals a2's, so a2 returns as a new chunk holding b's metadata under "dupes",
    // while a1 passes as the caller's object.
    const auto deduped = run_task(dedupe.process_chunks({a1, a2, b}));
    ASSERT_EQ(deduped.size(), 2u);
    EXPECT_EQ(deduped[0], a1);
    EXPECT_TRUE(deduped[1]->metadata->at(DUPES_METADATA).as_dict().at("b").is(Value(b->metadata)));

    MergingChunkProcessor processor;
    const auto [flattened, groups] = processor._flatten_dupe_chunks(deduped);
    // The copy b comes before a2, while a2's group lists a2 first.
    EXPECT_EQ(ids_of(flattened), (V{"a1", "b", "a2"}));
    EXPECT_EQ(groups, (DupeGroups{{"a1"}, {"a2", "b"}}));
    // Flattening deleted the record from the de-duplicated chunk's own map.
    EXPECT_FALSE(deduped[1]->metadata->contains(DUPES_METADATA));
}

TEST(MergingChunkProcessorTest, WorkedExampleThroughBothProcessors) {
    const ChunkPtr a1 = make_chunk("a1", "Alpha one, then ", std::make_shared<Dict>(Dict{{NEXT, "a2"}}));
    const ChunkPtr a2 = make_chunk("a2", "the second part.", std::make_shared<Dict>(Dict{{PREV, "a1"}}));
    const ChunkPtr b = make_chunk("b", "the second part.", std::make_shared<Dict>());
    DedupeChunkProcessor dedupe;
    MergingChunkProcessor merging;
    const auto result = run_task(merging.process_chunks(run_task(dedupe.process_chunks({a1, a2, b}))));
    // M1 (a1, a2) covers b's group; M2 (b) is dropped.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]->id, "a1-a2");
    EXPECT_EQ(result[0]->content, "Alpha one, then the second part.");
    EXPECT_EQ(merged_ids_repr(result[0]), "['a1', 'a2']");
}

TEST(MergingChunkProcessorTest, WorkedExampleWithAChainThroughTheDuplicate) {
    const ChunkPtr a1 = make_chunk("a1", "A1 ", std::make_shared<Dict>(Dict{{NEXT, "a2"}}));
    const ChunkPtr a2 = make_chunk("a2", "shared", std::make_shared<Dict>(Dict{{PREV, "a1"}}));
    const ChunkPtr b = make_chunk("b", "shared", std::make_shared<Dict>(Dict{{PREV, "c"}}));
    const ChunkPtr c = make_chunk("c", "C ", std::make_shared<Dict>(Dict{{NEXT, "b"}}));
    DedupeChunkProcessor dedupe;
    MergingChunkProcessor merging;
    const auto result = run_task(merging.process_chunks(run_task(dedupe.process_chunks({a1, a2, b, c}))));
    // The copy b carries b's own previous link c, so it starts a group that pulls in c and is
    // ordered c, b. Coverage keeps it because its first id c lies in an uncovered group, even
    // though (a2, b) is already covered.
    EXPECT_EQ(merged_ids_reprs(result), (V{"['a1', 'a2']", "['c', 'b']"}));
    EXPECT_EQ(result[1]->content, "C shared");
}

TEST(MergingChunkProcessorTest, RunsDeleteDupesFromTheCallersOwnChunks) {
    // A kept chunk without new duplicates passes de-duplication as the caller's own object, so
    // merging deletes the caller's old "dupes" record, and a second run expands nothing.
    const ChunkPtr a = make_chunk(
        "a", "A", std::make_shared<Dict>(Dict{{DUPES_METADATA, Value::dict({{"old", Value::dict()}})}}));
    DedupeChunkProcessor dedupe;
    const auto deduped = run_task(dedupe.process_chunks({a}));
    ASSERT_EQ(deduped[0], a);
    MergingChunkProcessor merging;
    // The old record still counts in this run: its copy "old" starts first, covers the group
    // (a, old), and the merged chunk of a, as large and later, is dropped.
    EXPECT_EQ(merged_ids_reprs(run_task(merging.process_chunks(deduped))), (V{"['old']"}));
    EXPECT_FALSE(a->metadata->contains(DUPES_METADATA));
    // With the record gone, the same list now merges to a's chunk alone.
    EXPECT_EQ(merged_ids_reprs(run_task(merging.process_chunks(deduped))), (V{"['a']"}));
}

TEST(MergingChunkProcessorTest, TheGivenListIsLeftAsItWas) {
    const std::vector<ChunkPtr> input{chunk("b", "a"), chunk("a", "", "b")};
    const std::vector<ChunkPtr> copy = input;
    merge(input);
    // The caller's vector keeps its pointers and their order.
    EXPECT_EQ(input, copy);
}

// ---- The indexed steps against the plain scans ----

namespace literal = kolv_test::literal_merging;

// Random chunk lists: ids drawn from a pool (repeats, "-", and "a-b" to make group keys
// coincide), random neighbour links (missing, null, a number, or a pool id), random "dupes"
// records. Every content and "tag" is unique, so merged results show the exact order of members.
class RandomChunks {
public:
    explicit RandomChunks(unsigned seed) : random_(seed) {}

    std::vector<ChunkPtr> make() {
        // A quarter of the lists have no records and ids mostly distinct: coverage then keeps all.
        const bool with_records = random_() % 4 != 0;
        const std::size_t pool_size = with_records ? pick({3, 6, 10, 40}) : pick({10, 1000});
        // Lengths are mostly below 31 and sometimes below 121.
        std::vector<ChunkPtr> chunks(random_() % (random_() % 10 == 0 ? 121 : 31));
        for (ChunkPtr& c : chunks) {
            auto metadata = links(pool_size);
            // Three chunks in ten get a record of zero to three copies, each copy with its own
            // random links.
            if (with_records && random_() % 10 < 3) {
                auto record = std::make_shared<Dict>();
                for (std::size_t i = random_() % 4; i > 0; --i) {
                    auto dupe_metadata = links(pool_size);
                    // One copy in ten carries a nested record, which flattening leaves unexpanded.
                    if (random_() % 10 == 0)
                        dupe_metadata->set(DUPES_METADATA, Value::dict({{"n", Value::dict()}}));
                    record->set(id(pool_size), Value(dupe_metadata));
                }
                metadata->set(DUPES_METADATA, Value(record));
            }
            // counter_ also numbers each map's tag, so every content and tag is distinct.
            c = make_chunk(id(pool_size), "c" + std::to_string(counter_++), metadata);
        }
        return chunks;
    }

    std::vector<ChunkPtr> make_group() {
        // Ordering needs a non-empty group, so empty lists are drawn again.
        std::vector<ChunkPtr> group = make();
        while (group.empty()) group = make();
        return group;
    }

    std::vector<ChunkPtr> make_merged() {
        std::vector<ChunkPtr> chunks(random_() % 12);
        for (ChunkPtr& c : chunks) {
            auto ids = std::make_shared<List>();
            for (std::size_t i = 1 + random_() % 4; i > 0; --i)
                ids->push_back(random_() % 15 == 0 ? Value(7) : Value(id(8)));
            c = make_chunk(id(8), "", std::make_shared<Dict>(Dict{{MERGED_IDS_METADATA, Value(ids)}}));
        }
        return chunks;
    }

    DupeGroups make_groups() {
        // Up to seven groups of one to three ids each, repeats allowed.
        DupeGroups groups(random_() % 8);
        for (auto& group : groups) {
            for (std::size_t i = 1 + random_() % 3; i > 0; --i) group.push_back(id(8));
        }
        return groups;
    }

private:
    std::size_t pick(std::initializer_list<std::size_t> options) {
        return *(options.begin() + random_() % options.size());
    }

    std::string id(std::size_t pool_size) {
        // n takes pool_size + 2 values: the top two give "-" and "a-b", the rest give letters from
        // a, or "i" plus the number from 26 on. With pool_size 3 the ids are a, b, c, "-" and
        // "a-b".
        const std::size_t n = random_() % (pool_size + 2);
        if (n == pool_size) return "-";
        if (n == pool_size + 1) return "a-b";
        return n < 26 ? std::string(1, static_cast<char>('a' + n)) : "i" + std::to_string(n);
    }

    Value link(std::size_t pool_size) {
        // One link in twenty is None and one in twenty is the number 3.
        const auto roll = random_() % 20;
        if (roll == 0) return Value();
        if (roll == 1) return Value(3);
        return Value(id(pool_size));
    }

    DictPtr links(std::size_t pool_size) {
        auto metadata = std::make_shared<Dict>(Dict{{"tag", counter_++}});
        // Each link is set six times in ten.
        if (random_() % 10 < 6) metadata->set(PREV, link(pool_size));
        if (random_() % 10 < 6) metadata->set(NEXT, link(pool_size));
        return metadata;
    }

    std::mt19937 random_;
    std::int64_t counter_ = 0;
};

// A content merger that ends each text with '|', so "x" and "y" give "x|y|". Member order then
// shows exactly, with nothing dropped.
std::string join_with_bars(List& texts) {
    std::string joined;
    for (const Value& t : texts) joined += t.as_str() + "|";
    return joined;
}

std::vector<std::string> reprs(const std::vector<ChunkPtr>& chunks) {
    std::vector<std::string> out;
    for (const ChunkPtr& c : chunks) out.push_back(c->repr());
    return out;
}

// A metadata merger of the host's own: the run then reads neighbour ids as chunks join.
class HostMetadataMerger : public ChunkMetadataMerger {};

TEST(MergingChunkProcessorDifferentialTest, WholeRunsAgreeWithThePlainScans) {
    const literal::LiteralMergingChunkProcessor plain(PREV, NEXT, MergingChunkProcessor::default_id_merger(),
                                                      join_with_bars);
    // Runs once with the default metadata merger and once with the host's own.
    for (const bool host_merger : {false, true}) {
        const MergingChunkProcessor indexed(PREV, NEXT, MergingChunkProcessor::default_id_merger(), join_with_bars,
                                            host_merger ? std::make_shared<HostMetadataMerger>() : nullptr);
        for (unsigned seed = 0; seed < 4000; ++seed) {
            // Runs delete "dupes" records, so each side gets its own copy of the same list.
            const std::vector<ChunkPtr> for_indexed = RandomChunks(seed).make();
            const std::vector<ChunkPtr> for_plain = RandomChunks(seed).make();
            // process_chunks is called through non-const references.
            const auto expected =
                run_task(const_cast<literal::LiteralMergingChunkProcessor&>(plain).process_chunks(for_plain));
            const auto actual =
                run_task(const_cast<MergingChunkProcessor&>(indexed).process_chunks(for_indexed));
            ASSERT_EQ(reprs(actual), reprs(expected)) << "seed " << seed << (host_merger ? ", host merger" : "");
            // The callers' lists must also end in the same state, since runs change their chunks'
            // maps.
            ASSERT_EQ(reprs(for_indexed), reprs(for_plain)) << "seed " << seed;
        }
    }
}

TEST(MergingChunkProcessorDifferentialTest, GatheringAgreesStepByStep) {
    const MergingChunkProcessor processor;
    for (unsigned seed = 0; seed < 3000; ++seed) {
        // The flattened list and its groups are built once and fed to both gathers.
        const auto [flattened, groups] = processor._flatten_dupe_chunks(RandomChunks(seed).make());
        ProcessedChunksMap indexed_map;
        ProcessedChunksMap plain_map;
        // Every id starts false in both maps, so they hold the same keys and compare equal.
        for (const ChunkPtr& c : flattened) indexed_map[c->id] = plain_map[c->id] = false;
        for (const ChunkPtr& c : flattened) {
            // Chunks are started in list order and skipped once their id is taken.
            if (plain_map[c->id]) continue;
            ASSERT_FALSE(indexed_map[c->id]) << "seed " << seed;
            const auto expected = literal::gather(processor, c, flattened, plain_map);
            const auto actual = processor._gather_chunk_group(c, flattened, indexed_map);
            // Each gather must give the same group and leave the same marks.
            ASSERT_EQ(actual, expected) << "seed " << seed;
            ASSERT_EQ(indexed_map, plain_map) << "seed " << seed;
        }
    }
}

TEST(MergingChunkProcessorDifferentialTest, OrderingAgrees) {
    const MergingChunkProcessor processor;
    for (unsigned seed = 0; seed < 4000; ++seed) {
        const std::vector<ChunkPtr> group = RandomChunks(seed).make_group();
        // The comparison is by pointer, so the exact order of same-id chunks counts too.
        ASSERT_EQ(processor._sort_chunk_group(group), literal::sort(processor, group)) << "seed " << seed;
    }
}

TEST(MergingChunkProcessorDifferentialTest, CoverageAgrees) {
    const MergingChunkProcessor processor;
    for (unsigned seed = 0; seed < 4000; ++seed) {
        RandomChunks random(seed);
        const std::vector<ChunkPtr> chunks = random.make_merged();
        const DupeGroups groups = random.make_groups();
        // The same merged chunks and groups go to both sides, which must keep the same chunks in
        // the same order.
        ASSERT_EQ(processor._remove_covered_chunks(chunks, groups), literal::remove_covered(chunks, groups))
            << "seed " << seed;
    }
}

}  // namespace
