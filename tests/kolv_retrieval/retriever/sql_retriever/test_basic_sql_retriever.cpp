/*
 * Tests BasicSQLRetriever with a ScriptedSQLDataStore and a FakeRequestProcessor, each answering
 * in order. A run executes the statement, preprocessed if a preprocess function is given. On
 * failure it logs "Query execution failed on attempt N" at debug level and asks the processor for
 * a repair from the failed query and its error. It then extracts the new SQL and tries again, with
 * at most max_retries repairs. Further tests cover exhaustion, errors raised while repairing,
 * cancellation, logger naming and the repair prompt text.
 */
#include "kolv_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"

#include <algorithm>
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
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/event/event_emitter.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"
#include "kolv_retrieval/retriever/sql_retriever.hpp"
#include "kolv_retrieval/retriever/sql_retriever/fake_sql_data_stores.hpp"
#include "support/cancel_when.hpp"
#include "support/error_of.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_retrieval::retriever::sql_retriever::BasicSQLRetriever;
using kolv_retrieval::retriever::sql_retriever::DEFAULT_RETRYER_SYSTEM_PROMPT;
using kolv_retrieval::retriever::sql_retriever::ExtractFunc;
using kolv_retrieval::retriever::sql_retriever::PreprocessQueryFunc;
using kolv_test::LogCapture;
using kolv_test::query_transformer::answer;
using kolv_test::query_transformer::FakeRequestProcessor;
using kolv_test::query_transformer::Reply;
using kolv_test::sql_retriever::fails;
using kolv_test::sql_retriever::rows;
using kolv_test::sql_retriever::ScriptedSQLDataStore;
using kolv_test::sql_retriever::StoreReply;
using kolv_test::sql_retriever::table_of;

// Attempt failures are logged at this level.
const spdlog::level::level_enum kDebug = spdlog::level::debug;

// The order of the member declarations sets construction order. The log capture starts before the
// retriever exists, and store and processor are built before the retriever that receives them;
// reordering would hand the retriever null pointers.
struct Fixture {
    Fixture(std::vector<StoreReply> store_replies, std::vector<Reply> lm_replies, std::int64_t max_retries,
            ExtractFunc extract = {}, PreprocessQueryFunc preprocess = {})
        : store(std::make_shared<ScriptedSQLDataStore>(std::move(store_replies))),
          processor(std::make_shared<FakeRequestProcessor>(std::move(lm_replies))),
          retriever(store, processor, std::move(extract), max_retries, std::move(preprocess)) {}

    // The empty Value in second position is the event emitter slot. The task runs to completion on
    // io and rethrows any error.
    Value retrieve(std::string query, Value prompt_kwargs = {}, bool return_query = false) {
        return kolv_test::run_task(io, retriever.retrieve(std::move(query), Value(), std::move(prompt_kwargs),
                                                          return_query));
    }

    // Captures the logger named after the class; see TheLoggerIsNamedAfterTheInstancesClass.
    LogCapture log{"BasicSQLRetriever"};
    boost::asio::io_context io;
    std::shared_ptr<ScriptedSQLDataStore> store;
    std::shared_ptr<FakeRequestProcessor> processor;
    BasicSQLRetriever retriever;
};

using kolv_test::error_of;

// The statement reaches the store untrimmed. With return_query the result is a tuple of the
// statement and the table; without it, the table alone.
TEST(BasicSQLRetriever, AStatementThatSucceedsAtOnceAsksNoModel) {
    const auto table = table_of(1);
    for (const bool return_query : {false, true}) {
        Fixture f({rows(table)}, {}, 2);
        const Value result = f.retrieve(" SELECT 1 ", nullptr, return_query);
        if (return_query) {
            ASSERT_TRUE(result.is_tuple());
            EXPECT_EQ(result.as_list()[0], Value(" SELECT 1 "));
            EXPECT_EQ(result.as_list()[1].as<kolv_datastore::sql_data_store::DataFrame>(), table);
        } else {
            EXPECT_EQ(result.as<kolv_datastore::sql_data_store::DataFrame>(), table);
        }
        EXPECT_EQ(f.store->statements, std::vector<std::string>{" SELECT 1 "});
        EXPECT_TRUE(f.processor->calls.empty());
        EXPECT_TRUE(f.log.records().empty());
    }
}

