/*
 * Tests the language-model request path piece by piece: filling prompt templates, parsing answers
 * as JSON or as text, writing values back as JSON, the processor that chains a prompt builder, an
 * invoker and a parser, and the hashing embedder. A scripted invoker answers with one fixed text
 * and records each prompt. This lets a test check what was sent and feed the parser any answer,
 * including ones nested past the value depth limit.
 */
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_inference/request_processor.hpp"

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "support/error_of.hpp"
#include "support/nested_value.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using namespace kolv_inference;

// Answers every prompt with the same text and keeps the prompts in call order.
class ScriptedLMInvoker : public lm_invoker::BaseLMInvoker {
public:
    explicit ScriptedLMInvoker(std::string answer) : answer_(std::move(answer)) {}
    std::vector<prompt_builder::Prompt> prompts;
    kolv_core::Task<std::string> invoke(prompt_builder::Prompt prompt) override {
        // Recorded before answering, so a test can inspect what the builder produced.
        prompts.push_back(prompt);
        co_return answer_;
    }

private:
    std::string answer_;
};

TEST(PromptBuilder, FillsPlaceholdersWithPrintableForms) {
    const Dict vars{{"query", "it's"}, {"n", 3}, {"items", Value::list({"a"})}};
    // A string goes in unquoted, a number as digits and a list in its printable form with quoted
    // items. Doubled braces print as one literal brace.
    EXPECT_EQ(prompt_builder::fill_template("Q: {query} n={n} {items} {{literal}}", vars),
              "Q: it's n=3 ['a'] {literal}");
    // An empty template gives an empty text even when variables are supplied.
    EXPECT_EQ(prompt_builder::fill_template("", vars), "");
}

TEST(PromptBuilder, BadTemplatesAndMissingVariablesNameTheText) {
    try {
        // The message quotes both the missing name and the whole template.
        prompt_builder::fill_template("Q: {missing}", Dict{});
        FAIL();
    } catch (const kolv_core::KeyError& e) {
        EXPECT_EQ(std::string(e.what()), "Missing prompt variable 'missing' for template: 'Q: {missing}'");
    }
    // A lone opening or closing brace is a malformed template, not a missing variable.
    EXPECT_THROW(prompt_builder::fill_template("Q: {open", Dict{}), kolv_core::InvalidArgumentError);
    EXPECT_THROW(prompt_builder::fill_template("Q: close}", Dict{}), kolv_core::InvalidArgumentError);
}

TEST(OutputParser, JsonAnswersBecomeValues) {
    const output_parser::JSONOutputParser parser;
    // Every JSON kind maps to a Value: null to the empty Value, and an empty object to an empty
    // dict.
    EXPECT_EQ(parser.parse(R"({"b": [1, 2.5, "x", null, true], "a": {}})"),
              Value::dict({{"b", Value::list({1, 2.5, "x", Value(), true})}, {"a", Value::dict()}}));
    // Keys keep the order they have in the text, as the printable form shows.
    EXPECT_EQ(parser.parse(R"({"b": 1, "a": 2})").repr(), "{'b': 1, 'a': 2}");
    // Text around a fenced json block is ignored and only the block is parsed.
    EXPECT_EQ(parser.parse("Here:\n```json\n[\"q1\", \"q2\"]\n```\nDone."), Value::list({"q1", "q2"}));
    // White space around the answer is trimmed before parsing.
    EXPECT_EQ(parser.parse("  \"text\"  "), Value("text"));
    try {
        parser.parse("not json");
        FAIL();
    } catch (const kolv_core::InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON: 'not json'. Error: ", 0), 0u);
    }
    // TextOutputParser returns the answer as it is, white space included.
    EXPECT_EQ(output_parser::TextOutputParser().parse(" raw "), Value(" raw "));
    // to_json writes compact JSON with no spaces.
    EXPECT_EQ(output_parser::to_json(Value::dict({{"k", Value::list({1, "v"})}})), R"({"k":[1,"v"]})");
}

