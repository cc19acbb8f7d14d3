/*
 * Tests the run hook of BaseGraphRAGRetriever through two subclasses: RecordingGraphRetriever
 * records each retrieve call and answers with a scripted value, and UnfinishedGraphRetriever calls
 * the base retrieve. _run must check the query first and retrieval_params second, and it must
 * raise before retrieve is reached. Otherwise it passes the query, the params and the emitter on
 * unchanged, with no other keyword arguments. _format_output_event turns each output shape into
 * the finish text, and run emits that text as the second of two events.
 */
#include "kolv_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/event/event_emitter.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/utils/chunk_message.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::Value;
using kolv_core::schema::make_chunk;
using kolv_retrieval::retriever::graph_retriever::BaseGraphRAGRetriever;
using kolv_test::run_task;

constexpr char kQueryMessage[] = "The input kwargs for retriever must include a non-empty `query` key of type `str`.";
constexpr char kParamsMessage[] = "The `retrieval_params` must be of type `dict`.";
constexpr char kHeader[] = "[Finished 'RecordingGraphRetriever'] Successfully retrieved data from the graph.";

// One captured retrieve call; retrieval_params keeps the pointer itself, so a test can compare it
// with the caller's own map.
struct RetrieveCall {
    std::string query;
    DictPtr retrieval_params;
    Value event_emitter;
    Dict kwargs;
};

// Records what the run hook hands to `retrieve` and answers with a scripted result.
class RecordingGraphRetriever : public BaseGraphRAGRetriever {
public:
    explicit RecordingGraphRetriever(Value answer = Value::list()) : answer_(std::move(answer)) {}

    kolv_core::Task<Value> retrieve(std::string query, DictPtr retrieval_params, Value event_emitter,
                                    Dict kwargs) override {
        // Calls are appended in order; the reject tests rely on this list staying empty to show
        // that retrieve was never reached.
        calls.push_back({query, retrieval_params, event_emitter, kwargs});
        co_return answer_;
    }

    std::vector<RetrieveCall> calls;

private:
    Value answer_;
};

// Leaves `retrieve` to the base.
class UnfinishedGraphRetriever : public BaseGraphRAGRetriever {
public:
    kolv_core::Task<Value> retrieve(std::string query, DictPtr params, Value emitter, Dict kwargs) override {
        // Calls the base body explicitly, which the language allows even though the base class is
        // abstract.
        return BaseGraphRAGRetriever::retrieve(std::move(query), std::move(params), std::move(emitter),
                                               std::move(kwargs));
    }
};

// Compilation fails if BaseGraphRAGRetriever ever becomes instantiable.
static_assert(std::is_abstract_v<BaseGraphRAGRetriever>);

struct RejectCase {
    const char* name;
    Dict kwargs;
    const char* message;
};

