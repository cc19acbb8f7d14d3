/*
 * Tests the base reranker's run entry, which checks the `chunks` and `query` entries of a keyword
 * map, hands them to the subclass's `rerank` and returns its result as a value. RecordingReranker
 * records what `rerank` received and exposes the `_validate_input` hook through a settable
 * function. QueryFreeReranker, and the instance flag, switch off the query check.
 * DeferringReranker reaches the base `rerank`. The tests fix the order of checks (hook, then
 * chunks, then query) and confirm that `rerank` is never called after a failed check. The start
 * and finish event texts are checked too.
 */
#include "kolv_retrieval/reranker/reranker.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/chunk_message.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;
using kolv_core::schema::Chunk;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;
using kolv_core::utils::format_chunk_message;
using kolv_retrieval::reranker::BaseReranker;
using kolv_test::run_task;

// Both messages are compared verbatim with `error.what()`, so any change to the library's wording
// must be copied here.
constexpr char CHUNKS_MESSAGE[] =
    "The input kwargs for reranker must include a `chunks` key with a `list` of chunks.";
constexpr char QUERY_MESSAGE[] = "The input kwargs for reranker must include a non-empty `query` key of type `str`.";

// Records what `rerank` was given and answers with the chunks reversed.
class RecordingReranker : public BaseReranker {
public:
    // Reversing the list makes the output differ from the input, so a test can tell that `_run`
    // returns this result and not the chunks it was given.
    Task<std::vector<ChunkPtr>> rerank(std::vector<ChunkPtr> chunks, std::optional<std::string> query) override {
        ++calls;
        received_chunks = chunks;
        received_query = query;
        co_return std::vector<ChunkPtr>(chunks.rbegin(), chunks.rend());
    }
    // With `validate` left empty the hook does nothing. Tests set it either to throw or to edit
    // the map before the base checks run.
    void _validate_input(Dict& kwargs) override {
        if (validate) validate(kwargs);
    }
    // A count of zero after a failed run proves that validation stopped the run before `rerank`.
    int calls = 0;
    std::vector<ChunkPtr> received_chunks;
    std::optional<std::string> received_query;
    std::function<void(Dict&)> validate;
};

class QueryFreeReranker : public RecordingReranker {
public:
    // Setting the flag in the constructor makes every instance of this type skip the query check.
    QueryFreeReranker() { _require_query = false; }
};

class DeferringReranker : public BaseReranker {
public:
    Task<std::vector<ChunkPtr>> rerank(std::vector<ChunkPtr> chunks, std::optional<std::string> query) override {
        // Forwarding to the base `rerank` lets a test see what the base operation does and that
        // `_run` lets its error through.
        co_return co_await BaseReranker::rerank(std::move(chunks), std::move(query));
    }
};

// A Chunk subclass. It checks that derived chunks pass the element check and come back as the same
// pointers.
class SpecialChunk : public Chunk {
public:
    using Chunk::Chunk;
};

// Returns the message of an InvalidArgumentError raised by `_run` and also requires that the error
// has no cause. Any other exception escapes and fails the test. A successful run returns "no
// error" so that the EXPECT_EQ at the call site shows the mismatch.
std::string error_of(BaseReranker& reranker, Dict kwargs) {
    try {
        run_task(reranker._run(std::move(kwargs)));
    } catch (const kolv_core::InvalidArgumentError& error) {
        EXPECT_FALSE(error.cause());
        return error.what();
    }
    return "no error";
}

