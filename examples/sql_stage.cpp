/*
 * Answers a question from an in-memory SQLite table in two steps, and both steps must repair the
 * model's answers. `TextToSQLQueryTransformer` turns the question and the table schema into SQL
 * statements. `BasicSQLRetriever` then runs the first of those statements. Each step talks to the
 * same scripted model through `LMRequestProcessor`s that differ only in their system prompt. For
 * as long as the stage runs, `ShownRepairs` attaches a console sink to the transformer's and the
 * retriever's loggers, so their repair messages are printed.
 */
#include "sql_stage.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "kolv_datastore/sql_data_store.hpp"
#include "kolv_inference/lm_invoker/lm_invoker.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"
#include "kolv_inference/request_processor/lm_request_processor.hpp"
#include "kolv_retrieval/query_transformer/text_to_sql_query_transformer.hpp"
#include "kolv_retrieval/retriever/sql_retriever.hpp"
#include "kolv_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"

namespace examples {

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;
using kolv_inference::prompt_builder::Prompt;
namespace qt = kolv_retrieval::query_transformer;
namespace sr = kolv_retrieval::retriever::sql_retriever;

// Matches the table created in `cat_registry`; it goes into the question as "schema".
constexpr char kSchema[] = "cats(name TEXT, breed TEXT, age INTEGER)";

// A scripted stand-in for a language model, not a model: it answers by which prompt it is given,
// first with a fenced, misspelt statement, then with one naming a column that does not exist, so
// both repair loops have work to do.
class ScriptedSQLModel : public kolv_inference::lm_invoker::BaseLMInvoker {
public:
    // A system prompt containing "converting natural language queries" gets a fenced statement
    // with "SELEC". One containing "debugging and fixing SQL queries" gets a statement naming a
    // "years" column the table lacks. Any other prompt gets the working statement.
    Task<std::string> invoke(Prompt prompt) override {
        if (prompt.system.find("converting natural language queries") != std::string::npos) {
            co_return "```sql\nSELEC name, age FROM cats WHERE age > 5\n```";
        }
        if (prompt.system.find("debugging and fixing SQL queries") != std::string::npos) {
            co_return "SELECT name, years FROM cats WHERE years > 5";
        }
        co_return "```sql\nSELECT name, age FROM cats WHERE age > 5 ORDER BY age DESC\n```";
    }
};

// Each processor shares the one model and the fixed user line "Answer in SQL."; only the system
// prompt tells the model which answer to give.
std::shared_ptr<kolv_inference::request_processor::LMRequestProcessor> processor(
    const std::shared_ptr<ScriptedSQLModel>& model, std::string system_prompt) {
    return std::make_shared<kolv_inference::request_processor::LMRequestProcessor>(
        std::make_shared<kolv_inference::prompt_builder::PromptBuilder>(std::move(system_prompt), "Answer in SQL."),
        model, std::make_shared<kolv_inference::output_parser::TextOutputParser>());
}

// Ages are 7, 3 and 11, so "age > 5 ORDER BY age DESC" gives Oscar (11), then Tom (7).
std::shared_ptr<kolv_datastore::sql_data_store::SQLiteDataStore> cat_registry() {
    auto store = std::make_shared<kolv_datastore::sql_data_store::SQLiteDataStore>();
    store->execute(
        "CREATE TABLE cats(name TEXT, breed TEXT, age INTEGER);"
        "INSERT INTO cats VALUES ('Tom', 'tabby', 7), ('Mia', 'siamese', 3), ('Oscar', 'persian', 11);");
    return store;
}

// Shows the repair loops' debug lines while it lives.
class ShownRepairs {
public:
    // Appends one shared sink to each logger rather than replacing the loggers' existing sinks.
    explicit ShownRepairs(std::vector<spdlog::logger*> loggers) : loggers_(std::move(loggers)) {
        sink_->set_pattern("  (debug log of %n) %v\n");
        for (spdlog::logger* logger : loggers_) logger->sinks().push_back(sink_);
    }
    // Erases only this object's sink, found by pointer equality, and leaves the loggers' other
    // sinks in place.
    ~ShownRepairs() {
        for (spdlog::logger* logger : loggers_) {
            auto& sinks = logger->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        }
    }
    // Copying is deleted so each attach is undone exactly once.
    ShownRepairs(const ShownRepairs&) = delete;
    ShownRepairs& operator=(const ShownRepairs&) = delete;

private:
    std::vector<spdlog::logger*> loggers_;
    // Members are initialised in declaration order, so `sink_` already exists when the constructor
    // body uses it.
    spdlog::sink_ptr sink_ = std::make_shared<spdlog::sinks::ostream_sink_st>(std::cout);
};

}  // namespace

Task<void> sql_stage(std::shared_ptr<kolv_core::event::EventEmitter> emitter) {
    std::cout << "\nText to SQL (the language model below is a scripted stand-in, not a model):\n\n";
    const auto model = std::make_shared<ScriptedSQLModel>();
    const auto store = cat_registry();

    // The retriever is built before `ShownRepairs` because its logger must be passed in.
    sr::BasicSQLRetriever retriever(store, processor(model, sr::DEFAULT_RETRYER_SYSTEM_PROMPT), {}, 2);
    // Lives to the end of the coroutine, so the repairs in both runs below are shown.
    const ShownRepairs shown({&qt::logger(), &retriever.logger()});

    qt::TextToSQLQueryTransformer to_sql(processor(model, qt::DEFAULT_SYSTEM_PROMPT), {}, "sqlite",
                                         processor(model, qt::DEFAULT_RETRY_SYSTEM_PROMPT), {}, 2,
                                         {"query", "schema"});
    // The inner dict carries both the question and the schema, matching the two input names given
    // to the transformer.
    Dict question{{"query", Value::dict({{"query", "Which cats are older than five?"}, {"schema", kSchema}})},
                  {"event_emitter", Value(emitter)}};
    const Value statements = co_await to_sql.run(std::move(question));

    // Only the first statement runs. With "return_query" set, the result is a two-item list: the
    // statement that ran, then the rows.
    Dict kwargs{{"query", statements.as_list().front()}, {"return_query", true}, {"event_emitter", Value(emitter)}};
    const Value result = co_await retriever.run(std::move(kwargs));

    std::cout << "Statement that ran: " << result.as_list()[0].str() << "\nRows:\n"
              << result.as_list()[1].str() << "\n";
}

}  // namespace examples
