/*
 * Tests the transformer that makes one request per input element and returns one text per element.
 * A text is sent as {"query": text}, a map as its own entries, and a list or tuple element by
 * element, after the whole input has been checked. All requests are started before any completes,
 * and outputs keep input order. The first failing request ends the call at once while the other
 * requests run on uncancelled. Cancelling the call cancels the requests still running. Each
 * extracted value is then reduced to its first text, and an empty list contributes nothing.
 */
#include "kolv_retrieval/query_transformer/one_to_one_query_transformer.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/task.hpp"
#include "support/cancel_when.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"

namespace {

using namespace std::chrono_literals;
using kolv_core::Dict;
using kolv_core::List;
using kolv_core::Value;
using kolv_retrieval::query_transformer::OneToOneQueryTransformer;
using kolv_test::query_transformer::answer;
using kolv_test::query_transformer::completed;
using kolv_test::query_transformer::Condition;
using kolv_test::query_transformer::CountingExtractor;
using kolv_test::query_transformer::failure;
using kolv_test::query_transformer::FakeRequestProcessor;
using kolv_test::query_transformer::held_until;
using kolv_test::query_transformer::Reply;

// The io_context is declared first, so it outlives the processor and transformer when they are
// destroyed. The transformer sits in a unique_ptr so a test can destroy it while requests are
// still running.
struct Fixture {
    explicit Fixture(std::vector<Reply> replies, kolv_retrieval::query_transformer::ExtractFunc extract = {})
        : processor(std::make_shared<FakeRequestProcessor>(std::move(replies))),
          transformer(std::make_unique<OneToOneQueryTransformer>(processor, std::move(extract))) {}

    // Runs the call on this fixture's own io_context, the one that tests spawning their own calls
    // also drive.
    Value transform(Value query) { return kolv_test::run_task(io, transformer->transform(std::move(query))); }

