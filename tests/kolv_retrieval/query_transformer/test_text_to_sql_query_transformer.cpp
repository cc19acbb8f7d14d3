/*
 * Tests the text-to-SQL query transformer by giving it scripted generation and repair request
 * processors, then checking the statements it returns, the debug lines it logs, the errors it
 * raises and the variables it sends to the repairer. A Fixture builds both FakeRequestProcessor
 * instances from reply lists and wires them into a transformer for the "postgres" dialect. It then
 * runs transform to completion on its own io_context. Captured debug lines are parsed by
 * attempt_numbers so tests can see which attempts failed validation. The cancellation test skips
 * the fixture's runner, spawning the task itself and cancelling it once the repairer has received
 * a call.
 */
#include "kolv_retrieval/query_transformer/text_to_sql_query_transformer.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"
#include "support/cancel_when.hpp"
#include "support/error_of.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_retrieval::query_transformer::DEFAULT_RETRY_SYSTEM_PROMPT;
using kolv_retrieval::query_transformer::DEFAULT_SYSTEM_PROMPT;
using kolv_retrieval::query_transformer::ExtractFunc;
using kolv_retrieval::query_transformer::TextToSQLQueryTransformer;
using kolv_test::LogCapture;
using kolv_test::query_transformer::answer;
using kolv_test::query_transformer::FakeRequestProcessor;
using kolv_test::query_transformer::Reply;

// LogCapture listens under this name, so every log assertion depends on it matching the
// transformer's logger.
constexpr char kLogger[] = "kolv_retrieval.query_transformer.text_to_sql_query_transformer";
constexpr auto kDebug = spdlog::level::debug;

// Defaults mean no retries with a repairer present; each test overrides only the fields it needs
// through designated initializers.
struct Settings {
    // Optional so that std::nullopt can reach the constructor, which reads it back as 0.
    std::optional<std::int64_t> max_retries = 0;
    std::vector<std::string> retry_params = {};
    ExtractFunc retry_extract = {};
    // When false the transformer gets nullptr, but the scripted repairer still exists so tests can
    // check it was never called.
    bool with_repairer = true;
};

struct Fixture {
    // After the dialect the constructor takes the repairer or null, the retry extractor, the retry
    // count and the retry parameter names.
    Fixture(std::vector<Reply> generations, std::vector<Reply> repairs, Settings settings = {})
        : generator(std::make_shared<FakeRequestProcessor>(std::move(generations))),
          repairer(std::make_shared<FakeRequestProcessor>(std::move(repairs))),
          transformer(generator, {}, "postgres", settings.with_repairer ? repairer : nullptr,
                      std::move(settings.retry_extract), settings.max_retries, std::move(settings.retry_params)) {}

    // Failures come back as exceptions, which error_of depends on to catch the expected error
    // type.
    Value transform(Value query) { return kolv_test::run_task(io, transformer.transform(std::move(query))); }

    LogCapture log{kLogger};
    boost::asio::io_context io;
    // generator and repairer must stay declared before transformer, because members initialize in
    // declaration order and the transformer's initializer reads both.
    std::shared_ptr<FakeRequestProcessor> generator;
    std::shared_ptr<FakeRequestProcessor> repairer;
    TextToSQLQueryTransformer transformer;
};

using kolv_test::error_of;

// Every line must start with the prefix, and the text between the prefix and the first colon is
// kept, so "Query validation failed on attempt 3: ..." yields "3".
std::vector<std::string> attempt_numbers(const std::vector<std::string>& lines) {
    std::vector<std::string> numbers;
    for (const std::string& line : lines) {
        const std::string head = "Query validation failed on attempt ";
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        numbers.push_back(line.substr(head.size(), line.find(':') - head.size()));
    }
    return numbers;
}

// The code fence and the leading spaces are stripped, and a first-try success logs nothing.
TEST(TextToSQLQueryTransformer, AValidStatementComesBackFormatted) {
    Fixture f({answer("```sql\n  SELECT name FROM pets;\n```")}, {});
    EXPECT_EQ(f.transform("Which pets are there?"), Value::list({"SELECT name FROM pets;"}));
    EXPECT_TRUE(f.log.records().empty());
}

TEST(TextToSQLQueryTransformer, WithoutRetriesAnInvalidStatementFailsAfterOneDebugLine) {
    // With no retries and no repairer, a single validation failure ends the call, and the message
    // reports 0 retries with no cause attached.
    Fixture f({answer("SELEC name FROM pets")}, {}, Settings{.with_repairer = false});
    const auto error = error_of<kolv_core::InvalidArgumentError>([&] { f.transform("q"); });
    EXPECT_EQ(error.message(), "Failed to generate a valid query after 0 retries");
    EXPECT_FALSE(error.cause());
    const auto lines = f.log.texts(kDebug);
    ASSERT_EQ(lines.size(), 1u);
    // Only the prefix is compared, because the validator's own wording follows "Error: ".
    EXPECT_EQ(lines[0].rfind("Query validation failed on attempt 1: Invalid SQL query generated: SELEC name FROM pets. "
                             "Error: ",
                             0),
              0u)
        << lines[0];
    EXPECT_TRUE(f.repairer->calls.empty());
}

