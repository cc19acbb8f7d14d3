// OneToManyQueryTransformer: rewrites each input query into any number of queries through a
// language model, e.g. query expansion or decomposition.
#pragma once

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_retrieval/query_transformer/query_transformer.hpp"

namespace kolv_retrieval::query_transformer {

class OneToManyQueryTransformer : public BaseQueryTransformer {
public:
    explicit OneToManyQueryTransformer(LMRequestProcessorPtr lm_request_processor, ExtractFunc extract_func = {});

    // A text, a prompt-variable map, or a list of either: one request per input, all running
    // together. Every text of every extracted output is kept, flattened in input order.
    kolv_core::Task<kolv_core::Value> transform(kolv_core::Value query) override;

    // The base's default with a text wrapped in a one-element list.
    static kolv_core::Value _default_extract_func(const kolv_core::Value& result);

protected:
    ExtractFunc _class_default_extract_func() const override;
};

}  // namespace kolv_retrieval::query_transformer
