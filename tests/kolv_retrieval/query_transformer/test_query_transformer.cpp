/*
 * Tests the shared base of the query transformers. _run takes the "query" entry from its kwargs,
 * passes it to transform and returns transform's result object. The constructor keeps a caller's
 * extractor if one is given, or else asks the virtual _class_default_extract_func for the most
 * derived class's default. from_lm_components must be told which class to build. The default
 * extractor keeps texts and lists, flattens the texts in a map and rejects anything else.
 * json_extractor takes one key from a parsed answer. The start and finish event texts are built
 * from the input and the result.
 */
#include "kolv_retrieval/query_transformer/query_transformer.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"
#include "kolv_retrieval/query_transformer/one_to_many_query_transformer.hpp"
#include "kolv_retrieval/query_transformer/one_to_one_query_transformer.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::List;
using kolv_core::Task;
using kolv_core::Value;
using kolv_retrieval::query_transformer::BaseQueryTransformer;
using kolv_retrieval::query_transformer::ExtractFunc;
using kolv_retrieval::query_transformer::LMRequestProcessorPtr;
using kolv_retrieval::query_transformer::OneToManyQueryTransformer;
using kolv_retrieval::query_transformer::OneToOneQueryTransformer;
using kolv_test::query_transformer::answer;
using kolv_test::query_transformer::FakeRequestProcessor;
using kolv_test::query_transformer::Reply;
using kolv_test::query_transformer::ScriptedLMInvoker;
using DefaultExtractor = Value (*)(const Value&);

// Records the query it is given and answers with a list made in advance.
class RecordingTransformer : public BaseQueryTransformer {
public:
    // Both arguments default to empty so most tests can build it with no processor and the base
    // default extractor.
    explicit RecordingTransformer(LMRequestProcessorPtr processor = nullptr, ExtractFunc extract_func = {})
        : BaseQueryTransformer(std::move(processor), std::move(extract_func)) {}

    // Records each query it receives and returns the same answer object every time, so tests can
    // check identity.
    Task<Value> transform(Value query) override {
        received.push_back(query);
        co_return answer;
    }

    std::vector<Value> received;
    // Kept as a field so a test can compare the returned value against this very object.
    Value answer = Value::list({"rewritten"});
};

// Leaves the transformation to the base.
class UnfinishedTransformer : public BaseQueryTransformer {
public:
    // Needs no processor because its transform never gets far enough to make a request.
    UnfinishedTransformer() : BaseQueryTransformer(nullptr) {}
    // Delegating to the base transform is what raises NotImplementedError.
    Task<Value> transform(Value query) override { return BaseQueryTransformer::transform(std::move(query)); }
};

// Returns what() of the expected error type, and any other exception type propagates. If nothing
// is thrown it records a test failure and returns an empty string.
template <class Error>
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    ADD_FAILURE() << "no error raised";
    return {};
}

TEST(BaseQueryTransformerRun, PassesTheQueryValueUnchangedWhateverItIs) {
    // Even None, empty values and a number reach transform as the same object. Only a missing
    // "query" key is rejected, as the next test shows.
    for (const Value& query : {Value(), Value(""), Value::list(), Value::dict(), Value(42)}) {
        RecordingTransformer transformer;
        Dict kwargs{{"query", query}, {"other", 1}};
        kolv_test::run_task(transformer._run(kwargs));
        ASSERT_EQ(transformer.received.size(), 1u);
        EXPECT_TRUE(transformer.received[0].is(query)) << query.repr();
    }
}

// _run returns the same object, not a copy.
TEST(BaseQueryTransformerRun, ReturnsTheVeryListThatTransformReturned) {
    RecordingTransformer transformer;
    const Value result = kolv_test::run_task(transformer._run(Dict{{"query", "q"}}));
    EXPECT_TRUE(result.is(transformer.answer));
}

// A "queries" key does not count as "query". The error comes before transform, since nothing was
// received.
TEST(BaseQueryTransformerRun, RejectsAMapWithoutQueryBeforeTransform) {
    RecordingTransformer transformer;
    const std::string message = message_of<kolv_core::InvalidArgumentError>(
        [&] { kolv_test::run_task(transformer._run(Dict{{"queries", "q"}, {"prompt_kwargs", Value::dict()}})); });
    EXPECT_EQ(message, "The input kwargs for query transformer must include a non-empty `query` key.");
    EXPECT_TRUE(transformer.received.empty());
}

