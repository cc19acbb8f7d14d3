/*
 * Tests the transformer that merges a query of any of several shapes into one request. A text, a
 * list of texts, or a map whose list entries are each passed through the combine function becomes
 * a single prompt map for the fake processor. That processor's one answer is then reduced to at
 * most one text in a list. Each case builds a Fixture whose scripted replies are consumed by the
 * transformer, and then reads the processor's recorded calls. The last tests check that empty
 * functions fall back to the class defaults and how the default combiner joins texts.
 */
#include "kolv_retrieval/query_transformer/many_to_one_query_transformer.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_retrieval::query_transformer::BaseQueryTransformer;
using kolv_retrieval::query_transformer::CombineFunc;
using kolv_retrieval::query_transformer::ExtractFunc;
using kolv_retrieval::query_transformer::ManyToOneQueryTransformer;
using kolv_test::query_transformer::answer;
using kolv_test::query_transformer::FakeRequestProcessor;
using kolv_test::query_transformer::Reply;
using Combiner = Value (*)(const Value&);

// The processor is declared before the transformer, so it is already built when the initializer
// list hands it to the transformer. Sharing it lets a test read the calls the transformer made.
struct Fixture {
    explicit Fixture(std::vector<Reply> replies, ExtractFunc extract = {}, CombineFunc combine = {})
        : processor(std::make_shared<FakeRequestProcessor>(std::move(replies))),
          transformer(processor, std::move(extract), std::move(combine)) {}

    // run_task drives the coroutine to completion and hands back its value; errors thrown inside
    // it reach the caller, which is why tests can catch them around this call.
    Value transform(Value query) { return kolv_test::run_task(transformer.transform(std::move(query))); }

    std::shared_ptr<FakeRequestProcessor> processor;
    ManyToOneQueryTransformer transformer;
};

TEST(ManyToOneQueryTransformerRequest, BuildsOnePromptMapPerShape) {
    struct Case {
        Value input;
        Dict sent;
    };
    // Traced cases: a text goes under "query" unchanged, two texts are joined with a blank line,
    // one text stays as is, and an empty list gives "". In a map only the list under "query" is
    // combined, and "schema" and "top" are copied across unchanged.
    const std::vector<Case> cases = {
        {Value("q"), Dict{{"query", "q"}}},
        {Value::list({"first", "second"}), Dict{{"query", "first\n\nsecond"}}},
        {Value::list({"only"}), Dict{{"query", "only"}}},
        {Value::list(), Dict{{"query", ""}}},
        {Value::dict({{"query", Value::list({"a", "b"})}, {"schema", "s"}, {"top", 3}}),
         Dict{{"query", "a\n\nb"}, {"schema", "s"}, {"top", 3}}},
    };
    for (const Case& c : cases) {
        Fixture f({answer("rewritten")});
        // Whatever the shape, the single reply "rewritten" comes back as a one-element list.
        EXPECT_EQ(f.transform(c.input), Value::list({"rewritten"})) << c.input.repr();
        ASSERT_EQ(f.processor->calls.size(), 1u) << c.input.repr();
        EXPECT_EQ(f.processor->calls[0], c.sent) << c.input.repr();
    }
}

// The input map must keep the very same list object under "query", and that list's contents must
// be untouched, so combining builds a new prompt map rather than editing the caller's.
TEST(ManyToOneQueryTransformerRequest, LeavesTheCallersMapAndListsUnchanged) {
    Fixture f({answer("r")});
    const Value turns = Value::list({"a", "b"});
    const Value input = Value::dict({{"query", turns}});
    f.transform(input);
    EXPECT_TRUE(input.as_dict().at("query").is(turns));
    EXPECT_EQ(turns, Value::list({"a", "b"}));
}

// Tuples, integers, booleans and None are all rejected with a type name in the message. The empty
// call log shows the check runs before any request is made.
TEST(ManyToOneQueryTransformerRequest, UnsupportedInputsFailBeforeAnyRequest) {
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::tuple({"a"}), "Unsupported query type: <class 'tuple'>"},
        {Value(1), "Unsupported query type: <class 'int'>"},
        {Value(true), "Unsupported query type: <class 'bool'>"},
        {Value(), "Unsupported query type: <class 'NoneType'>"},
    };
    for (const auto& [input, expected] : cases) {
        Fixture f({answer("r")});
        try {
            f.transform(input);
            ADD_FAILURE() << "no error for " << input.repr();
        } catch (const kolv_core::InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_TRUE(f.processor->calls.empty());
    }
}

TEST(ManyToOneQueryTransformerRequest, WithoutProcessorFailsBeforeAnyRequest) {
    // A transformer without a processor must fail with InvalidArgumentError rather than making a
    // request.
    ManyToOneQueryTransformer transformer(nullptr);
    EXPECT_THROW(kolv_test::run_task(transformer.transform("q")), kolv_core::InvalidArgumentError);
}

