/*
 * Tests the transformer that makes no request at all. A text becomes a new one-element list, and a
 * map becomes a new list of its values in order, with nested lists not flattened. Any other value,
 * including a list, a tuple, None or a number, is handed back as the caller's own object. It also
 * checks that the inherited _run hook and input event text work unchanged. Its from_lm_components
 * factory ignores every component it is given, and a call to it must name the class to build.
 */
#include "kolv_retrieval/query_transformer/no_op_query_transformer.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_inference/output_parser/output_parser.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_retrieval::query_transformer::BaseQueryTransformer;
using kolv_retrieval::query_transformer::NoOpQueryTransformer;
using DefaultExtractor = Value (*)(const Value&);

// Each call builds a fresh transformer with no processor, which is enough because no request is
// ever made.
Value transform(Value query) {
    NoOpQueryTransformer transformer;
    return kolv_test::run_task(transformer.transform(std::move(query)));
}

TEST(NoOpQueryTransformer, ATextOrAMapBecomesANewList) {
    struct Case {
        Value input;
        Value expected;
    };
    // A list under "query" is kept as one element rather than spread out, and an empty map gives
    // an empty list.
    const std::vector<Case> cases = {
        {Value("a"), Value::list({"a"})},
        {Value(""), Value::list({""})},
        {Value::dict({{"query", "a"}, {"schema", "s"}}), Value::list({"a", "s"})},
        {Value::dict({{"query", Value::list({"a", "b"})}}), Value::list({Value::list({"a", "b"})})},
        {Value::dict(), Value::list()},
    };
    for (const Case& c : cases) EXPECT_EQ(transform(c.input), c.expected) << c.input.repr();
}

// The result is the same object as the input, so a text pushed onto the caller's list afterwards
// shows up in the result as well.
TEST(NoOpQueryTransformer, AnythingElseComesBackAsTheCallersOwnObject) {
    const Value list = Value::list({"a"});
    const Value result = transform(list);
    EXPECT_TRUE(result.is(list));
    list.as_list().push_back("later");
    EXPECT_EQ(result, Value::list({"a", "later"}));

    const Value empty = Value::list();
    EXPECT_TRUE(transform(empty).is(empty));
    EXPECT_TRUE(transform(Value()).is_none());
    EXPECT_EQ(transform(3), Value(3));
    const Value tuple = Value::tuple({"t"});
    EXPECT_TRUE(transform(tuple).is(tuple));
}

// _run takes the value under "query" and passes it on. A map without that key fails with
// InvalidArgumentError, and the start event quotes the query in single quotes.
TEST(NoOpQueryTransformer, RunsThroughTheBaseRunHook) {
    NoOpQueryTransformer transformer;
    EXPECT_EQ(kolv_test::run_task(transformer._run(Dict{{"query", "a"}})), Value::list({"a"}));
    EXPECT_THROW(kolv_test::run_task(transformer._run(Dict{})), kolv_core::InvalidArgumentError);
    EXPECT_EQ(transformer._format_input_event(Dict{{"query", "a"}}),
              "[Start 'NoOpQueryTransformer'] Processing query: 'a'");
}

// Even with a prompt builder, model invoker, parser and extractor supplied, the built transformer
// keeps no processor and uses the base default extractor.
TEST(NoOpQueryTransformerFromLMComponents, IgnoresEveryArgument) {
    auto with_parts = NoOpQueryTransformer::from_lm_components<NoOpQueryTransformer>(
        std::make_shared<kolv_inference::prompt_builder::PromptBuilder>("", "{query}"),
        std::make_shared<kolv_test::query_transformer::ScriptedLMInvoker>([](const auto&) { return std::string(); }),
        std::make_shared<kolv_inference::output_parser::TextOutputParser>(),
        BaseQueryTransformer::json_extractor("query"));
    auto without = NoOpQueryTransformer::from_lm_components<NoOpQueryTransformer>();
    for (const NoOpQueryTransformer* transformer : {with_parts.get(), without.get()}) {
        EXPECT_EQ(transformer->lm_request_processor(), nullptr);
        ASSERT_NE(transformer->extract_func().target<DefaultExtractor>(), nullptr);
        EXPECT_EQ(*transformer->extract_func().target<DefaultExtractor>(), &BaseQueryTransformer::_default_extract_func);
    }
}

class HostNoOp : public NoOpQueryTransformer {};

TEST(NoOpQueryTransformerFromLMComponents, ASubclassGetsAnInstanceOfItself) {
    // The template argument decides the class that is built, and even the unrelated 42 is accepted
    // and ignored.
    std::unique_ptr<HostNoOp> transformer = HostNoOp::from_lm_components<HostNoOp>(nullptr, nullptr, 42);
    EXPECT_EQ(transformer->class_name(), "HostNoOp");
}

// A call that does not name the class to build would build the base for a subclass.
template <class T>
concept BuildsWithoutNamingTheClass = requires { T::from_lm_components(); };

TEST(NoOpQueryTransformerFromLMComponents, ACallMustNameTheClassItBuilds) {
    // Both checks must be false: calling the factory without naming a class must not compile, for
    // the subclass as well as the base.
    EXPECT_FALSE(BuildsWithoutNamingTheClass<HostNoOp>);
    EXPECT_FALSE(BuildsWithoutNamingTheClass<NoOpQueryTransformer>);
}

}  // namespace