// The NotImplementedError from the base transform carries an empty message.
TEST(BaseQueryTransformerRun, AbstractTransformRaisesNotImplementedWithoutMessage) {
    UnfinishedTransformer transformer;
    const std::string message = message_of<kolv_core::NotImplementedError>(
        [&] { kolv_test::run_task(transformer._run(Dict{{"query", "q"}})); });
    EXPECT_EQ(message, "");
}

// A class without its own default gets the base's function pointer. OneToManyQueryTransformer gets
// its own, which shows the choice follows the instance's class.
TEST(BaseQueryTransformerConstructor, EmptyExtractorSelectsTheDefaultOfTheInstancesClass) {
    const RecordingTransformer base_default;
    ASSERT_NE(base_default.extract_func().target<DefaultExtractor>(), nullptr);
    EXPECT_EQ(*base_default.extract_func().target<DefaultExtractor>(), &BaseQueryTransformer::_default_extract_func);
    EXPECT_EQ(base_default.lm_request_processor(), nullptr);

    const OneToManyQueryTransformer own_default(nullptr);
    ASSERT_NE(own_default.extract_func().target<DefaultExtractor>(), nullptr);
    EXPECT_EQ(*own_default.extract_func().target<DefaultExtractor>(),
              &OneToManyQueryTransformer::_default_extract_func);
}

// A caller's extractor always wins over any class default, in the base as well as in a derived
// class.
TEST(BaseQueryTransformerConstructor, KeepsTheCallersExtractorEvenWhenTheClassHasItsOwnDefault) {
    const ExtractFunc callers = [](const Value&) { return Value("mine"); };
    const RecordingTransformer base(nullptr, callers);
    const OneToManyQueryTransformer derived(nullptr, callers);
    EXPECT_EQ(base.extract_func()(Value()), Value("mine"));
    EXPECT_EQ(derived.extract_func()(Value()), Value("mine"));
}

// A host's subclass that keeps the public constructors and has a default extractor of its own.
class ShoutingTransformer : public OneToOneQueryTransformer {
public:
    using OneToOneQueryTransformer::OneToOneQueryTransformer;
    // Appends "!" to the answer's text so the test can see which default ran.
    static Value _default_extract_func(const Value& output) { return Value(output.str() + "!"); }

protected:
    // Overriding this hook is how a subclass that inherits the public constructors still gets its
    // own default chosen.
    ExtractFunc _class_default_extract_func() const override { return &ShoutingTransformer::_default_extract_func; }
};

TEST(BaseQueryTransformerConstructor, AHostSubclassKeepingThePublicConstructorGetsItsOwnDefault) {
    auto processor = std::make_shared<FakeRequestProcessor>(std::vector<Reply>{answer("a")});
    ShoutingTransformer transformer(processor);
    ASSERT_NE(transformer.extract_func().target<DefaultExtractor>(), nullptr);
    EXPECT_EQ(*transformer.extract_func().target<DefaultExtractor>(), &ShoutingTransformer::_default_extract_func);
    // The reply "a" becomes "a!" by this default, and the one-to-one transformer then returns it
    // as ["a!"].
    EXPECT_EQ(kolv_test::run_task(transformer.transform("q")), Value::list({"a!"}));

    const ShoutingTransformer with_callers(nullptr, [](const Value&) { return Value("mine"); });
    EXPECT_EQ(with_callers.extract_func()(Value()), Value("mine"));
}

TEST(BaseQueryTransformerFromLMComponents, BuildsTheNamedSubclassWithItsOwnDefault) {
    // Naming ShoutingTransformer as the template argument builds that class, with its own default
    // extractor in force.
    auto transformer = ShoutingTransformer::from_lm_components<ShoutingTransformer>(
        std::make_shared<kolv_inference::prompt_builder::PromptBuilder>("", "{query}"),
        std::make_shared<ScriptedLMInvoker>([](const auto&) { return std::string("answer"); }),
        std::make_shared<kolv_inference::output_parser::TextOutputParser>());
    EXPECT_EQ(transformer->class_name(), "ShoutingTransformer");
    EXPECT_EQ(kolv_test::run_task(transformer->transform("q")), Value::list({"answer!"}));
}

