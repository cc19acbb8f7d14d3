/*
 * Tests the base SQL retriever's run hook, constructor and default extractor by way of small
 * subclasses. `_run` checks the `query` input and then hands its inputs to the virtual `retrieve`,
 * returning whatever that yields. `RecordingSQLRetriever` overrides `retrieve` to record each call
 * and return a fixed value, so the tests can compare what went in and check that the same object
 * came back. `UnfinishedSQLRetriever` forwards to the base `retrieve`, which raises.
 * `FirstItemSQLRetriever` overrides the class-level default-extractor hook, and the tests show
 * that the inherited public constructor picks up that override.
 */
#include "kolv_retrieval/retriever/sql_retriever/sql_retriever.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"
#include "kolv_retrieval/retriever/sql_retriever/fake_sql_data_stores.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;
using kolv_retrieval::retriever::sql_retriever::BaseSQLRetriever;
using kolv_retrieval::retriever::sql_retriever::ExtractFunc;
using kolv_retrieval::retriever::sql_retriever::LMRequestProcessorPtr;
using kolv_retrieval::retriever::sql_retriever::PreprocessQueryFunc;
using kolv_retrieval::retriever::sql_retriever::SQLDataStorePtr;
using kolv_test::query_transformer::FakeRequestProcessor;
using kolv_test::sql_retriever::ScriptedSQLDataStore;
using DefaultExtractor = Value (*)(const Value&);

// Holds one call's arguments to `retrieve`, in the order they are declared there.
struct RetrieveCall {
    std::string query;
    Value event_emitter;
    Value prompt_kwargs;
    bool return_query;
};

// Records what `retrieve` is given and answers with a fixed value.
class RecordingSQLRetriever : public BaseSQLRetriever {
public:
    using BaseSQLRetriever::BaseSQLRetriever;

    // `retrieve` is const, so the record goes into a mutable vector. `answer` comes back as the
    // very object the tests compare against with `is`.
    Task<Value> retrieve(std::string query, Value event_emitter, Value prompt_kwargs,
                         bool return_query) const override {
        calls.push_back({std::move(query), std::move(event_emitter), std::move(prompt_kwargs), return_query});
        co_return answer;
    }

    // Appended once per `retrieve` call, so tests can count calls and check that a rejected input
    // never reached it.
    mutable std::vector<RetrieveCall> calls;
    Value answer = Value("table");
};

// Leaves the retrieval to the base.
class UnfinishedSQLRetriever : public BaseSQLRetriever {
public:
    // No store is needed, because the base `retrieve` raises before it would use one.
    UnfinishedSQLRetriever() : BaseSQLRetriever(nullptr) {}
    Task<Value> retrieve(std::string query, Value event_emitter, Value prompt_kwargs,
                         bool return_query) const override {
        // Forwards to the base implementation so the test sees the error that the base raises.
        return BaseSQLRetriever::retrieve(std::move(query), std::move(event_emitter), std::move(prompt_kwargs),
                                          return_query);
    }
};

// A host's subclass keeping the public constructor, with a default extractor of its own.
class FirstItemSQLRetriever : public RecordingSQLRetriever {
public:
    using RecordingSQLRetriever::RecordingSQLRetriever;
    // Returns the first element of a list output; for example, {"SELECT 1", "x"} gives "SELECT 1".
    static Value _default_extract_func(const Value& output) { return output.as_list().front(); }

protected:
    // The base constructor uses this hook when the caller passes no extractor; the tests below
    // check that it resolves to this class's static function.
    ExtractFunc _class_default_extract_func() const override { return &FirstItemSQLRetriever::_default_extract_func; }
};

// The cases cover a missing key, a null value, an integer, an empty string, whitespace only
// (including the ideographic space U+3000), and a different key alone. Each gets the same error,
// and a new retriever for each case lets the empty `calls` check prove that `retrieve` never ran.
TEST(BaseSQLRetrieverRun, RejectsAMissingNonTextOrBlankQueryBeforeRetrieve) {
    for (const Dict& kwargs : {Dict{}, Dict{{"query", Value()}}, Dict{{"query", 3}}, Dict{{"query", ""}},
                               Dict{{"query", " \t\n\u3000"}}, Dict{{"other", "q"}}}) {
        RecordingSQLRetriever retriever(nullptr);
        try {
            kolv_test::run_task(retriever._run(kwargs));
            ADD_FAILURE() << "no error";
        } catch (const kolv_core::InvalidArgumentError& error) {
            EXPECT_STREQ(error.what(),
                         "The input kwargs for retriever must include a non-empty `query` key of type `str`.");
        }
        EXPECT_TRUE(retriever.calls.empty());
    }
}

// The query reaches `retrieve` untrimmed, and the emitter and prompt map arrive as the same
// objects, checked with `is`. The unknown key "ignored" does not stop the run.
TEST(BaseSQLRetrieverRun, HandsTheInputsToRetrieveAndItsResultBack) {
    RecordingSQLRetriever retriever(nullptr);
    const auto extras = std::make_shared<Dict>(Dict{{"schema", "s"}});
    const Value emitter = Value::list({"any value"});
    const Value result = kolv_test::run_task(retriever._run(Dict{{"query", " SELECT 1 "},
                                                                 {"event_emitter", emitter},
                                                                 {"prompt_kwargs", Value(extras)},
                                                                 {"return_query", true},
                                                                 {"ignored", 1}}));
    EXPECT_TRUE(result.is(retriever.answer));
    ASSERT_EQ(retriever.calls.size(), 1u);
    EXPECT_EQ(retriever.calls[0].query, " SELECT 1 ");
    EXPECT_TRUE(retriever.calls[0].event_emitter.is(emitter));
    EXPECT_TRUE(retriever.calls[0].prompt_kwargs.is(Value(extras)));
    EXPECT_TRUE(retriever.calls[0].return_query);
}

