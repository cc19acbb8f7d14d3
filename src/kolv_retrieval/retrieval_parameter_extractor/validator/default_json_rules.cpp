/*
 * Builds the default JSON Schemas for retrieval parameters as value maps. One describes a filter
 * condition and one a sort condition. A third describes the whole parameter map and nests the
 * first two as array items.
 */
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"

namespace kolv_retrieval::retrieval_parameter_extractor::validator::detail {

using kolv_core::Value;

Value build_filter_schema() {
    // A filter needs exactly "field", "operator" and "value". The operator must be one of the
    // listed comparison names, and `additionalProperties` false rejects any other key.
    return Value::dict({
        {"type", "object"},
        {"properties",
         Value::dict({
             {"field", Value::dict({{"type", "string"}})},
             {"operator", Value::dict({{"type", "string"},
                                       {"enum", Value::list({"eq", "neq", "gt", "gte", "lt", "lte", "in", "nin",
                                                             "like"})}})},
             {"value", Value::dict({{"type", Value::list({"string", "number", "array", "boolean"})}})},
         })},
        {"required", Value::list({"field", "operator", "value"})},
        {"additionalProperties", false},
    });
}

Value build_sort_schema() {
    // A sort needs a field and an order of "asc" or "desc", and no other key.
    return Value::dict({
        {"type", "object"},
        {"properties", Value::dict({
                           {"field", Value::dict({{"type", "string"}})},
                           {"order", Value::dict({{"type", "string"}, {"enum", Value::list({"asc", "desc"})}})},
                       })},
        {"required", Value::list({"field", "order"})},
        {"additionalProperties", false},
    });
}

// The item schemas are parameters, so a caller may nest other ones. Only "query" is required: a
// map holding just a query text passes, while "filters" and "sort" stay optional.
Value build_default_retrieval_schema(const Value& filter_schema, const Value& sort_schema) {
    return Value::dict({
        {"type", "object"},
        {"properties",
         Value::dict({
             {"query", Value::dict({{"type", "string"}, {"description", "The search query string"}})},
             {"filters", Value::dict({{"type", "array"},
                                      {"description", "List of filter conditions"},
                                      {"items", filter_schema}})},
             {"sort",
              Value::dict({{"type", "array"}, {"description", "List of sort conditions"}, {"items", sort_schema}})},
         })},
        {"required", Value::list({"query"})},
        {"additionalProperties", false},
    });
}

}  // namespace kolv_retrieval::retrieval_parameter_extractor::validator::detail
