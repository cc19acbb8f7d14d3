/*
 * Builds prompt variables from the query and the extra named values, and sends one request through
 * the shared language-model processor. Every outcome other than a map answer or a cancellation
 * becomes a new empty map. `request` copies the processor pointer, so the processor stays alive
 * for the awaited call even if the public field is replaced meanwhile.
 */
#include "kolv_retrieval/retrieval_parameter_extractor/lm_based_retrieval_parameter_extractor.hpp"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kolv_core/errors.hpp"

namespace kolv_retrieval::retrieval_parameter_extractor {

namespace {

namespace asio = boost::asio;
using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;

Dict prompt_kwargs_of(std::string query, const Dict& kwargs) {
    // "query" is inserted first, so it leads the variables; the duplicate check made before this
    // call keeps an extra value from overwriting it.
    Dict prompt_kwargs{{"query", std::move(query)}};
    for (const auto& [name, value] : kwargs) prompt_kwargs.set(name, value);
    return prompt_kwargs;
}

Value new_empty_map() { return Value(Dict{}); }

}  // namespace

LMBasedRetrievalParameterExtractor::LMBasedRetrievalParameterExtractor(LMRequestProcessorPtr lm_request_processor,
                                                                       Value validator)
    : BaseRetrievalParameterExtractor(std::move(validator)), lm_request_processor(std::move(lm_request_processor)) {}

Task<Value> LMBasedRetrievalParameterExtractor::_extract_parameters(std::string query, Dict kwargs) {
    _check_extra_named_values(kwargs, "_extract_parameters");
    Dict prompt_kwargs = prompt_kwargs_of(std::move(query), kwargs);
    std::exception_ptr failure;
    try {
        Value response = co_await request(std::move(prompt_kwargs));
        // A non-map answer, such as a list or a text, gives a new empty map.
        co_return response.is_dict() ? response : new_empty_map();
    } catch (...) {
        failure = std::current_exception();
    }
    // A processor may turn the caller's cancellation into an error of its own; it is still no failure.
    const asio::cancellation_type run_state = (co_await asio::this_coro::cancellation_state).cancelled();
    kolv_core::rethrow_if_cancellation(failure, run_state);
    co_return new_empty_map();
}

// Holds the processor for as long as the request runs.
Task<Value> LMBasedRetrievalParameterExtractor::request(Dict prompt_kwargs) const {
    const LMRequestProcessorPtr processor = lm_request_processor;
    // This is thrown inside the try of `_extract_parameters`, so a missing processor also ends as
    // an empty map.
    if (!processor) throw kolv_core::InvalidArgumentError("No language-model request processor", nullptr);
    co_return co_await processor->process(std::move(prompt_kwargs));
}

}  // namespace kolv_retrieval::retrieval_parameter_extractor
