/*
 * Tests BaseChunkProcessor through small subclasses. _run must reject kwargs whose "chunks" entry
 * is missing or is not a list holding only chunks, and must do so before process_chunks runs.
 * Otherwise it hands over the chunks alone, returns the override's list and lets the override's
 * errors through. The start and finish event texts are checked directly, and through run with a
 * collecting emitter.
 */
#include "kolv_retrieval/chunk_processor/chunk_processor.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/event/event_emitter.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;
using kolv_core::schema::Chunk;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;
using kolv_retrieval::chunk_processor::BaseChunkProcessor;
using kolv_test::run_task;

// The exact text _run must raise; tests compare it with STREQ.
constexpr char INVALID_CHUNKS_MESSAGE[] =
    "The input kwargs for chunk processor must include a `chunks` key of type `list[Chunk]`.";

// Records what it was given and answers with a scripted list.
class RecordingProcessor : public BaseChunkProcessor {
public:
    // Stores its input and answers with answer, so a test can see exactly what _run passed on.
    Task<std::vector<ChunkPtr>> process_chunks(std::vector<ChunkPtr> chunks) override {
        received = chunks;
        co_return answer;
    }
    // Stays empty until process_chunks is called, which tells a rejected input apart from an empty
    // list.
    std::optional<std::vector<ChunkPtr>> received;
    // Defaults to an empty list when a test scripts nothing.
    std::vector<ChunkPtr> answer;
};

// Defers to the base's own operation.
class DeferringProcessor : public BaseChunkProcessor {
public:
    // Forwards to the base implementation so its own behaviour can be observed.
    Task<std::vector<ChunkPtr>> process_chunks(std::vector<ChunkPtr> chunks) override {
        co_return co_await BaseChunkProcessor::process_chunks(std::move(chunks));
    }
};

class FailingProcessor : public BaseChunkProcessor {
public:
    // The trailing co_return makes the body a coroutine, so the KeyError is raised inside the task
    // and reaches the caller through run_task.
    Task<std::vector<ChunkPtr>> process_chunks(std::vector<ChunkPtr>) override {
        throw kolv_core::KeyError("from process_chunks");
        co_return std::vector<ChunkPtr>{};
    }
};

// A Chunk subclass, used to show that subclass objects pass validation and come back as the same
// object.
class SpecialChunk : public Chunk {
public:
    using Chunk::Chunk;
};

// One rejected input; name labels the case in test output and in the generated test name.
struct BadInput {
    const char* name;
    friend void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }
    // Built by a function so that each test run gets fresh Values.
    std::function<Dict()> kwargs;
};

class BadChunksInputTest : public ::testing::TestWithParam<BadInput> {};

// The error must be InvalidArgumentError with the exact text and no cause, and process_chunks must
// never have run.
TEST_P(BadChunksInputTest, IsRejectedBeforeProcessing) {
    RecordingProcessor processor;
    try {
        run_task(processor._run(GetParam().kwargs()));
        FAIL() << "no error";
    } catch (const kolv_core::InvalidArgumentError& error) {
        EXPECT_STREQ(error.what(), INVALID_CHUNKS_MESSAGE);
        EXPECT_FALSE(error.cause());
    }
    EXPECT_FALSE(processor.received.has_value());
}

