// ManyToOneQueryTransformer: combines several queries into one request to a language model and
// keeps at most one query of its answer, e.g. a conversation rewritten into a single query.
#pragma once

#include <functional>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_retrieval/query_transformer/query_transformer.hpp"

namespace kolv_retrieval::query_transformer {

// Joins a list of query texts into one text.
using CombineFunc = std::function<kolv_core::Value(const kolv_core::Value&)>;

class ManyToOneQueryTransformer : public BaseQueryTransformer {
public:
    // Empty `extract_func` / `combine_func` fall back to the class's defaults.
    explicit ManyToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor, ExtractFunc extract_func = {},
                                       CombineFunc combine_func = {});

    // The combiner in force.
    const CombineFunc& combine_func() const noexcept { return combine_func_; }

    // A text, a list of texts (combined into one) or a map whose list values are combined: one
    // request; the answer gives a list of zero or one text.
    kolv_core::Task<kolv_core::Value> transform(kolv_core::Value query) override;

    // The texts joined with "\n\n"; TypeError for an item that is not a text.
    static kolv_core::Value _default_combine_func(const kolv_core::Value& queries);

protected:
    // For subclasses with a default combiner of their own.
    ManyToOneQueryTransformer(LMRequestProcessorPtr lm_request_processor, ExtractFunc extract_func,
                              CombineFunc combine_func, CombineFunc default_combine_func);

private:
    // Prompt variables of the one request: `query` for a text or a combined list, else the map
    // with its list values combined.
    kolv_core::Dict prompt_kwargs_of(const kolv_core::Value& query) const;

    CombineFunc combine_func_;
};

}  // namespace kolv_retrieval::query_transformer