TEST(GraphRetrieverRun, RejectsBadInputWithTheFirstFailingCheck) {
    // The query must be a non-blank string, so three spaces fail like the empty string. Params,
    // when present, must be a map: null is refused even though an absent key is accepted. The case
    // with params 3 and an empty query shows the query is checked first whatever the key order.
    const std::vector<RejectCase> cases = {
        {"missing query", {{"retrieval_params", Value::dict()}}, kQueryMessage},
        {"null query", {{"query", nullptr}}, kQueryMessage},
        {"number query", {{"query", 5}}, kQueryMessage},
        {"empty query", {{"query", ""}}, kQueryMessage},
        {"three blanks", {{"query", "   "}}, kQueryMessage},
        {"query checked first", {{"retrieval_params", 3}, {"query", ""}}, kQueryMessage},
        {"null params", {{"query", "q"}, {"retrieval_params", nullptr}}, kParamsMessage},
        {"list params", {{"query", "q"}, {"retrieval_params", Value::list()}}, kParamsMessage},
        {"text params", {{"query", "q"}, {"retrieval_params", "filters"}}, kParamsMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingGraphRetriever retriever;
        try {
            run_task(retriever._run(c.kwargs));
            // Reached only if _run returns normally; an exception of another type escapes and
            // fails the test on its own.
            ADD_FAILURE() << "no error raised";
        } catch (const kolv_core::InvalidArgumentError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(retriever.calls.empty());
    }
}

TEST(GraphRetrieverRun, HandsQueryParamsAndEmitterOnUnchanged) {
    RecordingGraphRetriever retriever(Value::list({"a", "b"}));
    const Value params = Value::dict();
    const auto emitter = std::make_shared<kolv_core::event::CollectingEventEmitter>();
    const Value result = run_task(retriever._run(
        {{"query", " q "}, {"retrieval_params", params}, {"event_emitter", Value(emitter)}, {"colour", "red"}}));
    ASSERT_EQ(retriever.calls.size(), 1u);
    EXPECT_EQ(retriever.calls[0].query, " q ");
    // Pointer equality: retrieve receives the caller's own map, not a copy.
    EXPECT_EQ(retriever.calls[0].retrieval_params, params.dict_ptr());
    EXPECT_TRUE(retriever.calls[0].event_emitter.is(Value(emitter)));
    EXPECT_TRUE(retriever.calls[0].kwargs.empty());
    EXPECT_EQ(result, Value::list({"a", "b"}));
}

TEST(GraphRetrieverRun, AbsentKeysBecomeNullAndReturnTypeIsNotPassed) {
    RecordingGraphRetriever retriever;
    // return_type is consumed by the hook and not forwarded; the absent params and emitter arrive
    // as a null pointer and None.
    run_task(retriever._run({{"query", "q"}, {"return_type", "strings"}}));
    ASSERT_EQ(retriever.calls.size(), 1u);
    EXPECT_EQ(retriever.calls[0].retrieval_params, nullptr);
    EXPECT_TRUE(retriever.calls[0].event_emitter.is_none());
    EXPECT_TRUE(retriever.calls[0].kwargs.empty());
}

TEST(GraphRetrieverRun, EventEmitterIsNotValidated) {
    RecordingGraphRetriever retriever;
    run_task(retriever._run({{"query", "q"}, {"event_emitter", 42}}));
    ASSERT_EQ(retriever.calls.size(), 1u);
    EXPECT_EQ(retriever.calls[0].event_emitter, Value(42));
}

TEST(GraphRetrieverRun, BaseRetrieveIsNotImplemented) {
    UnfinishedGraphRetriever retriever;
    try {
        run_task(retriever._run({{"query", "q"}}));
        ADD_FAILURE() << "no error raised";
    } catch (const kolv_core::NotImplementedError& e) {
        // The base retrieve raises with an empty message.
        EXPECT_STREQ(e.what(), "");
    }
}

TEST(GraphRetrieverEvents, FinishTextForEachOutputShape) {
    const auto first = make_chunk("a", "alpha", std::make_shared<Dict>(Dict{{"k", 1}}));
    const auto second = make_chunk("b", "beta");
    const std::string messages =
        kolv_core::utils::format_chunk_message(*first, 1) + kolv_core::utils::format_chunk_message(*second, 2);
    struct Case {
        const char* name;
        Value output;
        std::string expected;
    };
    // Falsy outputs, numbers, true and tuples give the bare header. A text is added after a
    // newline, and a map adds its repr after a newline. A list of chunks only is joined with
    // format_chunk_message numbered from 1, while any other list joins each item's plain text with
    // no separator, a chunk through str().
    const std::vector<Case> cases = {
        {"null", Value(), kHeader},
        {"empty text", "", kHeader},
        {"empty list", Value::list(), kHeader},
        {"empty map", Value::dict(), kHeader},
        {"zero", 0, kHeader},
        {"false", false, kHeader},
        {"text", "found it", std::string(kHeader) + "\nfound it"},
        {"chunks", Value::list({Value(first), Value(second)}), kHeader + messages},
        {"texts", Value::list({"a", "b"}), std::string(kHeader) + "ab"},
        {"mixed list", Value::list({"a", Value(first), 3}), std::string(kHeader) + "a" + first->str() + "3"},
        {"map", Value::dict({{"k", "v"}, {"n", nullptr}}), std::string(kHeader) + "\n{'k': 'v', 'n': None}"},
        {"number", 7, kHeader},
        {"true", true, kHeader},
        {"tuple", Value::tuple({"a"}), kHeader},
    };
    RecordingGraphRetriever retriever;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retriever._format_output_event(c.output), c.expected);
    }
}

TEST(GraphRetrieverEvents, RunThroughTheFrameworkEmitsTheFinishText) {
    RecordingGraphRetriever retriever(Value::list({"x"}));
    const auto emitter = std::make_shared<kolv_core::event::CollectingEventEmitter>();
    run_task(retriever.run({{"query", "q"}, {"event_emitter", Value(emitter)}}));
    // The emitter collects two events; the finish text is the later one, with the single string x
    // joined straight after the header.
    ASSERT_EQ(emitter->events().size(), 2u);
    EXPECT_EQ(emitter->events()[1], std::string(kHeader) + "x");
}

}  // namespace
