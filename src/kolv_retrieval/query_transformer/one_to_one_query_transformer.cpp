#include "kolv_retrieval/query_transformer/one_to_one_query_transformer.hpp"

#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_retrieval::query_transformer {

using kolv_core::List;
using kolv_core::Task;
using kolv_core::Value;

namespace {

// Appends the one text an extracted value stands for: a list gives its first item (the rest is
// never examined) and an empty list gives nothing.
void append_one(const Value& extracted, List& results) {
    Value value = extracted;
    if (value.is_list()) {
        const List& items = value.as_list();
        if (items.empty()) return;
        value = items.front();
    }
    if (!value.is_str()) {
        throw kolv_core::InvalidArgumentError("Expected string but got " + value.type_form() + ": " + value.str());
    }
    results.push_back(value);
}

}  // namespace

OneToOneQueryTransformer::OneToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor,
                                                   ExtractFunc extract_func)
    : BaseQueryTransformer(std::move(lm_request_processor), std::move(extract_func)) {}

OneToOneQueryTransformer::OneToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor,
                                                   ExtractFunc extract_func, ExtractFunc default_extract_func)
    : BaseQueryTransformer(std::move(lm_request_processor), std::move(extract_func),
                           std::move(default_extract_func)) {}

Task<Value> OneToOneQueryTransformer::transform(Value query) {
    const List outputs = co_await _process_each(std::move(query));
    List results;
    for (const Value& output : outputs) append_one(extract_func()(output), results);
    co_return Value(std::move(results));
}

}  // namespace kolv_retrieval::query_transformer
