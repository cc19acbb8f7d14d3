/*
 * Tests the transformer that sends one request per input element and flattens every text from each
 * answer into one list. Texts from the first element come first, then the second's, and so on,
 * whatever order the answers arrive in. Each answer goes through an extractor, which must produce
 * a text or a list of texts. The default extractor wraps a text in a list and hands anything else
 * to the base default. A subclass can supply its own default through the virtual
 * _class_default_extract_func. The last tests build the transformer from a prompt builder, a
 * scripted model and a JSON parser and run it end to end.
 */
#include "kolv_retrieval/query_transformer/one_to_many_query_transformer.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"
#include "support/run_task.hpp"

namespace {

using namespace std::chrono_literals;
using kolv_core::Dict;
using kolv_core::Value;
using kolv_retrieval::query_transformer::BaseQueryTransformer;
using kolv_retrieval::query_transformer::ExtractFunc;
using kolv_retrieval::query_transformer::LMRequestProcessorPtr;
using kolv_retrieval::query_transformer::OneToManyQueryTransformer;
using kolv_test::query_transformer::answer;
using kolv_test::query_transformer::CountingExtractor;
using kolv_test::query_transformer::FakeRequestProcessor;
using kolv_test::query_transformer::Reply;
using kolv_test::query_transformer::ScriptedLMInvoker;

// Builds a fresh processor and transformer for each call. An empty extract function selects the
// class default.
Value transform_with(std::vector<Reply> replies, Value query, ExtractFunc extract = {}) {
    auto processor = std::make_shared<FakeRequestProcessor>(std::move(replies));
    OneToManyQueryTransformer transformer(processor, std::move(extract));
    return kolv_test::run_task(transformer.transform(std::move(query)));
}

TEST(OneToManyQueryTransformer, FlattensEveryTextInInputOrder) {
    // The second reply takes 200ms against 5ms for the first, yet its "a" still follows "b1",
    // "b2", and the empty third answer adds nothing.
    EXPECT_EQ(transform_with({answer(Value::list({"b1", "b2"}), 5ms), answer("a", 200ms), answer(Value::list())},
                             Value::list({"1", "2", "3"})),
              Value::list({"b1", "b2", "a"}));
}

// Nothing is de-duplicated or filtered: the repeated "b" and the empty text both stay.
TEST(OneToManyQueryTransformer, KeepsRepeatsAndEmptyTexts) {
    EXPECT_EQ(transform_with({answer(Value::list({"a", "b"})), answer("b"), answer("")}, Value::list({"1", "2", "3"})),
              Value::list({"a", "b", "b", ""}));
}

// With the identity extractor, the raw answers reach the check. A list is rejected when any item
// is not a text, whether it comes first or last, and None, maps and floats are reported with their
// type and value.
TEST(OneToManyQueryTransformer, RejectsExtractedValuesThatAreNotTextsOrListsOfTexts) {
    const auto identity = [](const Value& output) { return output; };
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::list({"a", 1}), "Expected list of strings, but found non-string items in: ['a', 1]"},
        {Value::list({1, "a"}), "Expected list of strings, but found non-string items in: [1, 'a']"},
        {Value(), "Expected string or list but got <class 'NoneType'>: None"},
        {Value::dict({{"q", "a"}}), "Expected string or list but got <class 'dict'>: {'q': 'a'}"},
        {Value(2.5), "Expected string or list but got <class 'float'>: 2.5"},
    };
    for (const auto& [output, expected] : cases) {
        try {
            transform_with({answer(output)}, "q", identity);
            ADD_FAILURE() << "no error for " << output.repr();
        } catch (const kolv_core::InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
}

// The second answer fails the check, and the extractor's count of 2 shows the third answer is
// never extracted once that happens.
TEST(OneToManyQueryTransformer, AFailingReductionStopsExtraction) {
    CountingExtractor extractor;
    EXPECT_THROW(transform_with({answer("a"), answer(Value::list({"b", 2})), answer("c")},
                                Value::list({"1", "2", "3"}), extractor),
                 kolv_core::InvalidArgumentError);
    EXPECT_EQ(*extractor.calls, 2u);
}

// A text becomes ["x"], and a list comes back as the same object even with the non-text 3 inside,
// since checking happens afterwards. A map is flattened by the base to ["a", "b", "c"], and an
// integer gets the base's error message.
TEST(OneToManyQueryTransformerDefaultExtract, WrapsATextAndOtherwiseDefersToTheBase) {
    EXPECT_EQ(OneToManyQueryTransformer::_default_extract_func("x"), Value::list({"x"}));
    const Value list = Value::list({"a", 3});
    EXPECT_TRUE(OneToManyQueryTransformer::_default_extract_func(list).is(list));
    EXPECT_EQ(OneToManyQueryTransformer::_default_extract_func(
                  Value::dict({{"first", "a"}, {"rest", Value::list({"b", "c"})}})),
              Value::list({"a", "b", "c"}));
    try {
        OneToManyQueryTransformer::_default_extract_func(7);
        ADD_FAILURE() << "no error";
    } catch (const kolv_core::InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Unexpected LM output type: <class 'int'>");
    }
}

TEST(OneToManyQueryTransformerDefaultExtract, IsTheOneInForceWithoutAnExtractor) {
    EXPECT_EQ(transform_with({answer("only")}, "q"), Value::list({"only"}));
}

// A host's subclass, keeping the public constructor, whose own default extractor is the one in force.
class UpperCaseTransformer : public OneToManyQueryTransformer {
public:
    using OneToManyQueryTransformer::OneToManyQueryTransformer;
    // Turns any answer into one text with "!" appended, so the test can tell this default apart
    // from the inherited one.
    static Value _default_extract_func(const Value& output) { return Value::list({output.str() + "!"}); }

protected:
    // Overriding this hook is what makes the constructor pick this class's default when no
    // extractor is given.
    ExtractFunc _class_default_extract_func() const override { return &UpperCaseTransformer::_default_extract_func; }
};

// The reply "a" becomes ["a!"], which shows the subclass default was used even through the
// inherited constructor.
TEST(OneToManyQueryTransformerDefaultExtract, TheMostDerivedClassesDefaultWins) {
    auto processor = std::make_shared<FakeRequestProcessor>(std::vector<Reply>{answer("a")});
    UpperCaseTransformer transformer(processor);
    EXPECT_EQ(kolv_test::run_task(transformer.transform("q")), Value::list({"a!"}));
    EXPECT_EQ(transformer.class_name(), "UpperCaseTransformer");
}

// Each list element is a map that fills both {query} and {lang} in the template. The first reply
// is bare JSON and the second is JSON inside a fenced block, and the parser accepts both, as the
// result shows. json_extractor then takes the "queries" list from each answer.
TEST(OneToManyQueryTransformerFromLMComponents, RunsThroughAPromptBuilderAModelAndAJsonParser) {
    auto prompt_builder = std::make_shared<kolv_inference::prompt_builder::PromptBuilder>(
        "Expand the query into related queries.", "Query: {query} ({lang})");
    auto invoker = std::make_shared<ScriptedLMInvoker>([](const kolv_inference::prompt_builder::Prompt& prompt) {
        if (prompt.user == "Query: cats (en)") return std::string(R"({"queries": ["cat food", "cat toys"]})");
        return std::string("```json\n{\"queries\": [\"chiens\"]}\n```");
    });
    auto transformer = OneToManyQueryTransformer::from_lm_components<OneToManyQueryTransformer>(
        prompt_builder, invoker, std::make_shared<kolv_inference::output_parser::JSONOutputParser>(),
        BaseQueryTransformer::json_extractor("queries"));

    const Value query =
        Value::list({Value::dict({{"query", "cats"}, {"lang", "en"}}), Value::dict({{"query", "dogs"}, {"lang", "fr"}})});
    const Value result = kolv_test::run_task(transformer->run(Dict{{"query", query}}));
    EXPECT_EQ(result, Value::list({"cat food", "cat toys", "chiens"}));
    ASSERT_EQ(invoker->prompts.size(), 2u);
    EXPECT_EQ(invoker->prompts[0].system, "Expand the query into related queries.");
    EXPECT_EQ(invoker->prompts[1].user, "Query: dogs (fr)");
    // The finish event counts the three texts and lists each on its own indented line.
    EXPECT_EQ(transformer->_format_output_event(result),
              "[Finished 'OneToManyQueryTransformer'] Successfully produced 3 result(s):"
              "\n    - 'cat food'\n    - 'cat toys'\n    - 'chiens'");
}

// The parsed answer has no "queries" entry, so the extractor raises KeyError, which passes out of
// transform unchanged.
TEST(OneToManyQueryTransformerFromLMComponents, AMissingKeyInTheAnswerIsAKeyError) {
    auto transformer = OneToManyQueryTransformer::from_lm_components<OneToManyQueryTransformer>(
        std::make_shared<kolv_inference::prompt_builder::PromptBuilder>("", "{query}"),
        std::make_shared<ScriptedLMInvoker>([](const auto&) { return std::string(R"({"other": "x"})"); }),
        std::make_shared<kolv_inference::output_parser::JSONOutputParser>(),
        BaseQueryTransformer::json_extractor("queries"));
    EXPECT_THROW(kolv_test::run_task(transformer->transform("q")), kolv_core::KeyError);
}

}  // namespace
