// JSON Schema validation of values (drafts 3, 4 and 7; valijson reads the schema).
//
// A schema is a text-keyed map; it is compiled once into a `CompiledSchema`, which then validates
// any number of values. A schema without "$schema" follows draft 7; a "$schema" naming a draft
// that the validator does not implement is a SchemaError, never a silent pass.
//
// Limits: "format" is an annotation and checks nothing; "pattern" and "patternProperties" are
// matched with PCRE2 as close to ECMAScript as it allows, within one budget of steps for a
// validation (see pattern.hpp); "$ref" reaches only inside the schema ("#..."). A value nested
// past kolv_core::MAX_VALUE_DEPTH (a recursive schema counts one level per subschema it applies),
// or a schema whose subschemas nest, references followed, past a tenth of it, raises
// kolv_core::RecursionError.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kolv_core/errors.hpp"
#include "kolv_core/value.hpp"

namespace kolv_json_schema {

// A failure lists at most this many violations, the first found.
inline constexpr std::size_t MAX_LISTED_VIOLATIONS = 100;

// A schema may expand to at most this many subschemas as valijson reads it (a schema reached by
// references counted once per place it is read); past it the schema is refused.
inline constexpr std::size_t MAX_SUBSCHEMAS = 50'000;

// One violation: where (a JSON path such as "$.filters[0].operator") and what.
struct Failure {
    std::string path;
    std::string description;
};

// A value violates a schema. The message lists the violations, one per line, with their paths:
// all of them, or, given more than MAX_LISTED_VIOLATIONS, the first ones only, saying so; only
// those are kept.
class ValidationError : public kolv_core::InvalidArgumentError {
public:
    explicit ValidationError(std::vector<Failure> failures);
    const std::vector<Failure>& failures() const noexcept { return failures_; }

private:
    std::vector<Failure> failures_;
};

// A schema that cannot be used: not a map, an unknown draft, a keyword of the wrong shape, a
// pattern PCRE2 cannot compile, a reference outside the schema, or a subschema that applies
// itself to the same value without end (`{"$ref": "#"}`, `{"allOf": [{"$ref": "#"}]}`).
class SchemaError : public kolv_core::InvalidArgumentError {
    using InvalidArgumentError::InvalidArgumentError;
};

class CompiledSchema {
public:
    // Compiles `schema` (a map); SchemaError when it cannot be used, RecursionError when its
    // subschemas nest (references followed) past MAX_VALUE_DEPTH / 10.
    explicit CompiledSchema(const kolv_core::Value& schema);
    ~CompiledSchema();
    CompiledSchema(const CompiledSchema&) = delete;
    CompiledSchema& operator=(const CompiledSchema&) = delete;

    // True when `schema` holds, at this moment, exactly what this schema was compiled from: the
    // same entries at every level, texts, booleans and numbers told apart by kind, NaN equal to
    // NaN. Walks the map without copying it, so a caller can cheaply learn whether a shared map
    // changed in place.
    bool compiled_from(const kolv_core::Value& schema) const;

    // Raises ValidationError when `instance` violates the schema, also when its patterns cannot be
    // matched within the validation's MAX_MATCH_STEPS (pattern.hpp; listing the violations of a
    // failing value has a budget of its own). The value is read in place, only as far as the
    // schema looks; a host object in it (a chunk, a record) is a value of no JSON type, which
    // satisfies every keyword but "type", "enum" and "const". RecursionError past the nesting limit.
    void validate(const kolv_core::Value& instance) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Compiles `schema` and validates `instance` against it.
void validate(const kolv_core::Value& instance, const kolv_core::Value& schema);

}  // namespace kolv_json_schema
