/*
 * Builds on the one-to-one transformation: each generated statement is formatted and checked by
 * validate_query in the configured dialect. A failing statement is sent, with its error message
 * and the selected context fields, to the retry processor for a new one. Statements are handled
 * one after another, each keeping the input it came from so that repair prompts can carry that
 * input's fields. The constructor checks the retry settings before the base is built.
 */
#include "kolv_retrieval/query_transformer/text_to_sql_query_transformer.hpp"

#include <algorithm>
#include <utility>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/logger_manager.hpp"
#include "kolv_retrieval/utils/sql_utils.hpp"

namespace kolv_retrieval::query_transformer {

using kolv_core::Dict;
using kolv_core::List;
using kolv_core::Task;
using kolv_core::Value;

namespace {

// The generation processor, handed to the base once the retry settings pass: the check is the
// constructor's first step, before the base is built.
LMRequestProcessorPtr checked(LMRequestProcessorPtr lm_request_processor, std::int64_t max_retries,
                              const LMRequestProcessorPtr& retry_processor) {
    // A null or zero max_retries never needs a retry processor, since repair is only reached while
    // attempts remain.
    if (max_retries > 0 && !retry_processor) {
        throw kolv_core::InvalidArgumentError(
            "retry_lm_request_processor must be provided when max_retries is greater than 0.");
    }
    return lm_request_processor;
}

// The input a statement was generated from, as a map: itself, or {"query": the input}.
Dict context_map(const Value& query) {
    if (query.is_dict()) return query.as_dict();
    return Dict{{"query", query}};
}

}  // namespace

spdlog::logger& logger() {
    // A function-local static, so the logger is fetched once, on first use.
    static const std::shared_ptr<spdlog::logger> instance =
        kolv_core::utils::LoggerManager().get_logger("kolv_retrieval.query_transformer.text_to_sql_query_transformer");
    return *instance;
}

TextToSQLQueryTransformer::TextToSQLQueryTransformer(LMRequestProcessorPtr lm_request_processor,
                                                     ExtractFunc extract_func, std::string dialect,
                                                     LMRequestProcessorPtr retry_lm_request_processor,
                                                     ExtractFunc retry_extract_func,
                                                     std::optional<std::int64_t> max_retries,
                                                     std::vector<std::string> retry_params)
    : OneToOneQueryTransformer(
          checked(std::move(lm_request_processor), max_retries.value_or(0), retry_lm_request_processor),
          std::move(extract_func)),
      max_retries_(max_retries.value_or(0)),
      dialect_(std::move(dialect)),
      retry_lm_request_processor_(std::move(retry_lm_request_processor)),
      retry_extract_func_(std::move(retry_extract_func)),
      retry_params_(std::move(retry_params)) {}

const ExtractFunc& TextToSQLQueryTransformer::retry_extract_func() const {
    if (!retry_extract_func_) retry_extract_func_ = _class_default_extract_func();
    return retry_extract_func_;
}

Task<Value> TextToSQLQueryTransformer::transform(Value query) {
    const std::vector<Generated> generated = co_await _transform_with_inputs(std::move(query));
    List validated;
    for (const Generated& one : generated) {
        // Awaited one at a time, so a throw here discards the statements already validated. The
        // text is a string, as one_text guarantees.
        std::string sql = co_await _validate_with_retry(one.text.as_str(), one.input);
        validated.emplace_back(std::move(sql));
    }
    co_return Value(std::move(validated));
}

Task<std::string> TextToSQLQueryTransformer::_validate_with_retry(std::string sql_query, Value query) const {
    std::string current = std::move(sql_query);
    // Runs max_retries_ + 1 attempts. With 2, validation runs up to three times, with a repair
    // after the first and second failures; the third failure breaks out to the error.
    for (std::int64_t attempt = 0; attempt <= max_retries_; ++attempt) {
        std::string formatted = utils::format_sql_query(current);
        std::exception_ptr failure;
        try {
            utils::validate_query(formatted, dialect_);
            co_return formatted;
        } catch (...) {
            // The exception is stored and handled after the catch block, because a coroutine
            // cannot co_await inside a handler.
            failure = std::current_exception();
        }
        // A cancellation leaves at once instead of counting as a failed attempt.
        kolv_core::rethrow_if_cancellation(failure);
        logger().debug("Query validation failed on attempt " + std::to_string(attempt + 1) + ": " +
                       kolv_core::error_message(failure));
        if (attempt == max_retries_) break;
        current = co_await repair(std::move(formatted), failure, query);
    }
    throw kolv_core::InvalidArgumentError(
        "Failed to generate a valid query after " + std::to_string(max_retries_) + " retries", nullptr);
}

// The repair processor's statement for the failing one, as its extractor gives it.
Task<std::string> TextToSQLQueryTransformer::repair(std::string formatted, std::exception_ptr failure,
                                                    Value query) const {
    std::exception_ptr error;
    try {
        Dict variables = repair_prompt_kwargs(formatted, kolv_core::error_message(failure), query);
        // The local shared owner keeps the processor alive across the await. It is non-null here
        // because repair runs only when max_retries_ > 0, and the constructor then requires a
        // retry processor.
        const LMRequestProcessorPtr processor = retry_lm_request_processor_;
        const Value output = co_await processor->process(std::move(variables));
        const Value extracted = retry_extract_func()(output);
        if (!extracted.is_str()) {
            throw kolv_core::InvalidArgumentError(
                "Expected a string but got " + extracted.type_form() + ": " + extracted.str(), failure);
        }
        co_return extracted.as_str();
    } catch (...) {
        error = std::current_exception();
    }
    // Any failure of the repair step, from building the prompt to the type check, is passed on
    // together with the validation failure that led to it.
    kolv_core::rethrow_with_cause(error, failure);
}

// "failed_query" and "error_message", then the context's entries listed in `retry_params`, in the
// context's order; a listed "failed_query" or "error_message" replaces that value in place.
Dict TextToSQLQueryTransformer::repair_prompt_kwargs(const std::string& formatted, const std::string& error_message,
                                                     const Value& query) const {
    // For example, retry_params ["schema"] with the input {"query": "q", "schema": "s"} adds only
    // "schema". A text input "q" only ever offers "query".
    Dict variables{{"failed_query", formatted}, {"error_message", error_message}};
    for (const auto& [key, value] : context_map(query)) {
        if (std::find(retry_params_.begin(), retry_params_.end(), key) != retry_params_.end()) {
            variables.set(key, value);
        }
    }
    return variables;
}

}  // namespace kolv_retrieval::query_transformer
