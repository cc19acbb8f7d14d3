/*
 * Expands each input query into any number of texts. Every output of _process_each is run through
 * the extract function, and all of its texts are appended, in output order, to one flat list.
 */
#include "kolv_retrieval/query_transformer/one_to_many_query_transformer.hpp"

#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_retrieval::query_transformer {

using kolv_core::List;
using kolv_core::Task;
using kolv_core::Value;

namespace {

// Appends every text an extracted value holds: a text, or all items of a list of texts.
void append_all(const Value& extracted, List& results) {
    BaseQueryTransformer::_check_texts(extracted);
    if (extracted.is_str()) {
        results.push_back(extracted);
        return;
    }
    const List& items = extracted.as_list();
    // A list's items are spliced in, not nested, so outputs ["a", "b"] and "c" give ["a", "b",
    // "c"].
    results.insert(results.end(), items.begin(), items.end());
}

}  // namespace

OneToManyQueryTransformer::OneToManyQueryTransformer(LMRequestProcessorPtr lm_request_processor,
                                                     ExtractFunc extract_func)
    : BaseQueryTransformer(std::move(lm_request_processor), std::move(extract_func)) {}

Task<Value> OneToManyQueryTransformer::transform(Value query) {
    const List outputs = co_await _process_each(std::move(query));
    List results;
    for (const Value& output : outputs) append_all(extract_func()(output), results);
    co_return Value(std::move(results));
}

// Points the base hook at this class's own default extract function.
ExtractFunc OneToManyQueryTransformer::_class_default_extract_func() const {
    return &OneToManyQueryTransformer::_default_extract_func;
}

Value OneToManyQueryTransformer::_default_extract_func(const Value& result) {
    Value extracted = BaseQueryTransformer::_default_extract_func(result);
    // A text "q" from the base default becomes ["q"]; anything else is returned as the base gave
    // it.
    if (extracted.is_str()) return Value(List{std::move(extracted)});
    return extracted;
}

}  // namespace kolv_retrieval::query_transformer