TEST(TextToSQLQueryTransformer, ARepairedStatementIsValidatedAndReturnedFormatted) {
    // The failed first statement is logged as attempt 1, and because the repaired statement
    // passes, no second line appears.
    Fixture f({answer("SELEC 1")}, {answer("```sql\nSELECT 1\n```")}, Settings{.max_retries = 2});
    EXPECT_EQ(f.transform("q"), Value::list({"SELECT 1"}));
    EXPECT_EQ(f.repairer->calls.size(), 1u);
    EXPECT_EQ(attempt_numbers(f.log.texts(kDebug)), std::vector<std::string>{"1"});
}

TEST(TextToSQLQueryTransformer, AStatementThatStaysInvalidUsesEveryRetry) {
    // One generation and two repairs all fail, giving attempts 1 to 3. The second repair receives
    // the first repair's output as failed_query, not the original statement.
    Fixture f({answer("SELEC 1")}, {answer("SELEC 2"), answer("SELEC 3")}, Settings{.max_retries = 2});
    const auto error = error_of<kolv_core::InvalidArgumentError>([&] { f.transform("q"); });
    EXPECT_EQ(error.message(), "Failed to generate a valid query after 2 retries");
    EXPECT_FALSE(error.cause());
    EXPECT_EQ(attempt_numbers(f.log.texts(kDebug)), (std::vector<std::string>{"1", "2", "3"}));
    ASSERT_EQ(f.repairer->calls.size(), 2u);
    EXPECT_EQ(f.repairer->calls[1].at("failed_query"), Value("SELEC 2"));
}

TEST(TextToSQLQueryTransformer, RetryCountsAtConstruction) {
    // A null retry count reads back as 0. Asking for one retry without a repairer fails in the
    // constructor, before any transform.
    Fixture null_count({}, {}, Settings{.max_retries = std::nullopt, .with_repairer = false});
    EXPECT_EQ(null_count.transformer.max_retries(), 0);
    const auto error = error_of<kolv_core::InvalidArgumentError>(
        [] { TextToSQLQueryTransformer(nullptr, {}, "postgres", nullptr, {}, 1); });
    EXPECT_EQ(error.message(), "retry_lm_request_processor must be provided when max_retries is greater than 0.");
}

TEST(TextToSQLQueryTransformer, ANegativeRetryCountValidatesNothing) {
    // Even a valid statement is rejected when the count is negative: nothing is logged and the
    // message echoes -1.
    Fixture f({answer("SELECT 1")}, {}, Settings{.max_retries = -1, .with_repairer = false});
    const auto error = error_of<kolv_core::InvalidArgumentError>([&] { f.transform("q"); });
    EXPECT_EQ(error.message(), "Failed to generate a valid query after -1 retries");
    EXPECT_TRUE(f.log.records().empty());
}