// The store gets "SELECT a FROM t LIMIT 5", but the returned pair carries the statement before
// preprocessing.
TEST(BasicSQLRetriever, ThePairHoldsTheStatementBeforePreprocessing) {
    Fixture f({rows(table_of(1))}, {}, 0, {}, [](const std::string& sql) { return sql + " LIMIT 5"; });
    const Value result = f.retrieve("SELECT a FROM t", nullptr, true);
    EXPECT_EQ(result.as_list()[0], Value("SELECT a FROM t"));
    EXPECT_EQ(f.store->statements, std::vector<std::string>{"SELECT a FROM t LIMIT 5"});
}

// Attempt 0 fails and the model proposes "SELECT nme FROM pet". Attempt 1 fails too, and the
// fenced, space-padded answer is extracted to "SELECT name FROM pets". Attempt 2 succeeds. Each
// repair request carries the statement that just failed and its error.
TEST(BasicSQLRetriever, TwoFailuresAreRepairedBeforeTheThirdAttemptSucceeds) {
    const auto table = table_of("ok");
    Fixture f({fails("no such column: nme"), fails("no such table: pet"), rows(table)},
              {answer("SELECT nme FROM pet"), answer(" ```sql\nSELECT name FROM pets\n``` ")}, 2);
    const Value result = f.retrieve("SELECT nme FROM pets", nullptr, true);

    EXPECT_EQ(f.store->statements,
              (std::vector<std::string>{"SELECT nme FROM pets", "SELECT nme FROM pet", "SELECT name FROM pets"}));
    EXPECT_EQ(f.log.texts(kDebug),
              (std::vector<std::string>{"Query execution failed on attempt 0: no such column: nme",
                                        "Query execution failed on attempt 1: no such table: pet"}));
    ASSERT_EQ(f.processor->calls.size(), 2u);
    EXPECT_EQ(f.processor->calls[0],
              (Dict{{"query", "SELECT nme FROM pets"}, {"error_message", "no such column: nme"}}));
    EXPECT_EQ(f.processor->calls[1], (Dict{{"query", "SELECT nme FROM pet"}, {"error_message", "no such table: pet"}}));
    EXPECT_EQ(result.as_list()[0], Value("SELECT name FROM pets"));
    EXPECT_EQ(result.as_list()[1].as<kolv_datastore::sql_data_store::DataFrame>(), table);
}

TEST(BasicSQLRetriever, ExhaustionReportsTheConfiguredRetriesWithoutCause) {
    struct Case {
        std::int64_t max_retries;
        std::size_t executions;
        std::size_t requests;
    };
    // max_retries 2 gives 3 executions and 2 repairs, 0 gives 1 execution and no repair, and -1
    // executes nothing. The message states the configured count, for example "-1 attempts", not
    // the number of executions.
    for (const Case c : {Case{2, 3, 2}, Case{0, 1, 0}, Case{-1, 0, 0}}) {
        SCOPED_TRACE(c.max_retries);
        Fixture f({fails("e0"), fails("e1"), fails("e2")}, {answer("SELECT 2"), answer("SELECT 3")}, c.max_retries);
        const auto error = error_of<kolv_core::InvalidArgumentError>([&] { f.retrieve("SELECT 1"); });
        EXPECT_EQ(error.message(), "Failed to retrieve data after " + std::to_string(c.max_retries) + " attempts.");
        EXPECT_FALSE(error.cause());
        EXPECT_EQ(f.store->statements.size(), c.executions);
        EXPECT_EQ(f.processor->calls.size(), c.requests);
        std::vector<std::string> lines;
        // One debug line per execution, with attempts numbered from 0.
        for (std::size_t i = 0; i < c.executions; ++i) {
            lines.push_back("Query execution failed on attempt " + std::to_string(i) + ": e" + std::to_string(i));
        }
        EXPECT_EQ(f.log.texts(kDebug), lines);
    }
}

