// The default retrieval-parameter rules as record models. Each model class is built once, when
// the program starts; DefaultRetrievalSchema nests FilterCondition and SortCondition themselves.
#pragma once

#include "kolv_record_model/base_model.hpp"
#include "kolv_record_model/text_enum.hpp"

namespace kolv_retrieval::retrieval_parameter_extractor::validator {

// Valid filter operators. Each member is a text equal to its value.
struct FilterOperator {
    static constexpr char EQUALS[] = "eq";
    static constexpr char NOT_EQUALS[] = "neq";
    static constexpr char GREATER_THAN[] = "gt";
    static constexpr char GREATER_THAN_EQUALS[] = "gte";
    static constexpr char LESS_THAN[] = "lt";
    static constexpr char LESS_THAN_EQUALS[] = "lte";
    static constexpr char IN[] = "in";
    static constexpr char NOT_IN[] = "nin";
    static constexpr char LIKE[] = "like";

    // The members in declaration order, with the description, as record models read them.
    static const kolv_record_model::TextEnumPtr& enumeration();
};

// Valid sort orders. Each member is a text equal to its value.
struct SortOrder {
    static constexpr char ASCENDING[] = "asc";
    static constexpr char DESCENDING[] = "desc";

    static const kolv_record_model::TextEnumPtr& enumeration();
};

namespace detail {
kolv_record_model::ModelPtr build_filter_condition();
kolv_record_model::ModelPtr build_sort_condition();
kolv_record_model::ModelPtr build_default_retrieval_schema_model(const kolv_record_model::ModelPtr& filter_condition,
                                                                 const kolv_record_model::ModelPtr& sort_condition);
}  // namespace detail

// Model for a single filter condition: "field" (text), "operator" (FilterOperator), "value" (a
// text, integer, floating-point number, boolean or list of any values, tried in that order).
inline const kolv_record_model::ModelPtr FilterCondition = detail::build_filter_condition();

// Model for a single sort condition: "field" (text) and "order" (SortOrder).
inline const kolv_record_model::ModelPtr SortCondition = detail::build_sort_condition();

// Default schema for retrieval parameters: "query" (text, required), "filters" and "sort"
// (lists of conditions or None; a fresh empty list when missing).
inline const kolv_record_model::ModelPtr DefaultRetrievalSchema =
    detail::build_default_retrieval_schema_model(FilterCondition, SortCondition);

}  // namespace kolv_retrieval::retrieval_parameter_extractor::validator