// A tuple or a map holding chunks is rejected like text or None, and so is a list with a non-chunk
// at either end.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadChunksInputTest,
    ::testing::Values(BadInput{"NoChunksKey",
                               [] {
                                   return Dict{{"query", "q"}};
                               }},
                      BadInput{"None",
                               [] {
                                   return Dict{{"chunks", Value()}};
                               }},
                      BadInput{"Tuple",
                               [] {
                                   return Dict{{"chunks", Value::tuple({Value(make_chunk("a", "x"))})}};
                               }},
                      BadInput{"Text",
                               [] {
                                   return Dict{{"chunks", "a"}};
                               }},
                      BadInput{"Map",
                               [] {
                                   return Dict{{"chunks", Value::dict({{"a", Value(make_chunk("a", "x"))}})}};
                               }},
                      BadInput{"FirstNotAChunk",
                               [] {
                                   return Dict{{"chunks", Value::list({1, Value(make_chunk("a", "x"))})}};
                               }},
                      BadInput{"LastNotAChunk",
                               [] {
                                   return Dict{{"chunks", Value::list({Value(make_chunk("a", "x")), "b"})}};
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// Extra keys such as query and top_k do not reach process_chunks; only the chunks do, in order and
// as the same objects.
TEST(BaseChunkProcessorTest, HandsTheChunksAloneToProcessChunksAndReturnsItsResult) {
    RecordingProcessor processor;
    const ChunkPtr a = make_chunk("a", "x");
    const auto b = std::make_shared<SpecialChunk>("b", "y");
    processor.answer = {b};
    const Value result = run_task(processor._run(
        Dict{{"query", "ignored"}, {"top_k", 3}, {"chunks", Value::list({Value(a), Value(b)})}}));
    ASSERT_TRUE(processor.received.has_value());
    ASSERT_EQ(processor.received->size(), 2u);
    EXPECT_EQ((*processor.received)[0], a);
    EXPECT_EQ((*processor.received)[1], b);
    ASSERT_EQ(result.as_list().size(), 1u);
    // The result is the override's answer itself, and the subclass object is kept rather than
    // copied into a plain Chunk.
    EXPECT_EQ(result.as_list()[0].as<Chunk>(), b);
}

// An empty list is valid input and is passed on as an empty vector.
TEST(BaseChunkProcessorTest, AcceptsAnEmptyList) {
    RecordingProcessor processor;
    const Value result = run_task(processor._run(Dict{{"chunks", Value::list()}}));
    ASSERT_TRUE(processor.received.has_value());
    EXPECT_TRUE(processor.received->empty());
    EXPECT_TRUE(result.as_list().empty());
}

TEST(BaseChunkProcessorTest, ErrorsOfProcessChunksPassUnchanged) {
    FailingProcessor processor;
    // The override's KeyError is neither wrapped nor turned into InvalidArgumentError.
    EXPECT_THROW(run_task(processor._run(Dict{{"chunks", Value::list()}})), kolv_core::KeyError);
}

// Calling the base's process_chunks directly raises NotImplementedError.
TEST(BaseChunkProcessorTest, TheBaseOperationIsNotImplemented) {
    DeferringProcessor processor;
    try {
        run_task(processor.process_chunks({}));
        FAIL() << "no error";
    } catch (const kolv_core::NotImplementedError& error) {
        // The base raises it with an empty message.
        EXPECT_STREQ(error.what(), "");
    }
}

// Counts come from the list sizes, and the wording stays "chunks" even for one.
TEST(BaseChunkProcessorTest, EventTextsCarryTheClassNameAndCounts) {
    RecordingProcessor processor;
    const Value one = Value::list({Value(make_chunk("a", "x"))});
    EXPECT_EQ(processor._format_input_event(Dict{{"chunks", Value::list()}}),
              "[Start 'RecordingProcessor'] Processing 0 chunks.");
    EXPECT_EQ(processor._format_input_event(Dict{{"chunks", one}}),
              "[Start 'RecordingProcessor'] Processing 1 chunks.");
    EXPECT_EQ(processor._format_output_event(one),
              "[Finished 'RecordingProcessor'] Successfully returned 1 processed chunks.");
    EXPECT_EQ(processor._format_output_event(Value::list()),
              "[Finished 'RecordingProcessor'] Successfully returned 0 processed chunks.");
}

// Without a chunks list, the start text raises TypeError rather than InvalidArgumentError; a None
// result does the same for the finish text.
TEST(BaseChunkProcessorTest, StartTextWithoutChunksIsATypeError) {
    RecordingProcessor processor;
    EXPECT_THROW(processor._format_input_event(Dict{{"query", "q"}}), kolv_core::TypeError);
    EXPECT_THROW(processor._format_input_event(Dict{{"chunks", Value()}}), kolv_core::TypeError);
    EXPECT_THROW(processor._format_output_event(Value()), kolv_core::TypeError);
}

// run takes the emitter from the kwargs. The start text counts the two inputs, and the finish text
// counts the one returned chunk.
TEST(BaseChunkProcessorTest, TheFrameworkRunEmitsBothTexts) {
    RecordingProcessor processor;
    processor.answer = {make_chunk("m", "z")};
    auto emitter = std::make_shared<kolv_core::event::CollectingEventEmitter>();
    run_task(processor.run(
        Dict{{"chunks", Value::list({Value(make_chunk("a", "x")), Value(make_chunk("b", "y"))})},
             {"event_emitter", Value(emitter)}}));
    EXPECT_EQ(emitter->events(),
              (std::vector<std::string>{
                  "[Start 'RecordingProcessor'] Processing 2 chunks.",
                  "[Finished 'RecordingProcessor'] Successfully returned 1 processed chunks."}));
}

}  // namespace
