/*
 * Tests BaseRetrievalParameterExtractor through three subclasses that override its
 * _extract_parameters step. One answers from a script and logs its calls, one forwards to the
 * base's own body, and one waits on a timer so it can be cancelled. Each test drives
 * extract_parameters or run through kolv_test::run_task and checks the value returned or the error
 * thrown. The public validator member decides how an answer is checked: none passes it through, a
 * map acts as a JSON Schema and a model class as record rules. Extraction failures surface as a
 * RuntimeError carrying kPrefix and the original cause, while run's argument errors and
 * cancellation pass unwrapped.
 */
#include "kolv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_json_schema/validator.hpp"
#include "kolv_record_model/base_model.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"
#include "support/cancel_when.hpp"
#include "support/nested_value.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;
using kolv_retrieval::retrieval_parameter_extractor::BaseRetrievalParameterExtractor;
using kolv_retrieval::retrieval_parameter_extractor::validator::DEFAULT_RETRIEVAL_SCHEMA;
using kolv_retrieval::retrieval_parameter_extractor::validator::DefaultRetrievalSchema;

// The exact TypeError text for a validator of the wrong kind; tests expect it bare at construction
// and prefixed when an extraction meets such a validator.
constexpr char kValidatorMessage[] = "Validator must be either a dictionary (JSON Schema) or a Pydantic model class";
// A wrapped extraction error's message is this prefix followed by the cause's message, so a cause
// with an empty message leaves just the prefix.
constexpr char kPrefix[] = "Error during parameter extraction: ";

// Answers each extraction with the script's value (or error), and records what it was asked.
class ScriptedExtractor : public BaseRetrievalParameterExtractor {
public:
    using Script = std::function<Value()>;
    // The default validator is a default-constructed Value, which the first test shows reads as
    // none; a rejected validator makes the base constructor throw TypeError.
    explicit ScriptedExtractor(Script script, Value validator = {})
        : BaseRetrievalParameterExtractor(std::move(validator)), script_(std::move(script)) {}

    // Logs the query and named values before running the script, so a call is recorded even when
    // the script throws; tests read calls to learn whether run reached this step.
    Task<Value> _extract_parameters(std::string query, Dict kwargs) override {
        calls.emplace_back(query, kwargs);
        co_return script_();
    }

    // One entry per call, in call order: the query exactly as passed and the named parameters.
    std::vector<std::pair<std::string, Dict>> calls;

private:
    Script script_;
};

// Returns a script that hands back the captured Value on each call; tests compare results to it
// with is() rather than equality.
ScriptedExtractor::Script answering(Value value) {
    return [value] { return value; };
}

// Returns a script that throws Error built from the message and a null second argument, so the
// failure starts inside _extract_parameters and the base must wrap it.
template <class Error>
ScriptedExtractor::Script raising(std::string message) {
    return [message]() -> Value { throw Error(message, nullptr); };
}

// Reaches the base's abstract body, as a subclass may.
class DeferringExtractor : public BaseRetrievalParameterExtractor {
public:
    // Awaits the base class's own step, which the tests expect to fail with a NotImplementedError
    // whose message is empty.
    Task<Value> _extract_parameters(std::string query, Dict kwargs) override {
        co_return co_await BaseRetrievalParameterExtractor::_extract_parameters(std::move(query), std::move(kwargs));
    }
};

// Waits until cancelled (or the test's patience runs out), so a test can cancel the extraction.
class SlowExtractor : public BaseRetrievalParameterExtractor {
public:
    Task<Value> _extract_parameters(std::string, Dict) override {
        // The timer expires after kolv_test::kPatience, so a cancellation that never arrives ends
        // in a late answer instead of a hang.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kolv_test::kPatience);
        // Set just before the wait begins; the cancellation test holds its signal until this flag
        // is true, so the signal meets the pending async_wait.
        waiting = true;
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return Value::dict({{"query", "late"}});
    }

    // False until the coroutine has created its timer.
    bool waiting = false;
};

// Rethrows the stored cause and lets the catch clauses test its type; a cause of any other type
// yields false.
template <class Cause>
bool caused_by(const kolv_core::RuntimeError& error) {
    try {
        std::rethrow_exception(error.cause());
    } catch (const Cause&) {
        return true;
    } catch (...) {
    }
    return false;
}