// A long answer that is no JSON is quoted only in part, and so is the parser's error, which can
// hold a whole token: the message stays short whatever the answer's length.
TEST(OutputParser, InvalidJsonQuotesABoundedPartOfTheAnswer) {
    const output_parser::JSONOutputParser parser;
    const std::string long_text(2'000'000, 'x');
    const auto error = kolv_test::error_of<kolv_core::InvalidArgumentError>([&] { parser.parse(long_text); });
    // The first 200 bytes are quoted, and 2,000,000 − 200 leaves 1,999,800 more.
    EXPECT_EQ(error.message().rfind("Invalid JSON: '" + std::string(200, 'x') + "' (and 1999800 more bytes). Error: ", 0), 0u)
        << error.message().substr(0, 300);
    EXPECT_LT(error.message().size(), 1'000u);
    // A string that never closes runs to the end of the answer.
    const auto unclosed = kolv_test::error_of<kolv_core::InvalidArgumentError>([&] { parser.parse("\"" + long_text); });
    EXPECT_LT(unclosed.message().size(), 1'000u);
    EXPECT_NE(unclosed.message().find("more bytes)"), std::string::npos);
    // A cut falls between characters, never inside one.
    const std::string accents = "[" + std::string(198, 'a') + "\xC3\xA9\xC3\xA9";
    const auto cut = kolv_test::error_of<kolv_core::InvalidArgumentError>([&] { parser.parse(accents); });
    EXPECT_EQ(cut.message().rfind("Invalid JSON: '[" + std::string(198, 'a') + "' (and 4 more bytes). Error: ", 0), 0u)
        << cut.message();
}

// How containers open and close in JSON text and in the quoted form.
struct NestingCase {
    const char* open;
    const char* close;
    const char* doing;
};

// The texts that open and close one level. The object form wraps each level as the value of the
// key "k".
const NestingCase JSON_NESTINGS[] = {
    {"[", "]", "while decoding a JSON array"},
    {"{\"k\":", "}", "while decoding a JSON object"},
};

// An answer nested past MAX_VALUE_DEPTH is refused as invalid JSON, as a parser's failures are,
// with an error naming the limit; just under it the answer parses and writes back.
TEST(OutputParser, DeeplyNestedAnswersAreInvalidJson) {
    constexpr std::size_t MAX_DEPTH = kolv_core::MAX_VALUE_DEPTH;
    const output_parser::JSONOutputParser parser;
    for (const NestingCase& nesting : JSON_NESTINGS) {
        // Exactly MAX_DEPTH levels around a 0 still parse and write back byte for byte.
        const std::string at_limit = kolv_test::repeated_around(MAX_DEPTH, nesting.open, "0", nesting.close);
        EXPECT_EQ(output_parser::to_json(parser.parse(at_limit)), at_limit);
        // An answer one level past the limit and a far deeper one fail the same way.
        for (const std::size_t depth : {MAX_DEPTH + 1, std::size_t{16'000}}) {
            SCOPED_TRACE(std::string(nesting.open) + " at depth " + std::to_string(depth));
            const std::string answer = kolv_test::repeated_around(depth, nesting.open, "0", nesting.close);
            const auto error = kolv_test::error_of<kolv_core::InvalidArgumentError>([&] { parser.parse(answer); });
            // The answer is quoted in part, like any long invalid answer. The parser's message
            // gains the limit, written as 1000 levels.
            EXPECT_EQ(error.message(), "Invalid JSON: " + kolv_core::quote(answer.substr(0, 200)) + " (and " +
                                           std::to_string(answer.size() - 200) + " more bytes)" +
                                           ". Error: maximum recursion depth exceeded " + nesting.doing +
                                           " (values nest at most 1000 levels)");
            // The cause kept inside the error holds only the recursion message, without the limit.
            EXPECT_EQ(kolv_core::error_message(error.cause()),
                      std::string("maximum recursion depth exceeded ") + nesting.doing);
        }
    }
}

// Writing a value as JSON walks it: past the limit, or around a container inside itself, it raises
// RecursionError.
TEST(OutputParser, ToJsonRaisesRecursionErrorPastTheLimit) {
    // A list that holds itself, so walking it alone never ends.
    Value self = Value::list({1});
    self.as_list().push_back(self);
    // A dict one level past the limit, a 100,000-level list and the self-holding list each give
    // the same message.
    const Value too_deep[] = {kolv_test::nested(kolv_core::MAX_VALUE_DEPTH + 1, kolv_test::Nesting::Dict),
                              kolv_test::nested(100'000), self};
    for (const Value& value : too_deep) {
        const auto error = kolv_test::error_of<kolv_core::RecursionError>([&] { output_parser::to_json(value); });
        EXPECT_EQ(error.message(), "maximum recursion depth exceeded while encoding a JSON object");
    }
    // Emptying the list undoes the loop it holds of itself before the test ends.
    self.as_list().clear();
}

// Receives the processor that from_lm_components builds, followed by any extra arguments, here a
// tag.
struct Holder {
    Holder(std::shared_ptr<request_processor::LMRequestProcessor> processor, std::string tag)
        : processor(std::move(processor)), tag(std::move(tag)) {}
    std::shared_ptr<request_processor::LMRequestProcessor> processor;
    std::string tag;
};

TEST(LMRequestProcessor, FillsInvokesParsesAndFeedsUsesLM) {
    auto invoker = std::make_shared<ScriptedLMInvoker>(R"({"answer": 42})");
    // Builds a processor from the builder, invoker and parser, then constructs Holder with it and
    // the trailing "tag".
    auto holder = request_processor::UsesLM::from_lm_components<Holder>(
        std::make_shared<prompt_builder::PromptBuilder>("system", "user {query}"), invoker,
        std::make_shared<output_parser::JSONOutputParser>(), "tag");
    EXPECT_EQ(holder->tag, "tag");
    // process fills "user {query}" with q, invokes once and parses the scripted JSON answer.
    const Value answer = kolv_test::run_task(holder->processor->process(Dict{{"query", "q"}}));
    EXPECT_EQ(answer, Value::dict({{"answer", 42}}));
    ASSERT_EQ(invoker->prompts.size(), 1u);
    EXPECT_EQ(invoker->prompts[0].system, "system");
    EXPECT_EQ(invoker->prompts[0].user, "user q");
    // A processor without a prompt builder is refused at construction.
    EXPECT_THROW(request_processor::LMRequestProcessor(nullptr, invoker, nullptr), kolv_core::InvalidArgumentError);
}

// Inside the processor's coroutine, an answer at the limit parses and one past it fails as any
// invalid answer does.
TEST(LMRequestProcessor, DeeplyNestedAnswersParseUpToTheLimit) {
    // Each call builds a fresh processor around the given answer and runs it to completion.
    const auto process = [](std::string answer) {
        request_processor::LMRequestProcessor processor(
            std::make_shared<prompt_builder::PromptBuilder>("system", "user"),
            std::make_shared<ScriptedLMInvoker>(std::move(answer)), std::make_shared<output_parser::JSONOutputParser>());
        return kolv_test::run_task(processor.process(Dict{}));
    };
    const std::string at_limit = kolv_test::repeated_around(kolv_core::MAX_VALUE_DEPTH, "[", "0", "]");
    const Value parsed = process(at_limit);
    EXPECT_EQ(output_parser::to_json(parsed), at_limit);
    // The parsed value equals a list nested MAX_VALUE_DEPTH deep around 0.
    EXPECT_EQ(parsed, kolv_test::nested(kolv_core::MAX_VALUE_DEPTH));
    // 16,000 levels fail inside the coroutine with the same error type as an answer that is no
    // JSON.
    EXPECT_THROW(process(kolv_test::repeated_around(16'000, "[", "0", "]")), kolv_core::InvalidArgumentError);
}

TEST(HashingEMInvoker, SharedWordsPointTheSameWay) {
    // Vectors of 64 dimensions.
    const em_invoker::HashingEMInvoker invoker(64);
    const auto a = invoker.embed("Cats are small");
    EXPECT_EQ(a.size(), 64u);
    // Case does not change the vector, a second invoker gives the same one, and invoke agrees with
    // embed.
    EXPECT_EQ(a, kolv_test::run_task(em_invoker::HashingEMInvoker(64).invoke("cats ARE small")));
    // Texts with no word in common give a different vector.
    EXPECT_NE(a, invoker.embed("dogs bark"));
}

}  // namespace