TEST(BaseReranker, RejectsBadChunksWithOneMessageBeforeTheQuery) {
    const Value chunk(make_chunk("a", "x"));
    // Every case has bad chunks. The last two also lack a query or have a blank one, and still get
    // CHUNKS_MESSAGE, which shows that chunks are checked first. A tuple holding a chunk is
    // rejected because only a list is accepted. One non-chunk element rejects the whole list.
    const std::vector<std::pair<const char*, Dict>> cases = {
        {"no chunks", Dict{{"query", "q"}}},
        {"none", Dict{{"chunks", Value()}, {"query", "q"}}},
        {"tuple", Dict{{"chunks", Value::tuple({chunk})}, {"query", "q"}}},
        {"text", Dict{{"chunks", "abc"}, {"query", "q"}}},
        {"one non-chunk", Dict{{"chunks", Value::list({chunk, 3, chunk})}, {"query", "q"}}},
        {"neither chunks nor query", Dict{}},
        {"bad chunks and bad query", Dict{{"chunks", Value::list({1})}, {"query", " "}}},
    };
    for (const auto& [name, kwargs] : cases) {
        // A fresh reranker for each case keeps `calls` at zero, so a single case that reached
        // `rerank` would show.
        RecordingReranker reranker;
        EXPECT_EQ(error_of(reranker, kwargs), CHUNKS_MESSAGE) << name;
        EXPECT_EQ(reranker.calls, 0) << name;
    }
}

TEST(BaseReranker, RejectsAMissingOrBlankOrNonTextQuery) {
    // Each case carries a valid empty chunk list, so only the query can fail. The last case shows
    // that non-ASCII whitespace also counts as blank.
    const std::vector<std::pair<const char*, Dict>> cases = {
        {"missing", Dict{{"chunks", Value::list()}}},
        {"number", Dict{{"chunks", Value::list()}, {"query", 3}}},
        {"none", Dict{{"chunks", Value::list()}, {"query", Value()}}},
        {"empty", Dict{{"chunks", Value::list()}, {"query", ""}}},
        {"blanks", Dict{{"chunks", Value::list()}, {"query", " \t\n\r "}}},
        {"unicode spaces", Dict{{"chunks", Value::list()}, {"query", "\u3000\u00a0"}}},
    };
    for (const auto& [name, kwargs] : cases) {
        RecordingReranker reranker;
        EXPECT_EQ(error_of(reranker, kwargs), QUERY_MESSAGE) << name;
        EXPECT_EQ(reranker.calls, 0) << name;
    }
}

// The query keeps its surrounding spaces, so `_run` does not trim it. `top_k` is 1, yet both
// chunks come back, so `_run` itself does not cut the list.
TEST(BaseReranker, HandsTheChunksAndTheUntrimmedQueryToRerankAndReturnsItsResult) {
    RecordingReranker reranker;
    const ChunkPtr a = make_chunk("a", "x");
    const auto b = std::make_shared<SpecialChunk>("b", "y");
    const Value result = run_task(
        reranker._run(Dict{{"chunks", Value::list({Value(a), Value(b)})}, {"query", "  cats "}, {"top_k", 1}}));
    ASSERT_EQ(reranker.received_chunks.size(), 2u);
    EXPECT_EQ(reranker.received_chunks[0], a);
    EXPECT_EQ(reranker.received_chunks[1], b);
    EXPECT_EQ(reranker.received_query, "  cats ");
    const auto out = kolv_core::schema::chunks_from_value(result);
    ASSERT_EQ(out.size(), 2u);
    // RecordingReranker reversed the input [a, b], so b comes first.
    EXPECT_EQ(out[0], b);
    EXPECT_EQ(out[1], a);
}

// An empty list passes validation, because it has no invalid element, and `rerank` is still called
// once.
TEST(BaseReranker, AnEmptyListReachesRerank) {
    RecordingReranker reranker;
    const Value result = run_task(reranker._run(Dict{{"chunks", Value::list()}, {"query", "q"}}));
    EXPECT_EQ(reranker.calls, 1);
    EXPECT_TRUE(result.as_list().empty());
}

// With the query check off, a missing query arrives as nullopt and a blank one as it was given.
TEST(BaseReranker, WithoutARequiredQueryTheQueryIsPassedOnUnchecked) {
    QueryFreeReranker reranker;
    run_task(reranker._run(Dict{{"chunks", Value::list()}}));
    EXPECT_EQ(reranker.calls, 1);
    EXPECT_FALSE(reranker.received_query.has_value());
    run_task(reranker._run(Dict{{"chunks", Value::list()}, {"query", " "}}));
    EXPECT_EQ(reranker.received_query, " ");
    // A number cannot travel in the typed query: it is a type error, not a silent conversion.
    EXPECT_THROW(run_task(reranker._run(Dict{{"chunks", Value::list()}, {"query", 3}})), kolv_core::TypeError);
}