// The runtime error of a failed extraction; fails the test when there is none.
kolv_core::RuntimeError extraction_error(BaseRetrievalParameterExtractor& extractor, std::string query = "q") {
    try {
        // A successful extraction falls through to the failure below; an exception of any other
        // type escapes to gtest and fails the test there.
        kolv_test::run_task(extractor.extract_parameters(std::move(query)));
    } catch (const kolv_core::RuntimeError& e) {
        return e;
    }
    // ADD_FAILURE marks the test failed but lets it continue, so a placeholder error with an empty
    // message is returned for the caller's remaining checks.
    ADD_FAILURE() << "no runtime error";
    return kolv_core::RuntimeError("", nullptr);
}

// None, a JSON Schema map, the model class and a Value holding a shared BaseModel are all
// accepted; is() checks that validator holds the very object passed in.
TEST(BaseRetrievalParameterExtractor, AcceptsNoneAMapOrAModelClassAndHoldsTheVeryMap) {
    EXPECT_TRUE(ScriptedExtractor(answering({})).validator.is_none());
    const ScriptedExtractor with_schema(answering({}), DEFAULT_RETRIEVAL_SCHEMA);
    EXPECT_TRUE(with_schema.validator.is(DEFAULT_RETRIEVAL_SCHEMA));
    const Value other = Value::dict({{"type", "object"}});
    EXPECT_TRUE(ScriptedExtractor(answering({}), other).validator.is(other));
    EXPECT_TRUE(ScriptedExtractor(answering({}), DefaultRetrievalSchema).validator.is(Value(DefaultRetrievalSchema)));
    EXPECT_NO_THROW(ScriptedExtractor(answering({}), Value(std::make_shared<kolv_record_model::BaseModel>())));
}

TEST(BaseRetrievalParameterExtractor, RejectsAPresentValidatorOfAnotherKind) {
    // A record built by the model class is rejected, as are text, a list, numbers, a boolean and a
    // chunk.
    const Value record(DefaultRetrievalSchema->construct(Dict{{"query", "q"}}));
    const std::vector<Value> rejected = {"schema", Value::list({Value::dict()}), 5, true, 2.5, record,
                                         Value(kolv_core::schema::make_chunk("id", "text"))};
    // Each rejected kind must make the constructor throw TypeError with exactly kValidatorMessage;
    // reaching ADD_FAILURE means it was accepted.
    for (const auto& validator : rejected) {
        try {
            ScriptedExtractor extractor(answering({}), validator);
            ADD_FAILURE() << "accepted " << validator.repr();
        } catch (const kolv_core::TypeError& e) {
            EXPECT_EQ(std::string(e.what()), kValidatorMessage);
        }
    }
}

TEST(BaseRetrievalParameterExtractor, AnEmptyValidatorOtherThanNoneFailsEveryExtraction) {
    // Falsy validators other than none (false, 0, 0.0, empty text, an empty list) survive
    // construction, yet each extraction then fails with the prefixed validator message and a
    // TypeError cause.
    for (const auto& validator : {Value(false), Value(0), Value(0.0), Value(""), Value::list()}) {
        ScriptedExtractor extractor(answering(Value::dict({{"query", "q"}})), validator);
        const auto error = extraction_error(extractor);
        EXPECT_EQ(std::string(error.what()), std::string(kPrefix) + kValidatorMessage) << validator.repr();
        try {
            std::rethrow_exception(error.cause());
        } catch (const kolv_core::TypeError&) {
        } catch (...) {
            ADD_FAILURE() << "cause is not the type error";
        }
    }
}

// An empty map is a JSON Schema with no constraints, so every answer, including non-maps, none and
// a chunk, comes back as the same object.
TEST(BaseRetrievalParameterExtractor, AnEmptyMapValidatorPassesEverything) {
    const Value chunk(kolv_core::schema::make_chunk("id", "text"));
    for (const auto& extracted : {Value::dict(), Value::list({1}), Value("text"), Value(), chunk,
                                  Value::dict({{"query", "q"}, {"found", Value::list({chunk})}})}) {
        ScriptedExtractor extractor(answering(extracted), Value::dict());
        EXPECT_TRUE(kolv_test::run_task(extractor.extract_parameters("q")).is(extracted));
    }
}

