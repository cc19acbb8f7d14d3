// What a compiled schema needs beyond valijson's reading of it: its patterns, compiled with PCRE2,
// and the certainty that validation ends.
#pragma once

#include <unordered_set>

#include "kolv_json_schema/pattern.hpp"

namespace valijson {
class Subschema;
}

namespace kolv_json_schema {

struct SchemaFacts {
    PatternTable patterns;
    // The subschemas reached from more than one place (references, the root referred back to):
    // only these can meet the same value more than once, so only their verdicts are kept.
    std::unordered_set<const valijson::Subschema*> shared;
};

// Walks every subschema reachable from `root`. SchemaError for a pattern PCRE2 cannot compile, a
// "multipleOf" that is not above zero, and a schema that applies itself to the same value without
// end (through "allOf", "anyOf", "oneOf", "not", "if"/"then"/"else", schema dependencies or
// references), such as `{"allOf": [{"$ref": "#"}]}`.
SchemaFacts examine_schema(const valijson::Subschema& root);

}  // namespace kolv_json_schema
