// What a compiled schema needs beyond valijson's reading of it: its patterns, compiled with PCRE2,
// and the certainty that validation ends.
#pragma once

#include "kolv_json_schema/pattern.hpp"

namespace valijson {
class Subschema;
}

namespace kolv_json_schema {

// Walks every subschema reachable from `root`. SchemaError for a pattern PCRE2 cannot compile, a
// "multipleOf" that is not above zero, and a schema that applies itself to the same value without
// end (through "allOf", "anyOf", "oneOf", "not", "if"/"then"/"else", schema dependencies or
// references), such as `{"allOf": [{"$ref": "#"}]}`.
PatternTable examine_schema(const valijson::Subschema& root);

}  // namespace kolv_json_schema