// run needs a query entry holding text with something besides whitespace; missing, numeric, empty,
// blank and none queries throw InvalidArgumentError before the step runs, as the empty calls log
// shows.
TEST(BaseRetrievalParameterExtractor, RunRequiresANonBlankTextQuery) {
    const std::vector<Dict> inputs = {Dict{}, Dict{{"query", 42}}, Dict{{"query", ""}}, Dict{{"query", " \t\n "}},
                                      Dict{{"query", Value()}}};
    for (const auto& input : inputs) {
        ScriptedExtractor extractor(answering(Value::dict()));
        try {
            kolv_test::run_task(extractor.run(input));
            ADD_FAILURE() << "no error";
        } catch (const kolv_core::InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "`query` must be provided as a keyword argument.");
        }
        EXPECT_TRUE(extractor.calls.empty());
    }
}

// run passes the query unstripped and forwards the retrieval_params entries in their order as the
// named values, dropping keys such as top_k and leaving params unchanged.
TEST(BaseRetrievalParameterExtractor, RunPassesTheQueryUnstrippedAndTheParametersAsNamedValues) {
    ScriptedExtractor extractor(answering(Value::dict()));
    const Value params = Value::dict({{"department", "InfoSec"}, {"content_type", "security_policies"}});
    kolv_test::run_task(extractor.run(Dict{{"query", "  padded  "}, {"retrieval_params", params}, {"top_k", 3}}));
    kolv_test::run_task(extractor.run(Dict{{"query", "plain"}}));
    ASSERT_EQ(extractor.calls.size(), 2u);
    EXPECT_EQ(extractor.calls[0].first, "  padded  ");
    std::vector<std::string> names;
    for (const auto& [name, value] : extractor.calls[0].second) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"department", "content_type"}));
    EXPECT_EQ(Value(extractor.calls[0].second), params);
    EXPECT_EQ(params, Value::dict({{"department", "InfoSec"}, {"content_type", "security_policies"}}));
    // Without retrieval_params the named values are empty.
    EXPECT_TRUE(extractor.calls[1].second.empty());
}

// A retrieval_params that is none, a list, text, or a map holding its own query throws a bare
// TypeError, not a wrapped RuntimeError, and the step is never called.
TEST(BaseRetrievalParameterExtractor, RunRejectsParametersThatCannotBeNamedValuesWithAnUnwrappedTypeError) {
    for (const auto& params : {Value::dict({{"query", "other"}}), Value(), Value::list({"a"}), Value("text")}) {
        ScriptedExtractor extractor(answering(Value::dict()));
        Dict input{{"query", "q"}, {"retrieval_params", params}};
        EXPECT_THROW(kolv_test::run_task(extractor.run(std::move(input))), kolv_core::TypeError) << params.repr();
        EXPECT_TRUE(extractor.calls.empty());
    }
    ScriptedExtractor extractor(answering(Value::dict()));
    // extract_parameters itself rejects a query among the named values with TypeError.
    EXPECT_THROW(kolv_test::run_task(extractor.extract_parameters("q", Dict{{"query", "x"}})), kolv_core::TypeError);
}

// An exception from the step becomes a RuntimeError reading kPrefix plus the cause's text; the
// cause keeps its type and message.
TEST(BaseRetrievalParameterExtractor, WrapsAnExtractionErrorWithItsMessageAndCause) {
    ScriptedExtractor extractor(raising<kolv_core::InvalidArgumentError>("bad answer"));
    const auto error = extraction_error(extractor);
    EXPECT_EQ(std::string(error.what()), std::string(kPrefix) + "bad answer");
    try {
        std::rethrow_exception(error.cause());
    } catch (const kolv_core::InvalidArgumentError& cause) {
        EXPECT_EQ(std::string(cause.what()), "bad answer");
    }
}

// The base step's empty message leaves the wrapped message as exactly kPrefix.
TEST(BaseRetrievalParameterExtractor, TheAbstractStepLeavesNothingAfterTheColon) {
    DeferringExtractor extractor;
    const auto error = extraction_error(extractor);
    EXPECT_EQ(std::string(error.what()), kPrefix);
    EXPECT_THROW(std::rethrow_exception(error.cause()), kolv_core::NotImplementedError);
}