TEST(BasicSQLRetriever, APositiveRetryCountNeedsAProcessor) {
    // The processor is checked only when max_retries is positive; zero or negative counts accept
    // null for both store and processor.
    const auto error = error_of<kolv_core::InvalidArgumentError>([] { BasicSQLRetriever(nullptr, nullptr, {}, 1); });
    EXPECT_EQ(error.message(), "lm_request_processor must be provided when max_retries is greater than 0.");
    EXPECT_NO_THROW(BasicSQLRetriever(nullptr, nullptr, {}, 0));
    EXPECT_NO_THROW(BasicSQLRetriever(nullptr, nullptr, {}, -3));
}

TEST(BasicSQLRetriever, CallersPromptVariablesFollowAndReplaceTheTwoKeys) {
    struct Case {
        Dict extras;
        Dict expected;
    };
    // Caller entries are merged after "query" and "error_message". A caller key replaces its value
    // but not its place, so the two keys stay first and extra keys follow.
    const std::vector<Case> cases = {
        {Dict{}, Dict{{"query", "SELECT x"}, {"error_message", "boom"}}},
        {Dict{{"schema", "t(a)"}, {"error_message", "mine"}},
         Dict{{"query", "SELECT x"}, {"error_message", "mine"}, {"schema", "t(a)"}}},
        {Dict{{"query", "the question"}}, Dict{{"query", "the question"}, {"error_message", "boom"}}},
    };
    for (const Case& c : cases) {
        Fixture f({fails("boom"), rows(table_of(1))}, {answer("SELECT y")}, 1);
        const auto extras = std::make_shared<Dict>(c.extras);
        f.retrieve("SELECT x", extras);
        ASSERT_EQ(f.processor->calls.size(), 1u);
        EXPECT_EQ(f.processor->calls[0], c.expected);
        // The caller's dict itself is left unchanged by the merge.
        EXPECT_EQ(*extras, c.extras);
        std::vector<std::string> keys;
        // Key order is checked separately, as a list of keys.
        for (const auto& [key, value] : f.processor->calls[0]) keys.push_back(key);
        std::vector<std::string> expected_keys;
        for (const auto& [key, value] : c.expected) expected_keys.push_back(key);
        EXPECT_EQ(keys, expected_keys);
    }
}

// Fault: a prompt_kwargs that is no map failed every run at once. It is read at the first repair.
TEST(BasicSQLRetriever, PromptVariablesThatAreNoMapFailOnlyTheFirstRepair) {
    // A string, a list and an integer: none of them a map.
    for (const Value& extras : {Value("schema"), Value::list({"schema"}), Value(0)}) {
        Fixture succeeds({rows(table_of(1))}, {}, 1);
        // A run that succeeds at once never reads prompt_kwargs, so _run returns the table.
        const Value result = kolv_test::run_task(
            succeeds.io, succeeds.retriever._run(Dict{{"query", "SELECT 1"}, {"prompt_kwargs", extras}}));
        // Compared through repr because the two table_of calls make separate tables with equal
        // content.
        EXPECT_EQ(result.repr(), Value(table_of(1)).repr());

        Fixture repairs({fails("no such column: b"), rows(table_of(1))}, {answer("SELECT 2")}, 1);
        // A run that needs a repair fails with TypeError before any model call, caused by the
        // store's error, after a single execution.
        const auto error = error_of<kolv_core::TypeError>([&] { repairs.retrieve("SELECT b", extras); });
        EXPECT_EQ(error.message(), "The `prompt_kwargs` must be of type `dict`.");
        EXPECT_EQ(kolv_core::error_message(error.cause()), "no such column: b");
        EXPECT_TRUE(repairs.processor->calls.empty());
        EXPECT_EQ(repairs.store->statements.size(), 1u);
    }
}

