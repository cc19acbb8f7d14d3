/*
 * Sends one language-model request per input through the base's _process_each and turns each
 * extracted output into at most one query text, kept paired with the input it came from. transform
 * drops the inputs, while _transform_with_inputs keeps them for subclasses that need each text's
 * source.
 */
#include "kolv_retrieval/query_transformer/one_to_one_query_transformer.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_retrieval::query_transformer {

using kolv_core::List;
using kolv_core::Task;
using kolv_core::Value;

namespace {

// The one text an extracted value stands for: a list gives its first item (the rest is never
// examined) and an empty list gives nothing.
std::optional<Value> one_text(const Value& extracted) {
    // Works on a copy so that a list can be replaced by its first item. A non-string item, or any
    // value that is neither a list nor a string, raises InvalidArgumentError.
    Value value = extracted;
    if (value.is_list()) {
        const List& items = value.as_list();
        if (items.empty()) return std::nullopt;
        value = items.front();
    }
    if (!value.is_str()) {
        throw kolv_core::InvalidArgumentError("Expected string but got " + value.type_form() + ": " + value.str());
    }
    return value;
}

}  // namespace

OneToOneQueryTransformer::OneToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor,
                                                   ExtractFunc extract_func)
    : BaseQueryTransformer(std::move(lm_request_processor), std::move(extract_func)) {}

Task<Value> OneToOneQueryTransformer::transform(Value query) {
    std::vector<Generated> generated = co_await _transform_with_inputs(std::move(query));
    List results;
    for (Generated& one : generated) results.push_back(std::move(one.text));
    co_return Value(std::move(results));
}

Task<std::vector<OneToOneQueryTransformer::Generated>> OneToOneQueryTransformer::_transform_with_inputs(
    Value query) {
    // This is the same split that _process_each makes, so inputs[i] is the input behind
    // outputs[i]. For example, inputs ["a","b"] whose outputs extract to [] and "x" give a single
    // entry: text "x" with input "b".
    const List inputs = _inputs_of(query);
    const List outputs = co_await _process_each(std::move(query));
    std::vector<Generated> generated;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::optional<Value> text = one_text(extract_func()(outputs[i]));
        if (text) generated.push_back(Generated{std::move(*text), inputs[i]});
    }
    co_return generated;
}

}  // namespace kolv_retrieval::query_transformer
