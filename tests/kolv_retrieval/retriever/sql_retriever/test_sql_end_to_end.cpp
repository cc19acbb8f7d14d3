// A question goes through the text-to-SQL transformer and its statement through the SQL retriever
// over SQLite, each repaired once by a scripted model: the generated statement is fenced and
// misspelt (it fails validation), and the repaired one names an unknown column (it fails on
// execution).
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"

#include "kolv_datastore/sql_data_store.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"
#include "kolv_inference/request_processor/lm_request_processor.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"
#include "kolv_retrieval/query_transformer/text_to_sql_query_transformer.hpp"
#include "kolv_retrieval/retriever/sql_retriever.hpp"
#include "kolv_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"
#include "support/cancel_when.hpp"
#include "support/error_of.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_datastore::sql_data_store::DataFrame;
using kolv_inference::prompt_builder::Prompt;
using kolv_inference::prompt_builder::PromptBuilder;
using kolv_inference::request_processor::LMRequestProcessor;
using kolv_test::query_transformer::ScriptedLMInvoker;

// Passed as the question's schema; the transformer's repair prompt must show it on a line of its
// own.
constexpr char kSchema[] = "pets(name TEXT, species TEXT)";

// The reply is chosen by the system prompt's wording. The generation prompt gets a fenced SELEC
// typo, which fails validation. The transformer's repair prompt gets a statement naming the
// unknown column `nme`. Any other prompt, here the retriever's retryer, gets the correct fenced
// statement.
std::string scripted_answer(const Prompt& prompt) {
    if (prompt.system.find("converting natural language queries") != std::string::npos) {
        return "```sql\nSELEC name FROM pets WHERE species = 'cat'\n```";
    }
    if (prompt.system.find("debugging and fixing SQL queries") != std::string::npos) {
        return "SELECT nme FROM pets WHERE species = 'cat'";
    }
    return "```sql\nSELECT name FROM pets WHERE species = 'cat' ORDER BY name\n```";
}

// Every processor built here shares one scripted model, so `model->prompts` records the
// transformer's and the retriever's calls in a single order. Each processor has the fixed user
// template "Answer in SQL."
std::shared_ptr<LMRequestProcessor> processor(const std::shared_ptr<ScriptedLMInvoker>& model, std::string system) {
    auto prompt_builder = std::make_shared<PromptBuilder>(std::move(system), "Answer in SQL.");
    return std::make_shared<LMRequestProcessor>(std::move(prompt_builder), model,
                                                std::make_shared<kolv_inference::output_parser::TextOutputParser>());
}