TEST(BasicSQLRetriever, AnExtractionThatIsNoTextEndsTheRunCausedByTheAttemptsError) {
    struct Case {
        ExtractFunc extract;
        std::string message;
    };
    // The model answers a list. Passed through by a custom extract, it fails the string check; the
    // default extract rejects it by output type.
    const std::vector<Case> cases = {
        {[](const Value& output) { return output; }, "Expected a string but got <class 'list'>: ['SELECT 2', 'x']"},
        {{}, "Unexpected LM output type: <class 'list'>"},
    };
    for (const Case& c : cases) {
        Fixture f({fails("no such column: b"), rows(table_of(1))}, {answer(Value::list({"SELECT 2", "x"}))}, 3,
                  c.extract);
        // Either way the run stops at once with the attempt's error as cause, despite max_retries
        // 3.
        const auto error = error_of<kolv_core::InvalidArgumentError>([&] { f.retrieve("SELECT b"); });
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(kolv_core::error_message(error.cause()), "no such column: b");
        EXPECT_EQ(f.store->statements.size(), 1u);
    }
}

TEST(BasicSQLRetriever, AFailingRepairRequestEndsTheRunCausedByTheAttemptsError) {
    Fixture f({fails("syntax error"), rows(table_of(1))},
              {kolv_test::query_transformer::failure("model down")}, 2);
    // The processor's RuntimeError propagates as is, with the store error as cause, and no second
    // execution follows.
    const auto error = error_of<kolv_core::RuntimeError>([&] { f.retrieve("SELEC 1"); });
    EXPECT_EQ(error.message(), "model down");
    EXPECT_EQ(kolv_core::error_message(error.cause()), "syntax error");
    EXPECT_EQ(f.store->statements.size(), 1u);
}

// The first preprocess throws and counts as failed attempt 0, so "SELECT 1" never reaches the
// store. The repair "SELECT 2" passes the second preprocess unchanged and succeeds.
TEST(BasicSQLRetriever, AFailingPreprocessingIsAFailedAttempt) {
    int calls = 0;
    Fixture f({rows(table_of(1))}, {answer("SELECT 2")}, 1, {}, [&](const std::string& sql) {
        if (++calls == 1) throw kolv_core::RuntimeError("cannot preprocess", nullptr);
        return sql;
    });
    f.retrieve("SELECT 1");
    EXPECT_EQ(f.log.texts(kDebug), std::vector<std::string>{"Query execution failed on attempt 0: cannot preprocess"});
    EXPECT_EQ(f.store->statements, std::vector<std::string>{"SELECT 2"});
}

TEST(BasicSQLRetriever, WithoutAStoreEveryAttemptFails) {
    // With a null store each attempt fails; the single debug line shows one attempt was made
    // before the InvalidArgumentError.
    BasicSQLRetriever retriever(nullptr);
    LogCapture log("BasicSQLRetriever");
    EXPECT_THROW(kolv_test::run_task(retriever.retrieve("SELECT 1")), kolv_core::InvalidArgumentError);
    EXPECT_EQ(log.texts(kDebug).size(), 1u);
}

// Runs a retrieval and cancels it once `ready()` holds; the error it ended with.
std::exception_ptr cancelled_when(Fixture& f, std::function<bool()> ready) {
    // The completion handler stores the exception the retrieval ended with, and cancel_when emits
    // the signal once ready() holds. The locals captured by reference outlive io.run, which
    // returns only when all work is done.
    boost::asio::cancellation_signal signal;
    std::exception_ptr error;
    boost::asio::co_spawn(f.io, f.retriever.retrieve("SELECT 1"),
                          boost::asio::bind_cancellation_slot(signal.slot(),
                                                              [&](std::exception_ptr e, Value) { error = e; }));
    kolv_test::cancel_when(f.io, signal, std::move(ready));
    f.io.run();
    return error;
}

