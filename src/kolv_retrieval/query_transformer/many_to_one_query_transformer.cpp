/*
 * Turns one or several queries into a single language-model request and keeps at most one text of
 * its answer. The query is first reduced to prompt variables, with any list of texts joined by the
 * combiner chosen at construction. The answer then goes through the extract function and is cut to
 * its first text.
 */
#include "kolv_retrieval/query_transformer/many_to_one_query_transformer.hpp"

#include <string>
#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_retrieval::query_transformer {

using kolv_core::Dict;
using kolv_core::List;
using kolv_core::Task;
using kolv_core::Value;

namespace {

// The one text an extracted value stands for: the first item of a list of texts, or a text.
List reduce_to_one(const Value& extracted) {
    // A text is wrapped as it is; any other value is read as a list after the check, so ["a", "b"]
    // gives ["a"] and [] gives [].
    BaseQueryTransformer::_check_texts(extracted);
    if (extracted.is_str()) return List{extracted};
    const List& items = extracted.as_list();
    return items.empty() ? List{} : List{items.front()};
}

}  // namespace

// An empty combiner falls back to _default_combine_func through the protected constructor.
ManyToOneQueryTransformer::ManyToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor,
                                                     ExtractFunc extract_func, CombineFunc combine_func)
    : ManyToOneQueryTransformer(std::move(lm_request_processor), std::move(extract_func), std::move(combine_func),
                                &ManyToOneQueryTransformer::_default_combine_func) {}

ManyToOneQueryTransformer::ManyToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor,
                                                     ExtractFunc extract_func, CombineFunc combine_func,
                                                     CombineFunc default_combine_func)
    : BaseQueryTransformer(std::move(lm_request_processor), std::move(extract_func)),
      combine_func_(combine_func ? std::move(combine_func) : std::move(default_combine_func)) {}

Task<Value> ManyToOneQueryTransformer::transform(Value query) {
    Dict prompt_kwargs = prompt_kwargs_of(query);
    const LMRequestProcessorPtr processor = _require_processor();
    // Exactly one request is made per call, whatever the number of input queries.
    const Value answer = co_await processor->process(std::move(prompt_kwargs));
    co_return Value(reduce_to_one(extract_func()(answer)));
}

Value ManyToOneQueryTransformer::_default_combine_func(const Value& queries) {
    std::string combined;
    const List& items = queries.as_list();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_str()) {
            throw kolv_core::TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                                       items[i].type_name() + " found");
        }
        // The separator goes only between items, so ["x", "y"] gives "x\n\ny" and an empty list
        // gives an empty text.
        if (i > 0) combined += "\n\n";
        combined += items[i].as_str();
    }
    return Value(std::move(combined));
}

Dict ManyToOneQueryTransformer::prompt_kwargs_of(const Value& query) const {
    if (query.is_str()) return Dict{{"query", query}};
    if (query.is_list()) return Dict{{"query", combine_func_(query)}};
    if (!query.is_dict()) {
        throw kolv_core::InvalidArgumentError("Unsupported query type: " + query.type_form());
    }
    Dict combined;
    for (const auto& [key, value] : query.as_dict()) {
        // Only list values are combined, so {"history": ["a", "b"], "lang": "en"} becomes
        // {"history": "a\n\nb", "lang": "en"}.
        combined.set(key, value.is_list() ? combine_func_(value) : value);
    }
    return combined;
}

}  // namespace kolv_retrieval::query_transformer
