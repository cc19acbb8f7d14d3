// The SQL retriever on a real PostgreSQL server: the repair prompt shows what the server said, and
// a read-only store keeps a model's change from reaching the data.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_datastore/sql_data_store/postgresql_data_store.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"
#include "kolv_inference/request_processor/lm_request_processor.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"
#include "kolv_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"
#include "support/log_capture.hpp"
#include "support/postgres_test.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_datastore::sql_data_store::DataFrame;
using kolv_datastore::sql_data_store::PostgreSQLDataStore;
using kolv_inference::prompt_builder::Prompt;
using kolv_inference::prompt_builder::PromptBuilder;
using kolv_inference::request_processor::LMRequestProcessor;
using kolv_retrieval::retriever::sql_retriever::BasicSQLRetriever;
using kolv_retrieval::retriever::sql_retriever::DEFAULT_RETRYER_SYSTEM_PROMPT;
using kolv_test::query_transformer::ScriptedLMInvoker;

// Each test gets its own table, filled with two cats and one dog and readable by a non-superuser
// reader role. The table and role are dropped again afterwards.
class PostgreSQLRetrieverTest : public kolv_test::PostgresTest {
protected:
    // The early return leaves `owner_` null when the base setup skipped or failed, which tells
    // TearDown there is nothing to drop. A single text creates the role, drops any table left over
    // with this name, creates and fills the table, and grants SELECT to the reader.
    void SetUp() override {
        PostgresTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        owner_ = std::make_shared<PostgreSQLDataStore>(url());
        const std::string setup = reader_.create_sql() + "; DROP TABLE IF EXISTS " + table_ + "; CREATE TABLE " +
                                  table_ + " (name text, species text); INSERT INTO " + table_ +
                                  " VALUES ('Tom', 'cat'), ('Rex', 'dog'), ('Felix', 'cat'); GRANT SELECT ON " +
                                  table_ + " TO " + reader_.name();
        kolv_test::run_task(owner_->query(setup));
    }
    // The table is dropped before the role, so the role no longer holds its SELECT grant on the
    // table when the role's own drop runs.
    void TearDown() override {
        if (!owner_) return;
        const std::string drop = "DROP TABLE " + table_ + "; " + reader_.drop_sql();
        kolv_test::run_task(owner_->query(drop));
    }

    // The processor uses the default retryer system prompt with an empty user template and a text
    // output parser, so the scripted model's reply reaches the retriever as raw text.
    static std::shared_ptr<LMRequestProcessor> repairer(const std::shared_ptr<ScriptedLMInvoker>& model) {
        return std::make_shared<LMRequestProcessor>(std::make_shared<PromptBuilder>(DEFAULT_RETRYER_SYSTEM_PROMPT, ""),
                                                    model,
                                                    std::make_shared<kolv_inference::output_parser::TextOutputParser>());
    }

    // The process id in the name keeps test processes that share one server from clashing on the
    // table.
    const std::string table_ = "kolv_pets_" + std::to_string(::getpid());
    // Read-only stores connect as a role without superuser rights, as a host should configure them.
    const kolv_test::PlainRole reader_{"kolv_pets_reader"};
    // Connects with the fixture's own URL, and is used both for setup and teardown and to check
    // the data apart from any retriever's store.
    std::shared_ptr<PostgreSQLDataStore> owner_;
};

// The statement misspells the column, and the final argument 1 allows one repair. The model's
// fenced reply is run after the fences are removed, and ORDER BY puts Felix before Tom.
TEST_F(PostgreSQLRetrieverTest, RepairPromptShowsTheServersErrorText) {
    kolv_test::LogCapture log("BasicSQLRetriever");
    const std::string table = table_;
    // The table name is captured by value, so the model's reply does not depend on the fixture
    // object.
    auto model = std::make_shared<ScriptedLMInvoker>([table](const Prompt&) {
        return "```sql\nSELECT name FROM " + table + " WHERE species = 'cat' ORDER BY name\n```";
    });
    BasicSQLRetriever retriever(std::make_shared<PostgreSQLDataStore>(url()), repairer(model), {}, 1);
    const std::string statement = "SELECT nme FROM " + table_ + " WHERE species = 'cat'";
    const Value result = kolv_test::run_task(retriever.run(Dict{{"query", statement}}));

    const auto frame = result.as<DataFrame>();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 2u);
    EXPECT_EQ(frame->at(0, "name"), Value("Felix"));
    EXPECT_EQ(frame->at(1, "name"), Value("Tom"));
    ASSERT_EQ(model->prompts.size(), 1u);
    // The repair prompt carries the failed statement and PostgreSQL's own message verbatim after
    // "- Error Message: ".
    EXPECT_NE(model->prompts[0].system.find("- Query: " + statement + "\n- Error Message: column \"nme\" does not exist\n"),
              std::string::npos)
        << model->prompts[0].system;
    // Only attempt 0 is logged, because the repaired statement succeeds.
    EXPECT_EQ(log.texts(spdlog::level::debug),
              std::vector<std::string>{"Query execution failed on attempt 0: column \"nme\" does not exist"});
}

// The reader connects as the role with the store's read-only flag set, and the model's repair is
// an UPDATE. The expected second log line is the store's own rejection of the statement kind, not
// a server error.
TEST_F(PostgreSQLRetrieverTest, ReadOnlyStoreKeepsARepairFromChangingData) {
    kolv_test::LogCapture log("BasicSQLRetriever");
    const std::string table = table_;
    auto model = std::make_shared<ScriptedLMInvoker>(
        [table](const Prompt&) { return "UPDATE " + table + " SET species = 'dog'"; });
    auto store = std::make_shared<PostgreSQLDataStore>(reader_.url(url()), true);
    BasicSQLRetriever retriever(store, repairer(model), {}, 1);
    const std::string statement = "SELECT nme FROM " + table_;
    try {
        kolv_test::run_task(retriever.run(Dict{{"query", statement}}));
        ADD_FAILURE() << "the run succeeded";
    } catch (const kolv_core::InvalidArgumentError& e) {
        // The message counts the allowed repairs (1), even though attempts 0 and 1 both ran.
        EXPECT_EQ(std::string(e.what()), "Failed to retrieve data after 1 attempts.");
    }
    EXPECT_EQ(log.texts(spdlog::level::debug),
              (std::vector<std::string>{"Query execution failed on attempt 0: column \"nme\" does not exist",
                                        "Query execution failed on attempt 1: a read-only store runs one query "
                                        "per text: SELECT, VALUES, TABLE or EXPLAIN of one, without INTO, "
                                        "FOR UPDATE/SHARE or a data-modifying WITH"}));
    // This runs through `owner_`, whose store has no read-only flag, so it reads the table as it
    // really is: still two cats.
    const std::string count = "SELECT count(*) AS cats FROM " + table_ + " WHERE species = 'cat'";
    EXPECT_EQ(kolv_test::run_task(owner_->query(count))->at(0, "cats"), Value(2));
}

}  // namespace
