// The default retrieval-parameter rules as JSON Schemas. Each constant is built once, when the
// program starts; DEFAULT_RETRIEVAL_SCHEMA nests FILTER_SCHEMA and SORT_SCHEMA themselves, not
// copies. Nothing in the library changes them.
#pragma once

#include "kolv_core/value.hpp"

namespace kolv_retrieval::retrieval_parameter_extractor::validator {

namespace detail {
kolv_core::Value build_filter_schema();
kolv_core::Value build_sort_schema();
kolv_core::Value build_default_retrieval_schema(const kolv_core::Value& filter_schema,
                                                const kolv_core::Value& sort_schema);
}  // namespace detail

// One filter condition: "field" (text), "operator" (one of the nine operator texts), "value" (a
// text, number, list or boolean); all required, nothing else.
inline const kolv_core::Value FILTER_SCHEMA = detail::build_filter_schema();

// One sort condition: "field" (text) and "order" ("asc" or "desc"); both required, nothing else.
inline const kolv_core::Value SORT_SCHEMA = detail::build_sort_schema();

// The parameter map: "query" (text, required), "filters" and "sort" (lists of conditions).
inline const kolv_core::Value DEFAULT_RETRIEVAL_SCHEMA =
    detail::build_default_retrieval_schema(FILTER_SCHEMA, SORT_SCHEMA);

}  // namespace kolv_retrieval::retrieval_parameter_extractor::validator