TEST(BasicSQLRetrieverCancellation, ACancelledQueryIsNoFailedAttempt) {
    for (const bool as_error : {false, true}) {
        SCOPED_TRACE(as_error ? "reported by the store as its own error" : "passed on by the store");
        // Only the cancellation ends the query before the test's patience runs out.
        Fixture f({rows(table_of(1), kolv_test::kPatience), rows(table_of(2))}, {answer("SELECT 2")}, 1);
        f.store->cancellation_as_error = as_error;
        // The retrieval ends in a cancellation both when the store passes the cancellation on and
        // when it raises its own error. The cancelled query is neither logged nor repaired.
        EXPECT_TRUE(kolv_core::is_cancellation(cancelled_when(f, [&] { return !f.store->statements.empty(); })));
        EXPECT_EQ(f.store->statements.size(), 1u);
        EXPECT_TRUE(f.processor->calls.empty());
        EXPECT_TRUE(f.log.records().empty());
    }
}

TEST(BasicSQLRetrieverCancellation, ACancelledRepairEndsTheRunWithoutAnotherAttempt) {
    // The repair answer is delayed; the cancellation arrives once the processor has been called.
    Fixture f({fails("boom"), rows(table_of(2))}, {answer("SELECT 2", kolv_test::kPatience)}, 3);
    EXPECT_TRUE(kolv_core::is_cancellation(cancelled_when(f, [&] { return !f.processor->calls.empty(); })));
    EXPECT_EQ(f.store->statements.size(), 1u);
    // The processor sees the cancellation, and no second execution runs despite max_retries 3.
    EXPECT_EQ(f.processor->cancelled, 1u);
    EXPECT_EQ(f.log.texts(kDebug), std::vector<std::string>{"Query execution failed on attempt 0: boom"});
}

TEST(BasicSQLRetriever, TheEventEmitterIsNeverCalled) {
    Fixture f({fails("boom"), rows(table_of(1))}, {answer("SELECT 2")}, 1);
    auto emitter = std::make_shared<kolv_core::event::CollectingEventEmitter>();
    // The emitter goes in the second argument. Even a run with a failure and a repair emits no
    // events.
    kolv_test::run_task(f.io, f.retriever.retrieve("SELECT 1", Value(emitter)));
    EXPECT_TRUE(emitter->events().empty());
}

// Inherits the constructors only, so the one change is the dynamic class name.
class HostSQLRetriever : public BasicSQLRetriever {
    using BasicSQLRetriever::BasicSQLRetriever;
};

TEST(BasicSQLRetriever, TheLoggerIsNamedAfterTheInstancesClass) {
    HostSQLRetriever retriever(std::make_shared<ScriptedSQLDataStore>(std::vector<StoreReply>{fails("boom")}));
    // Attempt logs go to a logger named after the subclass, not "BasicSQLRetriever".
    LogCapture log("HostSQLRetriever");
    EXPECT_THROW(kolv_test::run_task(retriever.retrieve("SELECT 1")), kolv_core::InvalidArgumentError);
    EXPECT_EQ(log.texts(kDebug), std::vector<std::string>{"Query execution failed on attempt 0: boom"});
    EXPECT_EQ(retriever.logger().name(), "HostSQLRetriever");
}

TEST(BasicSQLRetriever, TheRepairPromptHasSixteenLinesWithBothPlaceholders) {
    const std::string prompt = DEFAULT_RETRYER_SYSTEM_PROMPT;
    // 15 newlines mean 16 lines; rfind with position 0 is a starts-with check.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 15);
    EXPECT_EQ(prompt.rfind("<SYSTEM INSTRUCTION>\nYou are an expert SQL troubleshooter.", 0), 0u);
    EXPECT_NE(prompt.find("\n- Query: {query}\n- Error Message: {error_message}\n\nOutput:\n"), std::string::npos);
    const std::string tail = "\n\nOutput:\n- Corrected SQL query.\n</SYSTEM INSTRUCTION>";
    EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
}

}  // namespace