// Naming no class would build the class that declares the factory, not the one it is called for.
template <class T>
concept BuildsWithoutNamingTheClass = requires(std::shared_ptr<kolv_inference::prompt_builder::BasePromptBuilder> p,
                                               std::shared_ptr<kolv_inference::lm_invoker::BaseLMInvoker> i,
                                               std::shared_ptr<kolv_inference::output_parser::BaseOutputParser> o) {
    T::from_lm_components(p, i, o);
};

TEST(BaseQueryTransformerFromLMComponents, ACallMustNameTheClassItBuilds) {
    // Both checks must be false, which means a call without the template argument must not
    // compile.
    EXPECT_FALSE(BuildsWithoutNamingTheClass<ShoutingTransformer>);
    EXPECT_FALSE(BuildsWithoutNamingTheClass<OneToOneQueryTransformer>);
}

// A text and a list come back as the same objects, and a list's items are not checked at this
// stage.
TEST(BaseQueryTransformerDefaultExtract, TextsAndListsComeBackAsTheSameObject) {
    const Value text("x");
    EXPECT_TRUE(BaseQueryTransformer::_default_extract_func(text).is(text));
    const Value mixed = Value::list({"a", 1, Value()});
    EXPECT_TRUE(BaseQueryTransformer::_default_extract_func(mixed).is(mixed));
}

// Traced cases: an empty map gives [], and a text value is kept. A list value is kept only if
// every item is a text, so ["b", "c"] adds two texts while ["d", 4] is dropped whole. Numbers,
// None, nested maps, tuples and booleans add nothing, but an empty text is kept.
TEST(BaseQueryTransformerDefaultExtract, FlattensTheTextValuesOfAMap) {
    struct Case {
        Value output;
        Value expected;
    };
    const std::vector<Case> cases = {
        {Value::dict(), Value::list()},
        {Value::dict({{"one", "a"},
                      {"two", Value::list({"b", "c"})},
                      {"three", Value::list({"d", 4})},
                      {"four", 5}}),
         Value::list({"a", "b", "c"})},
        {Value::dict({{"empty", Value::list()}, {"none", Value()}, {"nested", Value::dict({{"k", "v"}})}}),
         Value::list()},
        {Value::dict({{"tuple", Value::tuple({"t"})}, {"flag", true}, {"text", ""}}), Value::list({""})},
    };
    for (const Case& c : cases) {
        const Value result = BaseQueryTransformer::_default_extract_func(c.output);
        EXPECT_TRUE(result.is_list());
        EXPECT_EQ(result, c.expected) << c.output.repr();
    }
}

// None, integers and tuples are rejected with a message naming their type.
TEST(BaseQueryTransformerDefaultExtract, RejectsOtherOutputsWithTheirTypeForm) {
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(), "Unexpected LM output type: <class 'NoneType'>"},
        {Value(3), "Unexpected LM output type: <class 'int'>"},
        {Value::tuple({"a"}), "Unexpected LM output type: <class 'tuple'>"},
    };
    for (const auto& [output, expected] : cases) {
        const Value& bad = output;  // a lambda may not capture a structured binding before C++20's fix in clang
        EXPECT_EQ(message_of<kolv_core::InvalidArgumentError>([&] { BaseQueryTransformer::_default_extract_func(bad); }),
                  expected);
    }
}

// The value under the key is returned as is, even None or a list holding a non-text.
TEST(BaseQueryTransformerJsonExtractor, ReturnsTheValueUnderTheKeyUnchanged) {
    const ExtractFunc extract = BaseQueryTransformer::json_extractor("query");
    EXPECT_TRUE(extract(Value::dict({{"query", Value()}})).is_none());
    const Value list = Value::list({"a", 2});
    EXPECT_TRUE(extract(Value::dict({{"other", 1}, {"query", list}})).is(list));
}

