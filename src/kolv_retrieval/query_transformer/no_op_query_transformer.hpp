// NoOpQueryTransformer: hands the input queries back as a list, without a language model.
#pragma once

#include <concepts>
#include <memory>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_retrieval/query_transformer/query_transformer.hpp"

namespace kolv_retrieval::query_transformer {

class NoOpQueryTransformer : public BaseQueryTransformer {
public:
    NoOpQueryTransformer();

    // A text gives a one-element list, a map the list of its values (not flattened); anything
    // else comes back as it is, the caller's own object. Never fails.
    kolv_core::Task<kolv_core::Value> transform(kolv_core::Value query) override;

    // Replaces the language-model factory: ignores every argument and returns a new `Self` made
    // without arguments, so it never fails. `Self` is always named, as for the factory it replaces.
    template <class Self, class... Args>
        requires std::derived_from<Self, NoOpQueryTransformer>
    static std::unique_ptr<Self> from_lm_components(Args&&...) {
        return std::make_unique<Self>();
    }
};

}  // namespace kolv_retrieval::query_transformer