// Absent keys and an explicit null both give None. An integer 0 for `return_query` reads as false.
TEST(BaseSQLRetrieverRun, AbsentKeysGiveNullAndFalse) {
    RecordingSQLRetriever retriever(nullptr);
    kolv_test::run_task(retriever._run(Dict{{"query", "q"}}));
    kolv_test::run_task(retriever._run(Dict{{"query", "q"}, {"prompt_kwargs", Value()}, {"return_query", 0}}));
    ASSERT_EQ(retriever.calls.size(), 2u);
    for (const RetrieveCall& call : retriever.calls) {
        EXPECT_TRUE(call.event_emitter.is_none());
        EXPECT_TRUE(call.prompt_kwargs.is_none());
        EXPECT_FALSE(call.return_query);
    }
}

// The run hook passes them on as they are: the retrieval reads them only when it needs them.
TEST(BaseSQLRetrieverRun, PromptVariablesThatAreNoMapReachRetrieveUnchanged) {
    RecordingSQLRetriever retriever(nullptr);
    // A plain string as `prompt_kwargs` is not rejected by `_run`.
    kolv_test::run_task(retriever._run(Dict{{"query", "q"}, {"prompt_kwargs", "schema"}}));
    ASSERT_EQ(retriever.calls.size(), 1u);
    EXPECT_EQ(retriever.calls[0].prompt_kwargs, Value("schema"));
}

// The base `retrieve` raises NotImplementedError with an empty message, and `_run` lets it
// through.
TEST(BaseSQLRetrieverRun, AbstractRetrieveRaisesNotImplementedWithoutMessage) {
    UnfinishedSQLRetriever retriever;
    try {
        kolv_test::run_task(retriever._run(Dict{{"query", "q"}}));
        ADD_FAILURE() << "no error";
    } catch (const kolv_core::NotImplementedError& error) {
        EXPECT_STREQ(error.what(), "");
    }
}

// The constructor keeps the exact store and processor pointers. When no functions are passed, the
// extractor is the base's static function and preprocessing returns its text unchanged, trailing
// space included.
TEST(BaseSQLRetrieverConstructor, KeepsTheCallersObjectsAndFallsBackToDefaults) {
    const auto store = std::make_shared<ScriptedSQLDataStore>(std::vector<kolv_test::sql_retriever::StoreReply>{});
    const auto processor = std::make_shared<FakeRequestProcessor>(std::vector<kolv_test::query_transformer::Reply>{});
    const RecordingSQLRetriever retriever(store, processor);
    EXPECT_EQ(retriever.sql_data_store(), store);
    EXPECT_EQ(retriever.lm_request_processor(), processor);
    // `target` returns null unless the std::function holds a plain function pointer of exactly
    // this type, so this assert has to pass before the pointer can be compared.
    ASSERT_NE(retriever.extract_func().target<DefaultExtractor>(), nullptr);
    EXPECT_EQ(*retriever.extract_func().target<DefaultExtractor>(), &BaseSQLRetriever::_default_extract_func);
    EXPECT_EQ(retriever.preprocess_query_func()("SELECT 1 "), "SELECT 1 ");

    const PreprocessQueryFunc upper = [](const std::string& sql) { return sql + " LIMIT 1"; };
    // Explicit third and fourth arguments replace both defaults, and a null processor is kept as
    // null.
    const RecordingSQLRetriever custom(store, nullptr, [](const Value&) { return Value("mine"); }, upper);
    EXPECT_EQ(custom.lm_request_processor(), nullptr);
    EXPECT_EQ(custom.extract_func()(Value()), Value("mine"));
    EXPECT_EQ(custom.preprocess_query_func()("SELECT 1"), "SELECT 1 LIMIT 1");
}

TEST(BaseSQLRetrieverConstructor, AHostSubclassKeepingThePublicConstructorGetsItsOwnDefault) {
    const FirstItemSQLRetriever retriever(nullptr);
    ASSERT_NE(retriever.extract_func().target<DefaultExtractor>(), nullptr);
    EXPECT_EQ(*retriever.extract_func().target<DefaultExtractor>(), &FirstItemSQLRetriever::_default_extract_func);
    EXPECT_EQ(retriever.extract_func()(Value::list({"SELECT 1", "x"})), Value("SELECT 1"));
    // An extractor given by the caller wins over the subclass's own default.
    const FirstItemSQLRetriever with_callers(nullptr, nullptr, [](const Value&) { return Value("mine"); });
    EXPECT_EQ(with_callers.extract_func()(Value()), Value("mine"));
}

// Only a text output passes, and it comes back as the same object. A list, a dict or None is
// rejected with a message naming a Python-style type.
TEST(BaseSQLRetrieverDefaultExtract, KeepsATextAndRejectsEverythingElse) {
    const Value text("SELECT 1");
    EXPECT_TRUE(BaseSQLRetriever::_default_extract_func(text).is(text));
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::list({"SELECT 1"}), "Unexpected LM output type: <class 'list'>"},
        {Value::dict({{"query", "SELECT 1"}}), "Unexpected LM output type: <class 'dict'>"},
        {Value(), "Unexpected LM output type: <class 'NoneType'>"},
    };
    for (const auto& [output, expected] : cases) {
        try {
            BaseSQLRetriever::_default_extract_func(output);
            ADD_FAILURE() << output.repr();
        } catch (const kolv_core::InvalidArgumentError& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
}

}  // namespace
