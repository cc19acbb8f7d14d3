// OneToOneQueryTransformer: rewrites each input query into one query through a language model,
// e.g. step-back prompting or a hypothetical answer document.
#pragma once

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
    // For subclasses with a default extractor of their own.
    OneToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor, ExtractFunc extract_func,
                             ExtractFunc default_extract_func);
};

}  // namespace kolv_retrieval::query_transformer