// Under the JSON rules a map without query yields one violation at the root path $, with a JSON
// Schema ValidationError as cause.
TEST(BaseRetrievalParameterExtractor, TheJsonRulesRefuseAMapWithoutQuery) {
    ScriptedExtractor extractor(answering(Value::dict({{"filters", Value::list()}})), DEFAULT_RETRIEVAL_SCHEMA);
    const auto error = extraction_error(extractor);
    const std::string message = error.what();
    // rfind starting at position 0 checks that the message begins with this text.
    EXPECT_EQ(message.rfind(std::string(kPrefix) + "1 violation of the JSON Schema:\n  $: ", 0), 0u) << message;
    EXPECT_NE(message.find("query"), std::string::npos) << message;
    EXPECT_THROW(std::rethrow_exception(error.cause()), kolv_json_schema::ValidationError);
}

// The record rules check the map but return that same map object, adding no default fields and
// leaving the operator text as written.
TEST(BaseRetrievalParameterExtractor, TheRecordRulesReturnTheVeryMapWithoutDefaultsOrConversions) {
    const Value only_query = Value::dict({{"query", "q"}});
    ScriptedExtractor extractor(answering(only_query), DefaultRetrievalSchema);
    const Value result = kolv_test::run_task(extractor.extract_parameters("q"));
    EXPECT_TRUE(result.is(only_query));
    EXPECT_EQ(result, Value::dict({{"query", "q"}}));

    const Value with_filter = Value::dict(
        {{"query", "q"},
         {"filters", Value::list({Value::dict({{"field", "f"}, {"operator", "eq"}, {"value", 1}})})}});
    ScriptedExtractor filtering(answering(with_filter), DefaultRetrievalSchema);
    const Value filtered = kolv_test::run_task(filtering.extract_parameters("q"));
    EXPECT_TRUE(filtered.is(with_filter));
    EXPECT_EQ(filtered.as_dict().at("filters").as_list().at(0).as_dict().at("operator"), Value("eq"));
}

// The record rules need a mapping; a list answer fails with a TypeError naming the model and the
// list type.
TEST(BaseRetrievalParameterExtractor, TheRecordRulesRefuseAListAsAWrappedTypeError) {
    ScriptedExtractor extractor(answering(Value::list({"q"})), DefaultRetrievalSchema);
    const auto error = extraction_error(extractor);
    EXPECT_EQ(std::string(error.what()),
              std::string(kPrefix) + "DefaultRetrievalSchema() argument after ** must be a mapping, not list");
    EXPECT_THROW(std::rethrow_exception(error.cause()), kolv_core::TypeError);
}

// A bad operator in the first filter is reported by its dotted path filters.0.operator, the
// allowed texts and the input, under a record ValidationError cause.
TEST(BaseRetrievalParameterExtractor, TheRecordRulesErrorNamesTheFailingField) {
    const Value bad = Value::dict(
        {{"query", "q"}, {"filters", Value::list({Value::dict({{"field", "f"}, {"operator", "EQ"}, {"value", 1}})})}});
    ScriptedExtractor extractor(answering(bad), DefaultRetrievalSchema);
    const auto error = extraction_error(extractor);
    EXPECT_EQ(std::string(error.what()),
              std::string(kPrefix) +
                  "1 validation error for DefaultRetrievalSchema\n  filters.0.operator: expected one of 'eq', 'neq', "
                  "'gt', 'gte', 'lt', 'lte', 'in', 'nin', 'like'; input: 'EQ'");
    EXPECT_THROW(std::rethrow_exception(error.cause()), kolv_record_model::ValidationError);
}

// With no validator, whatever the step answers is returned as the same object.
TEST(BaseRetrievalParameterExtractor, WithoutAValidatorAnythingComesBackUnchanged) {
    for (const auto& extracted : {Value::list({1}), Value("text"), Value(), Value::dict({{"x", 1}})}) {
        ScriptedExtractor extractor(answering(extracted));
        EXPECT_TRUE(kolv_test::run_task(extractor.extract_parameters("q")).is(extracted));
    }
}

// validator is read on each extraction, so reassigning it changes the verdict: top_k passes with
// none, fails the JSON rules, passes the record rules, and text fails with the prefixed type
// message.
TEST(BaseRetrievalParameterExtractor, ReadsTheValidatorAfreshAtEveryValidation) {
    ScriptedExtractor extractor(answering(Value::dict({{"query", "q"}, {"top_k", 5}})));
    EXPECT_NO_THROW(kolv_test::run_task(extractor.extract_parameters("q")));
    extractor.validator = DEFAULT_RETRIEVAL_SCHEMA;
    EXPECT_THROW(kolv_test::run_task(extractor.extract_parameters("q")), kolv_core::RuntimeError);
    extractor.validator = DefaultRetrievalSchema;
    EXPECT_NO_THROW(kolv_test::run_task(extractor.extract_parameters("q")));
    extractor.validator = "not a validator";
    EXPECT_EQ(std::string(extraction_error(extractor).what()), std::string(kPrefix) + kValidatorMessage);
}