TEST(TextToSQLQueryTransformer, RepairPromptVariablesTakeTheListedEntriesOfTheInput) {
    struct Case {
        Value input;
        std::vector<std::string> retry_params;
        Dict expected;
    };
    const std::string error_text = "<validation error>";
    // A plain string supplies "query" only when that name is listed. From a dict, only listed keys
    // are copied, in the dict's order, after failed_query and error_message. The last case shows
    // that an input entry named error_message replaces the validation text in place.
    const std::vector<Case> cases = {
        {Value("the question"), {}, Dict{{"failed_query", "SELEC 1"}, {"error_message", error_text}}},
        {Value("the question"),
         {"query"},
         Dict{{"failed_query", "SELEC 1"}, {"error_message", error_text}, {"query", "the question"}}},
        {Value::dict({{"schema", "pets(name)"}, {"hint", "h"}, {"query", "q"}}),
         {"query", "schema"},
         Dict{{"failed_query", "SELEC 1"}, {"error_message", error_text}, {"schema", "pets(name)"}, {"query", "q"}}},
        {Value::dict({{"query", "q"}, {"error_message", "from the input"}}),
         {"error_message"},
         Dict{{"failed_query", "SELEC 1"}, {"error_message", "from the input"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.repr());
        Fixture f({answer("SELEC 1")}, {answer("SELECT 1")},
                  Settings{.max_retries = 1, .retry_params = c.retry_params});
        f.transform(c.input);
        ASSERT_EQ(f.repairer->calls.size(), 1u);
        Dict got = f.repairer->calls[0];
        // The validator's text after "Error: " varies, so only its prefix is checked before the
        // placeholder is substituted for the comparison.
        if (c.expected.at("error_message") == Value(error_text)) {
            EXPECT_EQ(got.at("error_message").as_str().rfind("Invalid SQL query generated: SELEC 1. Error: ", 0), 0u);
            got.set("error_message", error_text);
        }
        EXPECT_EQ(got, c.expected);
        // Key order is compared separately from the entries, since the variables must come out in
        // the order described above.
        std::vector<std::string> keys;
        for (const auto& [key, value] : got) keys.push_back(key);
        std::vector<std::string> expected_keys;
        for (const auto& [key, value] : c.expected) expected_keys.push_back(key);
        EXPECT_EQ(keys, expected_keys);
    }
}

TEST(TextToSQLQueryTransformer, ARepairThatIsNoTextFailsCausedByTheValidationError) {
    // The identity extractor passes the list through unchanged. The resulting type error is
    // chained to the validation error that started the repair.
    Fixture f({answer("SELEC 1")}, {answer(Value::list({"SELECT 1"}))},
              Settings{.max_retries = 1, .retry_extract = [](const Value& output) { return output; }});
    const auto error = error_of<kolv_core::InvalidArgumentError>([&] { f.transform("q"); });
    EXPECT_EQ(error.message(), "Expected a string but got <class 'list'>: ['SELECT 1']");
    EXPECT_EQ(kolv_core::error_message(error.cause()).rfind("Invalid SQL query generated: SELEC 1", 0), 0u);
}

TEST(TextToSQLQueryTransformer, AFailingRepairRequestIsCausedByTheValidationError) {
    // A failing repair request keeps its RuntimeError type and message, and is chained to the
    // validation error.
    Fixture f({answer("SELEC 1")}, {kolv_test::query_transformer::failure("model down")}, Settings{.max_retries = 1});
    const auto error = error_of<kolv_core::RuntimeError>([&] { f.transform("q"); });
    EXPECT_EQ(error.message(), "model down");
    EXPECT_EQ(kolv_core::error_message(error.cause()).rfind("Invalid SQL query generated: SELEC 1", 0), 0u);
}

TEST(TextToSQLQueryTransformer, EachStatementIsRepairedAgainstItsOwnQuestion) {
    // Three questions produce three generations, and each is repaired once with its own question
    // as "query".
    Fixture f({answer("SELEC 1"), answer("SELEC 2"), answer("SELEC 3")},
              {answer("SELECT 1"), answer("SELECT 2"), answer("SELECT 3")},
              Settings{.max_retries = 1, .retry_params = {"query"}});
    EXPECT_EQ(f.transform(Value::list({"one", "two", "three"})), Value::list({"SELECT 1", "SELECT 2", "SELECT 3"}));
    ASSERT_EQ(f.repairer->calls.size(), 3u);
    const std::vector<std::string> questions = {"one", "two", "three"};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(f.repairer->calls[i].at("query"), Value(questions[i]));
}

TEST(TextToSQLQueryTransformer, AnInputDroppedInTheMiddleLeavesTheOthersTheirOwnQuestions) {
    // The second generation answers an empty list, dropping that input. The third repair must
    // still receive "third" and "s3", and the first, a plain string, carries no schema.
    Fixture f({answer("SELEC 1"), answer(Value::list()), answer("SELEC 3")}, {answer("SELECT 1"), answer("SELECT 3")},
              Settings{.max_retries = 1, .retry_params = {"query", "schema"}});
    const Value inputs = Value::list({"first", Value::dict({{"query", "second"}, {"schema", "s2"}}),
                                      Value::dict({{"query", "third"}, {"schema", "s3"}})});
    EXPECT_EQ(f.transform(inputs), Value::list({"SELECT 1", "SELECT 3"}));
    ASSERT_EQ(f.repairer->calls.size(), 2u);
    EXPECT_EQ(f.repairer->calls[0].at("query"), Value("first"));
    EXPECT_FALSE(f.repairer->calls[0].contains("schema"));
    EXPECT_EQ(f.repairer->calls[1].at("query"), Value("third"));
    EXPECT_EQ(f.repairer->calls[1].at("schema"), Value("s3"));
}

TEST(TextToSQLQueryTransformer, AnEmptyListMakesNoRequest) {
    // An empty input list returns an empty list without calling the generator.
    Fixture f({}, {}, Settings{.max_retries = 1});
    EXPECT_EQ(f.transform(Value::list()), Value::list());
    EXPECT_TRUE(f.generator->calls.empty());
}

TEST(TextToSQLQueryTransformer, ACancelledRepairIsNoFailedAttempt) {
    // Only the cancellation ends the repair before the test's patience runs out.
    Fixture f({answer("SELEC 1")}, {answer("SELECT 1", kolv_test::kPatience)}, Settings{.max_retries = 3});
    // The signal is bound to the spawned task's completion handler, so emitting it cancels the
    // running transform.
    boost::asio::cancellation_signal signal;
    std::exception_ptr error;
    boost::asio::co_spawn(f.io, f.transformer.transform("q"),
                          boost::asio::bind_cancellation_slot(signal.slot(),
                                                              [&](std::exception_ptr e, Value) { error = e; }));
    // Cancels once the repairer has recorded its call, while it waits on the delayed reply.
    kolv_test::cancel_when(f.io, signal, [&] { return !f.repairer->calls.empty(); });
    f.io.run();
    // The outcome is a cancellation rather than a validation error, and no attempt 2 is logged.
    EXPECT_TRUE(kolv_core::is_cancellation(error));
    EXPECT_EQ(f.repairer->calls.size(), 1u);
    EXPECT_EQ(attempt_numbers(f.log.texts(kDebug)), std::vector<std::string>{"1"});
}

// A host's subclass keeping the public constructor, with a default extractor of its own.
class FirstItemTextToSQL : public TextToSQLQueryTransformer {
public:
    using TextToSQLQueryTransformer::TextToSQLQueryTransformer;
    // Reads the statement from the "sql" entry of a dict output.
    static Value _default_extract_func(const Value& output) { return output.as_dict().at("sql"); }

protected:
    // With an empty retry extractor, this override serves both the generation output and the
    // repair output.
    ExtractFunc _class_default_extract_func() const override { return &FirstItemTextToSQL::_default_extract_func; }
};

TEST(TextToSQLQueryTransformer, ASubclassDefaultServesGenerationAndRepair) {
    auto generator =
        std::make_shared<FakeRequestProcessor>(std::vector<Reply>{answer(Value::dict({{"sql", "SELEC 1"}}))});
    auto repairer =
        std::make_shared<FakeRequestProcessor>(std::vector<Reply>{answer(Value::dict({{"sql", "SELECT 1"}}))});
    // The empty retry extractor falls back to the subclass default, which retry_extract_func then
    // exposes.
    FirstItemTextToSQL transformer(generator, {}, "sqlite", repairer, {}, 1);
    EXPECT_EQ(kolv_test::run_task(transformer.transform("q")), Value::list({"SELECT 1"}));
    using DefaultExtractor = Value (*)(const Value&);
    // The stored target must be this exact function pointer, not a wrapper around it.
    EXPECT_EQ(*transformer.retry_extract_func().target<DefaultExtractor>(), &FirstItemTextToSQL::_default_extract_func);

    // With only a null generator, the defaults are the base extractor, "postgres" and no retry
    // parameters.
    const TextToSQLQueryTransformer plain(nullptr);
    EXPECT_EQ(*plain.retry_extract_func().target<DefaultExtractor>(),
              &kolv_retrieval::query_transformer::BaseQueryTransformer::_default_extract_func);
    EXPECT_EQ(plain.dialect(), "postgres");
    EXPECT_TRUE(plain.retry_params().empty());
}

TEST(TextToSQLQueryTransformer, RunsThroughTheFrameworkWithTheBaseEventTexts) {
    Fixture f({answer("SELECT 1")}, {});
    // The event text counts the results and quotes each statement on its own indented line.
    const Value result = kolv_test::run_task(f.io, f.transformer.run(Dict{{"query", "q"}}));
    EXPECT_EQ(f.transformer._format_output_event(result),
              "[Finished 'TextToSQLQueryTransformer'] Successfully produced 1 result(s):\n    - 'SELECT 1'");
}

// Pins the prompt templates: their newline counts, placeholder lines and opening and closing
// instruction tags.
TEST(TextToSQLQueryTransformer, PromptTemplatesHaveTheirLinesAndPlaceholders) {
    const std::string generation = DEFAULT_SYSTEM_PROMPT;
    const std::string repair = DEFAULT_RETRY_SYSTEM_PROMPT;
    EXPECT_EQ(std::count(generation.begin(), generation.end(), '\n'), 17);
    EXPECT_EQ(std::count(repair.begin(), repair.end(), '\n'), 23);
    EXPECT_NE(generation.find("\n- Query: A natural language question.\n{query}\n- Schema: Tables, columns, and "
                              "relationships.\n{schema}\n\nOutput:\n"),
              std::string::npos);
    EXPECT_NE(repair.find("\n{failed_query}\n- Error Message: The specific error returned by the database.\n"
                          "{error_message}\n"),
              std::string::npos);
    for (const std::string& prompt : {generation, repair}) {
        EXPECT_EQ(prompt.rfind("<SYSTEM INSTRUCTION>\n", 0), 0u);
        // 22 is the length of "\n</SYSTEM INSTRUCTION>", a newline plus 21 characters.
        EXPECT_EQ(prompt.substr(prompt.size() - 22), "\n</SYSTEM INSTRUCTION>");
    }
}

}  // namespace
