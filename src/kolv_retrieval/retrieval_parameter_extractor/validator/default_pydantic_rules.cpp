/*
 * Builds the record-model form of the default retrieval rules: two text enumerations (filter
 * operators and sort orders) and three models that use them. Each enumeration is made on the first
 * call to its accessor and kept in a function-local static. The two condition models refer to
 * those enumerations. The retrieval-schema model uses whichever condition models it is given as
 * the element types of its two lists. All three models record the same module name.
 */
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"

#include <memory>

namespace kolv_retrieval::retrieval_parameter_extractor::validator {

namespace {

using kolv_core::Value;
using kolv_record_model::BaseModel;
using kolv_record_model::Field;
using kolv_record_model::FieldType;
using kolv_record_model::ModelPtr;
using kolv_record_model::TextEnum;

// Module path recorded on each of the three models built below.
constexpr char kModule[] = "kolv_retrieval.retrieval_parameter_extractor.validator.default_pydantic_rules";

}  // namespace

const kolv_record_model::TextEnumPtr& FilterOperator::enumeration() {
    // A function-local static, so C++ builds it once, on the first call, and every later call
    // returns the same pointer; each member name pairs with its short text, EQUALS with "eq".
    static const kolv_record_model::TextEnumPtr values = std::make_shared<const TextEnum>(
        "FilterOperator", "Valid filter operators.",
        std::vector<TextEnum::Member>{{"EQUALS", EQUALS},
                                      {"NOT_EQUALS", NOT_EQUALS},
                                      {"GREATER_THAN", GREATER_THAN},
                                      {"GREATER_THAN_EQUALS", GREATER_THAN_EQUALS},
                                      {"LESS_THAN", LESS_THAN},
                                      {"LESS_THAN_EQUALS", LESS_THAN_EQUALS},
                                      {"IN", IN},
                                      {"NOT_IN", NOT_IN},
                                      {"LIKE", LIKE}});
    return values;
}

// Built once on the first call, like the filter operators; ASCENDING pairs with "asc" and
// DESCENDING with "desc".
const kolv_record_model::TextEnumPtr& SortOrder::enumeration() {
    static const kolv_record_model::TextEnumPtr values = std::make_shared<const TextEnum>(
        "SortOrder", "Valid sort orders.",
        std::vector<TextEnum::Member>{{"ASCENDING", ASCENDING}, {"DESCENDING", DESCENDING}});
    return values;
}

namespace detail {

ModelPtr build_filter_condition() {
    // The list member takes elements of any type, so a mixed list such as ["a", 1] is a valid
    // value.
    const FieldType value = FieldType::union_of({FieldType::text(), FieldType::integer(), FieldType::floating(),
                                                 FieldType::boolean(), FieldType::list_of(FieldType::any())});
    return std::make_shared<BaseModel>(
        "FilterCondition", "Model for a single filter condition.",
        std::vector<Field>{Field::required("field", FieldType::text(), "Field name to filter on"),
                           Field::required("operator", FieldType::enumeration(FilterOperator::enumeration()),
                                           "Filter operator"),
                           Field::required("value", value, "Value to filter by")},
        kModule);
}

ModelPtr build_sort_condition() {
    return std::make_shared<BaseModel>(
        "SortCondition", "Model for a single sort condition.",
        std::vector<Field>{Field::required("field", FieldType::text(), "Field name to sort by"),
                           Field::required("order", FieldType::enumeration(SortOrder::enumeration()), "Sort order")},
        kModule);
}

ModelPtr build_default_retrieval_schema_model(const ModelPtr& filter_condition, const ModelPtr& sort_condition) {
    // optional wraps the list, so None is accepted as well as a list of filter conditions.
    const FieldType filters = FieldType::optional(FieldType::list_of(FieldType::model(filter_condition)));
    const FieldType sort = FieldType::optional(FieldType::list_of(FieldType::model(sort_condition)));
    // Only "query" is required; both list fields start from Value::list() when the input leaves
    // them out.
    return std::make_shared<BaseModel>(
        "DefaultRetrievalSchema", "Default schema for retrieval parameters.",
        std::vector<Field>{Field::required("query", FieldType::text(), "The search query string"),
                           Field::with_default("filters", filters, Value::list(), "List of filter conditions"),
                           Field::with_default("sort", sort, Value::list(), "List of sort conditions")},
        kModule);
}

}  // namespace detail

}  // namespace kolv_retrieval::retrieval_parameter_extractor::validator
