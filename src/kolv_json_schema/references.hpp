// Checks of a schema's references before valijson reads it. valijson follows "$ref" by recursion
// and ends a cycle only where it meets a schema already read, so a reference that leads back to
// itself (`{"$ref": "#"}`, two definitions naming each other) would recurse without end, and a
// long chain of them as deep as it is long.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kolv_json_schema {

// Walks the schema as valijson reads it, following references, and respells every reference it
// follows canonically (one spelling per node of the schema), so that valijson, which keys what it
// read by the spelling, reads each schema once however the references to it are spelled.
// SchemaError for a reference that is not inside the schema ("#..."), that names nothing (saying
// where it stops naming anything), that leads back to itself through references alone, or for a
// schema that expands to more than MAX_SUBSCHEMAS subschemas as valijson reads it;
// RecursionError when valijson's reading would nest past a tenth of MAX_VALUE_DEPTH, for it takes
// that much more stack per level. Drops "id" from every schema it reads: with references inside
// the schema only, a resolution scope changes nothing but valijson's cache keys, and a relative
// one makes them grow at every turn of a cycle.
void check_references(nlohmann::json& schema);

}  // namespace kolv_json_schema
