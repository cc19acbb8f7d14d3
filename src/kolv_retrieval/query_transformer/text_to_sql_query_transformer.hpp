// TextToSQLQueryTransformer: turns each input query into one SQL statement through a language
// model, validates its syntax in a SQL dialect and has a statement that fails repaired through a
// second request processor, up to a retry count.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_retrieval/query_transformer/one_to_one_query_transformer.hpp"

namespace kolv_retrieval::query_transformer {

// The logger of this module ("kolv_retrieval.query_transformer.text_to_sql_query_transformer"),
// shared by all instances.
spdlog::logger& logger();

// A system prompt for generation; placeholders {query} and {schema}.
inline constexpr char DEFAULT_SYSTEM_PROMPT[] =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert at converting natural language queries into optimized SQL queries based on a given database "
    "schema.\n"
    "\n"
    "Guidelines:\n"
    "1. Analyze the input query to understand the intent.\n"
    "2. Use the schema to identify correct tables, columns, and relationships.\n"
    "3. Generate valid, optimized SQL adhering to standard syntax.\n"
    "4. Address ambiguities by noting assumptions or clarifications.\n"
    "\n"
    "Input:\n"
    "- Query: A natural language question.\n"
    "{query}\n"
    "- Schema: Tables, columns, and relationships.\n"
    "{schema}\n"
    "\n"
    "Output:\n"
    "- The SQL query, formatted and efficient.\n"
    "</SYSTEM INSTRUCTION>";

// A system prompt for repair; placeholders {query}, {failed_query}, {error_message} and {schema}.
inline constexpr char DEFAULT_RETRY_SYSTEM_PROMPT[] =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert at debugging and fixing SQL queries based on error messages and database schema.\n"
    "\n"
    "Guidelines:\n"
    "1. Carefully analyze the SQL error message to understand the specific issue.\n"
    "2. Examine the failed SQL query and identify syntax errors, incorrect table/column references, or logical "
    "problems.\n"
    "3. Use the schema to verify correct table names, column names, and relationships.\n"
    "4. Generate a corrected SQL query that resolves the specific error while maintaining the original query "
    "intent.\n"
    "5. Ensure the fixed query adheres to standard SQL syntax and is optimized.\n"
    "6. Do not output anything other than the corrected SQL query.\n"
    "\n"
    "Input:\n"
    "- Original Query: The natural language question that was being converted to SQL.\n"
    "{query}\n"
    "- Failed SQL: The SQL query that produced an error.\n"
    "{failed_query}\n"
    "- Error Message: The specific error returned by the database.\n"
    "{error_message}\n"
    "- Schema: Tables, columns, and relationships.\n"
    "{schema}\n"
    "\n"
    "Output:\n"
    "- A corrected SQL query.\n"
    "</SYSTEM INSTRUCTION>";

class TextToSQLQueryTransformer : public OneToOneQueryTransformer {
public:
    // `max_retries` null counts as 0; a positive one needs `retry_lm_request_processor`
    // (InvalidArgumentError otherwise). An empty `retry_extract_func` falls back to the default of
    // the instance's class. `dialect` is handed to `validate_query` as it is.
    explicit TextToSQLQueryTransformer(LMRequestProcessorPtr lm_request_processor, ExtractFunc extract_func = {},
                                       std::string dialect = "postgres",
                                       LMRequestProcessorPtr retry_lm_request_processor = nullptr,
                                       ExtractFunc retry_extract_func = {},
                                       std::optional<std::int64_t> max_retries = 0,
                                       std::vector<std::string> retry_params = {});

    std::int64_t max_retries() const noexcept { return max_retries_; }
    const std::string& dialect() const noexcept { return dialect_; }
    const LMRequestProcessorPtr& retry_lm_request_processor() const noexcept { return retry_lm_request_processor_; }
    // The repair extractor in force: the caller's, or the default of the instance's class.
    const ExtractFunc& retry_extract_func() const;
    // Keys of the input passed on to a repair request.
    const std::vector<std::string>& retry_params() const noexcept { return retry_params_; }

    // The one-to-one transformation, then each statement validated (and repaired) in turn against
    // the input it was generated from. The first statement that stays invalid ends the call.
    kolv_core::Task<kolv_core::Value> transform(kolv_core::Value query) override;

    // The formatted statement once it validates. A failed validation (attempts counted from 1 in
    // the debug line) is repaired while attempts remain, with "failed_query", "error_message" and
    // the entries of `query` (or {"query": query} for a text) listed in `retry_params`. When none
    // validates: InvalidArgumentError "Failed to generate a valid query after <max_retries> retries".
    kolv_core::Task<std::string> _validate_with_retry(std::string sql_query, kolv_core::Value query) const;

private:
    kolv_core::Task<std::string> repair(std::string formatted, std::exception_ptr failure,
                                        kolv_core::Value query) const;
    kolv_core::Dict repair_prompt_kwargs(const std::string& formatted, const std::string& error_message,
                                         const kolv_core::Value& query) const;

    std::int64_t max_retries_;
    std::string dialect_;
    LMRequestProcessorPtr retry_lm_request_processor_;
    mutable ExtractFunc retry_extract_func_;
    std::vector<std::string> retry_params_;
};

}  // namespace kolv_retrieval::query_transformer