TEST(SQLEndToEnd, AQuestionIsAnsweredFromSQLiteAfterTwoRepairs) {
    namespace qt = kolv_retrieval::query_transformer;
    namespace sr = kolv_retrieval::retriever::sql_retriever;
    kolv_test::LogCapture transformer_log("kolv_retrieval.query_transformer.text_to_sql_query_transformer");
    kolv_test::LogCapture retriever_log("BasicSQLRetriever");
    auto model = std::make_shared<ScriptedLMInvoker>(&scripted_answer);
    auto store = std::make_shared<kolv_datastore::sql_data_store::SQLiteDataStore>();
    store->execute("CREATE TABLE pets(name TEXT, species TEXT);"
                   "INSERT INTO pets VALUES ('Tom', 'cat'), ('Rex', 'dog'), ('Felix', 'cat');");

    // The 1 allows the transformer one repair.
    qt::TextToSQLQueryTransformer transformer(processor(model, qt::DEFAULT_SYSTEM_PROMPT), {}, "sqlite",
                                              processor(model, qt::DEFAULT_RETRY_SYSTEM_PROMPT), {}, 1,
                                              {"query", "schema"});
    const Value question = Value::dict({{"query", "Which pets are cats?"}, {"schema", kSchema}});
    const Value statements = kolv_test::run_task(transformer.run(Dict{{"query", question}}));
    // The repaired statement passes the transformer even though `nme` is not a column. Only
    // running it against SQLite reveals that.
    ASSERT_EQ(statements, Value::list({"SELECT nme FROM pets WHERE species = 'cat'"}));

    // With `return_query` set, the result is a list of the final statement followed by the table.
    sr::BasicSQLRetriever retriever(store, processor(model, sr::DEFAULT_RETRYER_SYSTEM_PROMPT), {}, 1);
    const Value result = kolv_test::run_task(
        retriever.run(Dict{{"query", statements.as_list()[0]}, {"return_query", true}}));

    // The retriever's repair is returned without its fences.
    EXPECT_EQ(result.as_list()[0], Value("SELECT name FROM pets WHERE species = 'cat' ORDER BY name"));
    const auto table = result.as_list()[1].as<DataFrame>();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->columns(), std::vector<std::string>{"name"});
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ(table->at(0, "name"), Value("Felix"));
    EXPECT_EQ(table->at(1, "name"), Value("Tom"));

    // Prompt 0 is the generation, 1 is the transformer's repair and 2 is the retriever's repair.
    ASSERT_EQ(model->prompts.size(), 3u);
    // The failed statement, the question and the schema each appear on a line of their own in the
    // transformer's repair prompt.
    EXPECT_NE(model->prompts[1].system.find("\nSELEC name FROM pets WHERE species = 'cat'\n"), std::string::npos);
    EXPECT_NE(model->prompts[1].system.find("\nWhich pets are cats?\n"), std::string::npos);
    EXPECT_NE(model->prompts[1].system.find(std::string("\n") + kSchema + "\n"), std::string::npos);
    // The retriever's repair prompt shows SQLite's error text unchanged.
    EXPECT_NE(model->prompts[2].system.find("- Query: SELECT nme FROM pets WHERE species = 'cat'\n"
                                            "- Error Message: no such column: nme\n"),
              std::string::npos);
    // Only the count of the transformer's debug lines is checked, not their text.
    ASSERT_EQ(transformer_log.texts(spdlog::level::debug).size(), 1u);
    EXPECT_EQ(retriever_log.texts(spdlog::level::debug),
              std::vector<std::string>{"Query execution failed on attempt 0: no such column: nme"});
}

// Statements a model may write: one SQLite would stop reading at a NUL fails its attempt instead of
// holding the loop for ever, and an endless one ends with the run's cancellation.
TEST(SQLEndToEnd, NeitherANulNorAnEndlessStatementHoldsTheRun) {
    namespace sr = kolv_retrieval::retriever::sql_retriever;
    kolv_test::LogCapture retriever_log("BasicSQLRetriever");
    // Built from a store alone, the retriever makes no repairs, so one failed attempt ends the
    // run.
    sr::BasicSQLRetriever retriever(std::make_shared<kolv_datastore::sql_data_store::SQLiteDataStore>());

    // The explicit length keeps the NUL as the ninth character; a plain literal would end before
    // it. The store reports the NUL as the attempt's failure.
    const auto exhausted = kolv_test::error_of<kolv_core::InvalidArgumentError>(
        [&] { kolv_test::run_task(retriever.run(Dict{{"query", std::string("SELECT 1\0", 9)}})); });
    EXPECT_STREQ(exhausted.what(), "Failed to retrieve data after 0 attempts.");
    EXPECT_EQ(retriever_log.texts(spdlog::level::debug),
              std::vector<std::string>{"Query execution failed on attempt 0: The SQL text holds a NUL character."});

    // The run gets its own io_context and a cancellation slot, so the test can end it without a
    // timeout of its own.
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    // The recursive CTE has no stopping condition, so the query only ends through cancellation.
    const Dict endless{{"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c"}};
    auto run = boost::asio::co_spawn(io, retriever.run(endless),
                                     boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    // The condition always returns true.
    kolv_test::cancel_when(io, signal, [] { return true; });
    io.run();
    // Cancellation surfaces as a system_error from the future.
    EXPECT_THROW(run.get(), boost::system::system_error);
    // The count is still just the NUL line, so the cancelled attempt adds no debug line.
    EXPECT_EQ(retriever_log.texts(spdlog::level::debug).size(), 1u);
}

}  // namespace