    boost::asio::io_context io;
    std::shared_ptr<FakeRequestProcessor> processor;
    std::unique_ptr<OneToOneQueryTransformer> transformer;
};

TEST(OneToOneQueryTransformerRequests, ATextIsSentAsTheSingleEntryQuery) {
    Fixture f({answer("rewritten")});
    EXPECT_EQ(f.transform("q"), Value::list({"rewritten"}));
    ASSERT_EQ(f.processor->calls.size(), 1u);
    EXPECT_EQ(f.processor->calls[0], (Dict{{"query", "q"}}));
}

// The map is sent as its own entries with no rewriting, and the "history" list is passed as the
// very same object. The caller's map keeps its original contents.
TEST(OneToOneQueryTransformerRequests, AMapIsSentAsItsOwnEntriesAndLeftUnchanged) {
    Fixture f({answer("rewritten")});
    const Value history = Value::list({"earlier"});
    const Value input = Value::dict({{"query", "q"}, {"history", history}, {"top", 3}});
    f.transform(input);
    ASSERT_EQ(f.processor->calls.size(), 1u);
    EXPECT_EQ(f.processor->calls[0], input.as_dict());
    EXPECT_TRUE(f.processor->calls[0].at("history").is(history));
    EXPECT_EQ(input, Value::dict({{"query", "q"}, {"history", Value::list({"earlier"})}, {"top", 3}}));
}

// Each element is sent in its own shape, a bare text as {"query": text} and a map as is, and the
// caller's list is left with its two elements.
TEST(OneToOneQueryTransformerRequests, AListMakesOneRequestPerElement) {
    Fixture f({answer("a"), answer("b")});
    const Value input = Value::list({"first", Value::dict({{"query", "second"}, {"schema", "s"}})});
    EXPECT_EQ(f.transform(input), Value::list({"a", "b"}));
    ASSERT_EQ(f.processor->calls.size(), 2u);
    EXPECT_EQ(f.processor->calls[0], (Dict{{"query", "first"}}));
    EXPECT_EQ(f.processor->calls[1], (Dict{{"query", "second"}, {"schema", "s"}}));
    EXPECT_EQ(input.as_list().size(), 2u);
}

// Each of the first two replies is held until the request after it has completed, so the answers
// arrive in the order 2, 1, 0 while the outputs still read a, b, c. The zeros show no request had
// completed when any of them started, so they run side by side.
TEST(OneToOneQueryTransformerRequests, OutputsKeepInputOrderWhenRequestsCompleteInReverse) {
    Fixture f({held_until(completed(1), answer("a")), held_until(completed(2), answer("b")), answer("c")});
    EXPECT_EQ(f.transform(Value::list({"1", "2", "3"})), Value::list({"a", "b", "c"}));
    EXPECT_EQ(f.processor->completion_order, (std::vector<std::size_t>{2, 1, 0}));
    // Every request was made before any had completed.
    EXPECT_EQ(f.processor->completed_before_start, (std::vector<std::size_t>{0, 0, 0}));
}

// A tuple is walked like a list and still gives a list result.
TEST(OneToOneQueryTransformerRequests, ATupleIsWalkedLikeAList) {
    Fixture f({answer("a"), answer("b")});
    EXPECT_EQ(f.transform(Value::tuple({"1", "2"})), Value::list({"a", "b"}));
}

// An empty list gives an empty result without ever reaching the processor check, so even a
// transformer built with nullptr returns [].
TEST(OneToOneQueryTransformerRequests, AnEmptyListMakesNoRequestEvenWithoutProcessor) {
    Fixture f({});
    EXPECT_EQ(f.transform(Value::list()), Value::list());
    EXPECT_TRUE(f.processor->calls.empty());

    OneToOneQueryTransformer without(nullptr);
    EXPECT_EQ(kolv_test::run_task(without.transform(Value::list())), Value::list());
}

// Any non-empty input needs a processor and fails with InvalidArgumentError when there is none.
TEST(OneToOneQueryTransformerRequests, WithoutProcessorAnInputFailsBeforeAnyRequest) {
    OneToOneQueryTransformer without(nullptr);
    EXPECT_THROW(kolv_test::run_task(without.transform("q")), kolv_core::InvalidArgumentError);
}

TEST(OneToOneQueryTransformerRequests, InputsThatCannotBeWalkedAreTypeErrorsBeforeAnyRequest) {
    // None, an integer, a boolean, a list holding an integer and a list holding a list are all
    // rejected. Because a bad item anywhere fails before any request, the whole input is checked
    // first.
    for (const Value& input : {Value(), Value(5), Value(true), Value::list({"ok", 7}), Value::list({Value::list()})}) {
        Fixture f({answer("a"), answer("b")});
        EXPECT_THROW(f.transform(input), kolv_core::TypeError) << input.repr();
        EXPECT_TRUE(f.processor->calls.empty()) << input.repr();
    }
}

TEST(OneToOneQueryTransformerFailures, AFailingRequestEndsTheCallAtOnceWithItsError) {
    CountingExtractor extractor;
    // The other requests answer only once the call has ended, however long the failure takes.
    bool ended = false;
    // The two held replies wait for this flag, which only the completion handler sets, so they
    // cannot finish before the call has ended.
    const Condition call_ended = [&ended](const FakeRequestProcessor&) { return ended; };
    Fixture f({held_until(call_ended, answer("a")), failure("model down", 5ms), held_until(call_ended, answer("c"))},
              extractor);
    std::exception_ptr error;
    std::vector<std::size_t> completed_when_failed;
    // The handler records the error and the requests completed so far. It then destroys the
    // transformer, so the held requests must finish without it.
    boost::asio::co_spawn(f.io, f.transformer->transform(Value::list({"1", "2", "3"})),
                          [&](std::exception_ptr e, Value) {
                              ended = true;
                              error = e;
                              completed_when_failed = f.processor->completion_order;
                              f.transformer.reset();  // the call's requests must not depend on it
                          });
    f.io.run();

    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), kolv_core::RuntimeError);
    try {
        std::rethrow_exception(error);
    } catch (const kolv_core::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "model down");
    }
    // Only request 1, the failing one, had completed when the call ended, and the other two
    // completed later.
    EXPECT_EQ(completed_when_failed, std::vector<std::size_t>{1});  // the others were still running
    EXPECT_EQ(f.processor->completion_order.size(), 3u);  // and ran on afterwards
    // No request was cancelled, and the extractor never ran because the call failed before any
    // extraction.
    EXPECT_EQ(f.processor->cancelled, 0u);
    EXPECT_EQ(*extractor.calls, 0u);
}