// The extractor keeps the map it was given rather than a snapshot, so edits to required and
// additionalProperties through the test's handle change later verdicts.
TEST(BaseRetrievalParameterExtractor, SeesAChangeMadeInPlaceToTheSchemaMap) {
    const Value schema = Value::dict({{"type", "object"}, {"required", Value::list({"query"})}});
    ScriptedExtractor extractor(answering(Value::dict({{"other", 1}})), schema);
    EXPECT_THROW(kolv_test::run_task(extractor.extract_parameters("q")), kolv_core::RuntimeError);
    schema.as_dict().at("required").as_list().clear();
    EXPECT_NO_THROW(kolv_test::run_task(extractor.extract_parameters("q")));
    schema.as_dict().set("additionalProperties", false);
    EXPECT_THROW(kolv_test::run_task(extractor.extract_parameters("q")), kolv_core::RuntimeError);
}

// A filter value nested 58,000 lists deep must pass the JSON rules and come back as the same
// object.
TEST(BaseRetrievalParameterExtractor, ADeeplyNestedFilterValuePassesTheJsonRules) {
    const Value deep = kolv_test::nested(58'000, kolv_test::Nesting::List, Value::list());
    const Value params = Value::dict(
        {{"query", "q"}, {"filters", Value::list({Value::dict({{"field", "f"}, {"operator", "in"}, {"value", deep}})})}});
    ScriptedExtractor extractor(answering(params), DEFAULT_RETRIEVAL_SCHEMA);
    EXPECT_TRUE(kolv_test::run_task(extractor.extract_parameters("q")).is(params));
}

// The record rules refuse a deep value under sort with their own ValidationError, describing the
// input by its depth instead of printing it.
TEST(BaseRetrievalParameterExtractor, TheRecordRulesRefuseAMapHoldingADeepValueWithTheirOwnError) {
    const Value deep = kolv_test::nested(22'000, kolv_test::Nesting::List, Value::list());
    ScriptedExtractor extractor(answering(Value::dict({{"sort", deep}})), DefaultRetrievalSchema);
    const auto error = extraction_error(extractor);
    EXPECT_TRUE(caused_by<kolv_record_model::ValidationError>(error));
    EXPECT_NE(std::string(error.what()).find("input: <a value nested deeper than 1000 levels>"), std::string::npos);
}

// A schema whose items refer back to the root follows the answer one list level at a time, and a
// 3,000-deep answer ends in a RecursionError cause.
TEST(BaseRetrievalParameterExtractor, ARecursiveSchemaBoundsADeepAnswer) {
    const Value schema = Value::dict({{"type", "array"}, {"items", Value::dict({{"$ref", "#"}})}});
    const Value deep = kolv_test::nested(3'000, kolv_test::Nesting::List, Value::list());
    ScriptedExtractor extractor(answering(deep), schema);
    const auto error = extraction_error(extractor);
    EXPECT_TRUE(caused_by<kolv_core::RecursionError>(error)) << error.what();
}

// A bare $ref to the root has no end, and the cause is a SchemaError rather than a validation
// error.
TEST(BaseRetrievalParameterExtractor, ASchemaThatRefersToItselfWithoutEndIsAnInvalidSchema) {
    ScriptedExtractor extractor(answering(Value::dict({{"query", "q"}})), Value::dict({{"$ref", "#"}}));
    EXPECT_TRUE(caused_by<kolv_json_schema::SchemaError>(extraction_error(extractor)));
}

// Cancelling while the step waits on its timer must make the future throw system_error with
// operation_aborted, not a RuntimeError carrying kPrefix.
TEST(BaseRetrievalParameterExtractor, ACancellationPassesUnwrapped) {
    SlowExtractor extractor;
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    // Binding the signal's slot to the completion token lets the signal cancel the spawned
    // coroutine; use_future exposes the outcome once io.run() returns.
    auto done = boost::asio::co_spawn(io, extractor.extract_parameters("q"),
                                      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    kolv_test::cancel_when(io, signal, [&] { return extractor.waiting; });
    io.run();
    try {
        done.get();
        FAIL() << "not cancelled";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
}

}  // namespace
