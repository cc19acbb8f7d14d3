#include "kolv_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/logger_manager.hpp"
#include "kolv_retrieval/utils/sql_utils.hpp"

namespace kolv_retrieval::retriever::sql_retriever {

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;

// Checked before the base is built, as the first step of construction.
LMRequestProcessorPtr require_processor(std::int64_t max_retries, LMRequestProcessorPtr processor) {
    if (max_retries > 0 && !processor) {
        throw kolv_core::InvalidArgumentError(
            "lm_request_processor must be provided when max_retries is greater than 0.");
    }
    return processor;
}

// "query" and "error_message", then the caller's entries, which replace those two in place.
Dict repair_prompt_kwargs(const std::string& statement, const std::string& error_message,
                          const Value& prompt_kwargs) {
    Dict variables{{"query", statement}, {"error_message", error_message}};
    if (prompt_kwargs.is_none()) return variables;
    if (!prompt_kwargs.is_dict()) throw kolv_core::TypeError("The `prompt_kwargs` must be of type `dict`.");
    for (const auto& [key, value] : prompt_kwargs.as_dict()) variables.set(key, value);
    return variables;
}

}  // namespace

BasicSQLRetriever::BasicSQLRetriever(SQLDataStorePtr sql_data_store, LMRequestProcessorPtr lm_request_processor,
                                     ExtractFunc extract_func, std::int64_t max_retries,
                                     PreprocessQueryFunc preprocess_query_func)
    : BaseSQLRetriever(std::move(sql_data_store), require_processor(max_retries, std::move(lm_request_processor)),
                       std::move(extract_func), std::move(preprocess_query_func)),
      max_retries_(max_retries) {}

Task<Value> BasicSQLRetriever::retrieve(std::string query, Value, Value prompt_kwargs, bool return_query) const {
    std::string statement = std::move(query);
    for (std::int64_t attempt = 0; attempt <= max_retries_; ++attempt) {
        std::exception_ptr failure;
        try {
            co_return co_await execute(statement, return_query);
        } catch (...) {
            failure = std::current_exception();
        }
        // A store may report its cancelled statement as an error of its own; it is still no failure.
        const auto run_state = (co_await boost::asio::this_coro::cancellation_state).cancelled();
        kolv_core::rethrow_if_cancellation(failure, run_state);
        logger().debug("Query execution failed on attempt " + std::to_string(attempt) + ": " +
                       kolv_core::error_message(failure));
        if (attempt < max_retries_) statement = co_await repair(std::move(statement), failure, prompt_kwargs);
    }
    throw kolv_core::InvalidArgumentError(
        "Failed to retrieve data after " + std::to_string(max_retries_) + " attempts.", nullptr);
}

// One attempt: the statement is preprocessed and executed; the pair keeps it as it was before.
Task<Value> BasicSQLRetriever::execute(std::string statement, bool return_query) const {
    const std::string sql = preprocess_query_func()(statement);
    // Held for the whole query, so the store outlives its own call.
    const SQLDataStorePtr store = sql_data_store();
    if (!store) throw kolv_core::TypeError("'NoneType' object has no attribute 'query'");
    const Value table(co_await store->query(sql));
    if (!return_query) co_return table;
    kolv_core::List pair{Value(std::move(statement)), table};
    co_return Value::tuple(std::move(pair));
}

// The next statement, from the request processor's answer to the failing one and its error.
Task<std::string> BasicSQLRetriever::repair(std::string statement, std::exception_ptr failure,
                                            Value prompt_kwargs) const {
    std::exception_ptr error;
    try {
        Dict variables = repair_prompt_kwargs(statement, kolv_core::error_message(failure), prompt_kwargs);
        const LMRequestProcessorPtr processor = lm_request_processor();
        const Value output = co_await processor->process(std::move(variables));
        const Value extracted = extract_func()(output);
        if (!extracted.is_str()) {
            throw kolv_core::InvalidArgumentError(
                "Expected a string but got " + extracted.type_form() + ": " + extracted.str(), failure);
        }
        co_return utils::format_sql_query(extracted.as_str());
    } catch (...) {
        error = std::current_exception();
    }
    kolv_core::rethrow_with_cause(error, failure);
}

spdlog::logger& BasicSQLRetriever::logger() const {
    if (!logger_) logger_ = kolv_core::utils::LoggerManager().get_logger(class_name());
    return *logger_;
}

}  // namespace kolv_retrieval::retriever::sql_retriever