// The message puts the key in double quotes. A list without the key as an item, or a text without
// it inside, also gives KeyError.
TEST(BaseQueryTransformerJsonExtractor, MissingKeyIsAKeyErrorWithTheQuotedKey) {
    const ExtractFunc extract = BaseQueryTransformer::json_extractor("it's");
    EXPECT_EQ(message_of<kolv_core::KeyError>([&] { extract(Value::dict({{"query", "q"}})); }),
              "Key \"it's\" not found in LM output");
    EXPECT_EQ(message_of<kolv_core::KeyError>([&] { extract(Value::list({"a"})); }),
              "Key \"it's\" not found in LM output");
    EXPECT_EQ(message_of<kolv_core::KeyError>([&] { extract(Value("no key here")); }),
              "Key \"it's\" not found in LM output");
}

TEST(BaseQueryTransformerJsonExtractor, OtherOutputsAreTypeErrors) {
    const ExtractFunc extract = BaseQueryTransformer::json_extractor("query");
    // When the key is an item of the list or part of the text, the error is TypeError instead, as
    // it is for an integer or None.
    for (const Value& output : {Value::list({"query"}), Value("the query text"), Value(1), Value()}) {
        EXPECT_THROW(extract(output), kolv_core::TypeError) << output.repr();
    }
}

// A query containing a single quote is shown in double quotes, and a missing query is shown as
// None. Lists and maps are shown in their printed form.
TEST(BaseQueryTransformerEvents, StartTextShowsTheQuotedQuery) {
    const RecordingTransformer transformer;
    const std::vector<std::pair<Dict, std::string>> cases = {
        {Dict{{"query", "what's up"}}, "[Start 'RecordingTransformer'] Processing query: \"what's up\""},
        {Dict{{"top_k", 3}}, "[Start 'RecordingTransformer'] Processing query: None"},
        {Dict{{"query", Value::list({"a", 1})}}, "[Start 'RecordingTransformer'] Processing query: ['a', 1]"},
        {Dict{{"query", Value::dict({{"query", "a"}})}},
         "[Start 'RecordingTransformer'] Processing query: {'query': 'a'}"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(transformer._format_input_event(input), expected);
}

// The count is the length of the output. A map lists its keys, and a text lists its characters one
// per line. Each item uses the same quoting rules as the start text.
TEST(BaseQueryTransformerEvents, FinishTextPutsEachResultOnItsOwnLine) {
    const RecordingTransformer transformer;
    const std::string head = "[Finished 'RecordingTransformer'] Successfully produced ";
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::list(), head + "0 result(s):"},
        {Value::list({"a"}), head + "1 result(s):\n    - 'a'"},
        {Value::list({"it's", 2, Value()}), head + "3 result(s):\n    - \"it's\"\n    - 2\n    - None"},
        {Value::tuple({"t"}), head + "1 result(s):\n    - 't'"},
        {Value::dict({{"k1", 1}, {"k2", 2}}), head + "2 result(s):\n    - 'k1'\n    - 'k2'"},
        {Value("ab"), head + "2 result(s):\n    - 'a'\n    - 'b'"},
    };
    for (const auto& [output, expected] : cases) EXPECT_EQ(transformer._format_output_event(output), expected);
}

// None and an integer have no length, so building the finish text raises TypeError.
TEST(BaseQueryTransformerEvents, FinishTextOfAnOutputWithoutLengthIsATypeError) {
    const RecordingTransformer transformer;
    EXPECT_THROW(transformer._format_output_event(Value()), kolv_core::TypeError);
    EXPECT_THROW(transformer._format_output_event(Value(7)), kolv_core::TypeError);
}

// run awaits the _run hook and returns its result object unchanged, after passing the query text
// on to transform.
TEST(BaseQueryTransformerEvents, FrameworkRunAwaitsTheRunHook) {
    RecordingTransformer transformer;
    const Value result = kolv_test::run_task(transformer.run(Dict{{"query", "q"}}));
    EXPECT_TRUE(result.is(transformer.answer));
    ASSERT_EQ(transformer.received.size(), 1u);
    EXPECT_EQ(transformer.received[0], Value("q"));
}

}  // namespace