TEST(BaseReranker, AnInstanceMayTurnTheQueryRequirementOff) {
    RecordingReranker reranker;
    // The flag is a public member, so a single instance can drop the requirement after
    // construction.
    reranker._require_query = false;
    run_task(reranker._run(Dict{{"chunks", Value::list()}}));
    EXPECT_EQ(reranker.calls, 1);
}

TEST(BaseReranker, TheValidationHookRunsFirstOnTheRunsOwnMap) {
    RecordingReranker reranker;
    // The KeyError from the hook wins even though `chunks` is missing, so the hook runs before the
    // chunks check.
    reranker.validate = [](Dict&) { throw kolv_core::KeyError("from the hook"); };
    EXPECT_THROW(run_task(reranker._run(Dict{{"query", "q"}})), kolv_core::KeyError);

    // The hook adds `chunks` to a map that lacked it and the run then succeeds. This shows the
    // hook edits the very map that the later checks read.
    reranker.validate = [](Dict& kwargs) { kwargs.set("chunks", Value::list()); };
    run_task(reranker._run(Dict{{"query", "q"}}));
    EXPECT_EQ(reranker.calls, 1);
}

TEST(BaseReranker, ContainsInvalidElement) {
    RecordingReranker reranker;
    const Value chunk(make_chunk("a", "x"));
    // False for an empty list and for chunks of any Chunk subclass. True as soon as any element is
    // not a chunk.
    EXPECT_FALSE(reranker._contains_invalid_element({}));
    EXPECT_FALSE(reranker._contains_invalid_element({chunk, Value(std::make_shared<SpecialChunk>("b", "y"))}));
    EXPECT_TRUE(reranker._contains_invalid_element({chunk, "text", chunk}));
}

// The base `rerank` throws NotImplementedError with an empty message, and `_run` neither wraps nor
// replaces it.
TEST(BaseReranker, ErrorsOfRerankPassUnchangedAndTheBaseOperationIsNotImplemented) {
    DeferringReranker reranker;
    try {
        run_task(reranker._run(Dict{{"chunks", Value::list()}, {"query", "q"}}));
        FAIL() << "no error";
    } catch (const kolv_core::NotImplementedError& error) {
        EXPECT_STREQ(error.what(), "");
    }
}

TEST(BaseReranker, EventTexts) {
    RecordingReranker reranker;
    const ChunkPtr a = make_chunk("a", "first");
    const ChunkPtr b = make_chunk("b", "second");
    const std::string start = "[Start 'RecordingReranker'] Reranking chunks using query: ";
    // A missing query and a null query both print as None. A null `chunks` adds no chunk lines.
    EXPECT_EQ(reranker._format_input_event(Dict{}), start + "None");
    EXPECT_EQ(reranker._format_input_event(Dict{{"query", Value()}, {"chunks", Value()}}), start + "None");
    // A query containing a single quote is printed in double quotes. Otherwise single quotes are
    // used, as in the next case.
    EXPECT_EQ(reranker._format_input_event(Dict{{"query", "it's"}, {"chunks", Value::list()}}),
              start + "\"it's\"");
    // Each input chunk is appended through `format_chunk_message` with a 1-based position.
    EXPECT_EQ(reranker._format_input_event(Dict{{"query", "q"}, {"chunks", Value::list({Value(a), Value(b)})}}),
              start + "'q'" + format_chunk_message(*a, 1) + format_chunk_message(*b, 2));

    const std::string finish = "[Finished 'RecordingReranker'] Successfully reranked ";
    // The finish text counts the returned chunks ("0 chunks.", "1 chunks.") and then appends each
    // of them the same way.
    EXPECT_EQ(reranker._format_output_event(Value::list()), finish + "0 chunks.");
    EXPECT_EQ(reranker._format_output_event(Value::list({Value(b)})),
              finish + "1 chunks." + format_chunk_message(*b, 1));
}

}  // namespace