// The combiner here returns the integer 3 for three queries, and that value is sent under "query"
// with no check that it is a text.
TEST(ManyToOneQueryTransformerRequest, ACallersCombinerResultIsSentUnexamined) {
    Fixture f({answer("r")}, {}, [](const Value& queries) { return Value(static_cast<int>(queries.as_list().size())); });
    f.transform(Value::list({"a", "b", "c"}));
    EXPECT_EQ(f.processor->calls.at(0), (Dict{{"query", 3}}));
}

// The recording combiner collects the exact objects it is given. For a map, both the "query" list
// and the "history" list are combined, in that order, while the text under "schema" is not.
TEST(ManyToOneQueryTransformerRequest, TheCombinerGetsTheCallersOwnLists) {
    auto seen = std::make_shared<std::vector<Value>>();
    const CombineFunc recording = [seen](const Value& queries) {
        seen->push_back(queries);
        return ManyToOneQueryTransformer::_default_combine_func(queries);
    };
    const Value turns = Value::list({"a", "b"});
    const Value history = Value::list({"h"});
    const std::vector<std::pair<Value, std::vector<Value>>> cases = {
        {turns, {turns}},
        {Value::dict({{"query", turns}, {"schema", "s"}, {"history", history}}), {turns, history}},
    };
    for (const auto& [input, lists] : cases) {
        seen->clear();
        Fixture f({answer("r")}, {}, recording);
        f.transform(input);
        ASSERT_EQ(seen->size(), lists.size()) << input.repr();
        for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_TRUE((*seen)[i].is(lists[i])) << input.repr();
    }
}

TEST(ManyToOneQueryTransformerRequest, ARequestFailurePassesThrough) {
    Fixture f({kolv_test::query_transformer::failure<kolv_core::TimeoutError>("slow")});
    EXPECT_THROW(f.transform("q"), kolv_core::TimeoutError);
}

// Traced cases: an empty list stays empty, and ["a", "b"] keeps only "a". An empty text still
// counts and gives [""]. A map goes through the default extractor, which flattens its texts to
// ["first", "second"], and only "first" is kept.
TEST(ManyToOneQueryTransformerExtraction, ReducesTheAnswerToAtMostOneText) {
    struct Case {
        Value output;
        Value expected;
    };
    const std::vector<Case> cases = {
        {Value::list(), Value::list()},
        {Value::list({"a", "b"}), Value::list({"a"})},
        {Value(""), Value::list({""})},
        {Value::dict({{"x", "first"}, {"y", "second"}}), Value::list({"first"})},
    };
    for (const Case& c : cases) {
        Fixture f({answer(c.output)});
        EXPECT_EQ(f.transform("q"), c.expected) << c.output.repr();
    }
}

// The identity extractor hands the raw answer to the reduction step, so these messages come from
// its own type checks: a list with a non-text item, None and a map.
TEST(ManyToOneQueryTransformerExtraction, RejectsWhatIsNotATextOrAListOfTexts) {
    const auto identity = [](const Value& output) { return output; };
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::list({"a", 1}), "Expected list of strings, but found non-string items in: ['a', 1]"},
        {Value(), "Expected string or list but got <class 'NoneType'>: None"},
        {Value::dict({{"k", "v"}}), "Expected string or list but got <class 'dict'>: {'k': 'v'}"},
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

// Passing nullptr for both functions leaves them empty, and the constructor then stores the plain
// function pointers of the defaults; target<Combiner> reads that pointer back.
TEST(ManyToOneQueryTransformerDefaults, EmptyFunctionsSelectTheDefaults) {
    const ManyToOneQueryTransformer transformer(nullptr, nullptr, nullptr);
    ASSERT_NE(transformer.combine_func().target<Combiner>(), nullptr);
    EXPECT_EQ(*transformer.combine_func().target<Combiner>(), &ManyToOneQueryTransformer::_default_combine_func);
    ASSERT_NE(transformer.extract_func().target<Combiner>(), nullptr);
    EXPECT_EQ(*transformer.extract_func().target<Combiner>(), &BaseQueryTransformer::_default_extract_func);
}

// Texts are joined with "\n\n", one text comes back alone, and an empty list gives "". A non-text
// item raises TypeError rather than being converted.
TEST(ManyToOneQueryTransformerDefaults, DefaultCombinerJoinsWithABlankLine) {
    EXPECT_EQ(ManyToOneQueryTransformer::_default_combine_func(Value::list({"a", "b", "c"})), Value("a\n\nb\n\nc"));
    EXPECT_EQ(ManyToOneQueryTransformer::_default_combine_func(Value::list({"a"})), Value("a"));
    EXPECT_EQ(ManyToOneQueryTransformer::_default_combine_func(Value::list()), Value(""));
    EXPECT_THROW(ManyToOneQueryTransformer::_default_combine_func(Value::list({"a", 2})), kolv_core::TypeError);
}

}  // namespace
