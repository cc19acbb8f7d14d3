/*
 * Passes queries through as a list without any language-model call.
 */
#include "kolv_retrieval/query_transformer/no_op_query_transformer.hpp"

namespace kolv_retrieval::query_transformer {

using kolv_core::List;
using kolv_core::Task;
using kolv_core::Value;

// No processor or extract function is held, since transform never uses them.
NoOpQueryTransformer::NoOpQueryTransformer() : BaseQueryTransformer(nullptr, nullptr) {}

Task<Value> NoOpQueryTransformer::transform(Value query) {
    if (query.is_str()) co_return Value(List{query});
    if (query.is_dict()) {
        List values;
        for (const auto& [key, value] : query.as_dict()) values.push_back(value);
        co_return Value(std::move(values));
    }
    // A list, or any other value, is returned unchanged.
    co_return query;
}

}  // namespace kolv_retrieval::query_transformer
