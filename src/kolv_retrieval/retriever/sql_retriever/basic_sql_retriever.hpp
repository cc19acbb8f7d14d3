// BasicSQLRetriever: runs a statement on a SQL data store and, when it fails, has a language model
// repair it, up to `max_retries` times.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_retrieval/retriever/sql_retriever/sql_retriever.hpp"

namespace kolv_retrieval::retriever::sql_retriever {

// A system prompt for the repair processor a caller hands in; its placeholders {query} and
// {error_message} are the variables of every repair request.
inline constexpr char DEFAULT_RETRYER_SYSTEM_PROMPT[] =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert SQL troubleshooter. Fix SQL queries based on provided error messages.\n"
    "\n"
    "Guidelines:\n"
    "1. Analyze the query and error message to identify issues.\n"
    "2. Correct syntax, references, and logic while optimizing the query.\n"
    "3. Provide assumptions if context is missing.\n"
    "4. Ensure the corrected query resolves the error.\n"
    "\n"
    "Input:\n"
    "- Query: {query}\n"
    "- Error Message: {error_message}\n"
    "\n"
    "Output:\n"
    "- Corrected SQL query.\n"
    "</SYSTEM INSTRUCTION>";

class BasicSQLRetriever : public BaseSQLRetriever {
public:
    // InvalidArgumentError when `max_retries` is positive and there is no request processor.
    explicit BasicSQLRetriever(SQLDataStorePtr sql_data_store, LMRequestProcessorPtr lm_request_processor = nullptr,
                               ExtractFunc extract_func = {}, std::int64_t max_retries = 0,
                               PreprocessQueryFunc preprocess_query_func = {});

    // Repairs a run may make; a run executes at most `max_retries` + 1 statements.
    std::int64_t max_retries() const noexcept { return max_retries_; }

    // Executes `query` after preprocessing. A failed attempt (numbered from 0) is logged at debug
    // level and, while attempts remain, the statement is repaired: the request processor gets
    // "query" and "error_message" followed by `prompt_kwargs`, its output goes through the
    // extractor and the code-fence clean-up. `prompt_kwargs` is read at the first repair only: one
    // that is neither a map nor None ends the run there with a TypeError. When every attempt fails: InvalidArgumentError
    // "Failed to retrieve data after <max_retries> attempts.". Errors of a repair end the run,
    // with the attempt's error as their cause. A cancellation is never a failed attempt.
    kolv_core::Task<kolv_core::Value> retrieve(std::string query, kolv_core::Value event_emitter = {},
                                               kolv_core::Value prompt_kwargs = {},
                                               bool return_query = false) const override;

    // The logger named after the instance's class.
    spdlog::logger& logger() const;

private:
    kolv_core::Task<kolv_core::Value> execute(std::string statement, bool return_query) const;
    kolv_core::Task<std::string> repair(std::string statement, std::exception_ptr failure,
                                        kolv_core::Value prompt_kwargs) const;

    std::int64_t max_retries_;
    mutable std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace kolv_retrieval::retriever::sql_retriever
