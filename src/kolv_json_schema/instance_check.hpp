// Validation of a value in place against a schema read by valijson: the value is never converted
// to JSON. A host object (a chunk, a record) is a value of no JSON type: it satisfies every
// keyword that does not constrain it and fails "type", "enum" and "const".
//
// Each subschema applied is counted as a level of NestingGuard, so a value or a recursive schema
// nested past MAX_VALUE_DEPTH raises RecursionError; the verdict of a subschema reached from more
// than one place is kept, per value, for the validation, so branching keywords ("anyOf", "allOf",
// ...) over shared or recursive subschemas check each value once per subschema.
#pragma once

#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_json_schema/schema_graph.hpp"
#include "kolv_json_schema/validator.hpp"

namespace valijson {
class Subschema;
}

namespace kolv_json_schema {

// Whether `instance` conforms; stops at the first violation.
bool conforms(const valijson::Subschema& root, const SchemaFacts& facts, const kolv_core::Value& instance);

// The violations, in the order of the schema's keywords: every one, or the first
// MAX_LISTED_VIOLATIONS + 1 (the search stops there); empty when `instance` conforms. Inside
// "anyOf", "oneOf", "not", "contains", "propertyNames" and the condition of "if", one violation
// stands for the keyword.
std::vector<Failure> violations(const valijson::Subschema& root, const SchemaFacts& facts,
                                const kolv_core::Value& instance);

}  // namespace kolv_json_schema