TEST(OneToOneQueryTransformerFailures, AnImmediateFailureStillLetsTheOtherRequestsStart) {
    // The first request fails at once with KeyError, yet the second was still started, as the two
    // recorded calls show.
    Fixture f({failure<kolv_core::KeyError>("boom"), answer("b", 5ms)});
    EXPECT_THROW(f.transform(Value::list({"1", "2"})), kolv_core::KeyError);
    EXPECT_EQ(f.processor->calls.size(), 2u);
}

TEST(OneToOneQueryTransformerFailures, CancellingTheCallCancelsTheRequestsStillRunning) {
    // Only a cancellation ends the last two requests before the test's patience runs out.
    Fixture f({answer("a", 5ms), answer("b", kolv_test::kPatience), answer("c", kolv_test::kPatience)});
    boost::asio::cancellation_signal cancel;
    std::exception_ptr error;
    boost::asio::co_spawn(f.io, f.transformer->transform(Value::list({"1", "2", "3"})),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Value) {
                              error = e;
                          }));
    // The signal is emitted once the first request has answered, while the other two are still
    // waiting on their long delays.
    kolv_test::cancel_when(f.io, cancel, [&] { return f.processor->completion_order.size() == 1; });
    f.io.run();

    ASSERT_TRUE(error);
    // The call ends with a cancellation error, and both unfinished requests were cancelled.
    EXPECT_TRUE(kolv_core::is_cancellation(error));
    EXPECT_EQ(f.processor->cancelled, 2u);
    EXPECT_EQ(f.processor->completion_order, std::vector<std::size_t>{0});  // the others never answered
}

// Traced cases: ["a", "b"] keeps "a", and an empty list gives no text. ["a", 1] keeps "a" because
// only the first item is checked. An empty text is kept, and a map is flattened by the default
// extractor before its first text "x" is taken.
TEST(OneToOneQueryTransformerExtraction, ReducesEachExtractedValueToOneText) {
    struct Case {
        Value output;
        Value expected;
    };
    const std::vector<Case> cases = {
        {Value::list({"a", "b"}), Value::list({"a"})},
        {Value::list(), Value::list()},
        {Value::list({"a", 1}), Value::list({"a"})},
        {Value(""), Value::list({""})},
        {Value::dict({{"one", "x"}, {"two", "y"}}), Value::list({"x"})},
    };
    for (const Case& c : cases) {
        Fixture f({answer(c.output)});
        EXPECT_EQ(f.transform("q"), c.expected) << c.output.repr();
    }
}

// With the identity extractor, the value checked is the raw answer or the first item of a list.
// [1, "a"] fails on the 1, and None, maps and tuples fail outright.
TEST(OneToOneQueryTransformerExtraction, RejectsWhatIsNotAText) {
    const auto identity = [](const Value& output) { return output; };
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::list({1, "a"}), "Expected string but got <class 'int'>: 1"},
        {Value(), "Expected string but got <class 'NoneType'>: None"},
        {Value::dict({{"a", "b"}}), "Expected string but got <class 'dict'>: {'a': 'b'}"},
        {Value::tuple({"a"}), "Expected string but got <class 'tuple'>: ('a',)"},
    };
    for (const auto& [output, expected] : cases) {
        Fixture f({answer(output)}, identity);
        try {
            f.transform("q");
            ADD_FAILURE() << "no error for " << output.repr();
        } catch (const kolv_core::InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
}

// Three inputs give two outputs because the middle answer is an empty list.
TEST(OneToOneQueryTransformerExtraction, AnInputWithAnEmptyListContributesNothing) {
    Fixture f({answer("a"), answer(Value::list()), answer("c")});
    EXPECT_EQ(f.transform(Value::list({"1", "2", "3"})), Value::list({"a", "c"}));
}

// The second answer, 5, fails the check, and the count of 2 shows the third answer is never
// extracted. The call returns no partial result.
TEST(OneToOneQueryTransformerExtraction, AFailingReductionStopsExtractionAndReturnsNothing) {
    CountingExtractor extractor;
    Fixture f({answer("a"), answer(5), answer("c")}, extractor);
    EXPECT_THROW(f.transform(Value::list({"1", "2", "3"})), kolv_core::InvalidArgumentError);
    EXPECT_EQ(*extractor.calls, 2u);
}

}  // namespace
