// JSON Schema validation of values (drafts 3, 4 and 7, through valijson).
//
// A schema is a text-keyed map; it is compiled once into a `CompiledSchema`, which then validates
// any number of values. A schema without "$schema" follows draft 7; a "$schema" naming a draft
// that the validator does not implement is a SchemaError, never a silent pass.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kolv_core/errors.hpp"
#include "kolv_core/value.hpp"

namespace kolv_json_schema {

// One violation: where (a JSON path such as "$.filters[0].operator") and what.
struct Failure {
    std::string path;
    std::string description;
};

// A value violates a schema. The message lists every violation, one per line, with its path.
class ValidationError : public kolv_core::InvalidArgumentError {
public:
    explicit ValidationError(std::vector<Failure> failures);
    const std::vector<Failure>& failures() const noexcept { return failures_; }

private:
    std::vector<Failure> failures_;
};

// A schema that cannot be used: not a map, an unknown draft, a keyword of the wrong shape.
class SchemaError : public kolv_core::InvalidArgumentError {
    using InvalidArgumentError::InvalidArgumentError;
};

class CompiledSchema {
public:
    // Compiles `schema` (a map); SchemaError when it cannot be used.
    explicit CompiledSchema(const kolv_core::Value& schema);
    ~CompiledSchema();
    CompiledSchema(const CompiledSchema&) = delete;
    CompiledSchema& operator=(const CompiledSchema&) = delete;

    // True when `schema` holds, at this moment, exactly what this schema was compiled from: the
    // same entries at every level, texts, booleans and numbers told apart by kind. Walks the map
    // without copying it, so a caller can cheaply learn whether a shared map changed in place.
    bool compiled_from(const kolv_core::Value& schema) const;

    // Raises ValidationError when `instance` violates the schema. The value is converted to JSON
    // once; one that holds a host object (a chunk, a record) has no JSON form and fails.
    void validate(const kolv_core::Value& instance) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Compiles `schema` and validates `instance` against it.
void validate(const kolv_core::Value& instance, const kolv_core::Value& schema);

}  // namespace kolv_json_schema
