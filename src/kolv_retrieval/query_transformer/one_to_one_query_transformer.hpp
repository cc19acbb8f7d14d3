// OneToOneQueryTransformer: rewrites each input query into one query through a language model,
// e.g. step-back prompting or a hypothetical answer document.
#pragma once

#include <vector>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_retrieval/query_transformer/query_transformer.hpp"

namespace kolv_retrieval::query_transformer {

class OneToOneQueryTransformer : public BaseQueryTransformer {
public:
    explicit OneToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor, ExtractFunc extract_func = {});

    // A text, a prompt-variable map, or a list of either: one request per input, all running
    // together. Each extracted output gives one text (the first of a list), or none for an empty
    // list; the texts come in input order.
    kolv_core::Task<kolv_core::Value> transform(kolv_core::Value query) override;

protected:
    // One text of the transformation with the input it was generated from: the list's element
    // for a list query, the whole query otherwise.
    struct Generated {
        kolv_core::Value text;
        kolv_core::Value input;
    };

    // `transform`, keeping each text's input. An input whose extracted output is an empty list
    // gives no text, so the texts alone cannot be paired with the inputs by position.
    kolv_core::Task<std::vector<Generated>> _transform_with_inputs(kolv_core::Value query);
};

}  // namespace kolv_retrieval::query_transformer
