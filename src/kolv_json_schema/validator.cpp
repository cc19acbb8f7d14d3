/*
 * Turns a schema value into nlohmann JSON, has valijson read a copy of it under the draft its
 * "$schema" names, and keeps what examine_schema finds about it. CompiledSchema holds all three in
 * its Impl: the source JSON for compiled_from, the valijson schema and the facts for validation.
 * Validation first runs a quick conforms pass and builds the list of violations only when that
 * pass fails. The error's message is capped at MAX_LISTED_VIOLATIONS entries.
 */
#include "kolv_json_schema/validator.hpp"

#include <cmath>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>

#include "kolv_json_schema/instance_check.hpp"
#include "kolv_json_schema/references.hpp"
#include "kolv_json_schema/schema_graph.hpp"

namespace kolv_json_schema {

namespace {

using Json = nlohmann::json;
using kolv_core::Value;

// Drafts by the identifier of their meta-schema, with or without the "#" and the scheme's "s".
std::optional<valijson::SchemaParser::Version> draft_named(std::string_view uri) {
    if (uri.ends_with("#")) uri.remove_suffix(1);
    if (uri.starts_with("https://")) uri.remove_prefix(8);
    if (uri.starts_with("http://")) uri.remove_prefix(7);
    if (uri == "json-schema.org/draft-03/schema") return valijson::SchemaParser::kDraft3;
    if (uri == "json-schema.org/draft-04/schema") return valijson::SchemaParser::kDraft4;
    if (uri == "json-schema.org/draft-07/schema") return valijson::SchemaParser::kDraft7;
    return std::nullopt;
}

// With no "$schema" the schema is read as draft 7. A "$schema" that is not a string, or names an
// unlisted draft, falls through to the SchemaError, which shows it as JSON text.
valijson::SchemaParser::Version draft_of(const Json& schema) {
    const auto declared = schema.find("$schema");
    if (declared == schema.end()) return valijson::SchemaParser::kDraft7;
    if (declared->is_string()) {
        if (const auto version = draft_named(declared->get_ref<const std::string&>())) return *version;
    }
    throw SchemaError("Unsupported JSON Schema version in \"$schema\": " + declared->dump() +
                          " (drafts 3, 4 and 7 are supported)",
                      nullptr);
}

// A schema as JSON for valijson to read; nested past MAX_VALUE_DEPTH it is a RecursionError.
Json schema_json(const Value& value) {
    // The guard counts one level per recursive call, so a deeply nested schema raises
    // RecursionError before the stack runs out.
    const kolv_core::NestingGuard guard("while compiling a JSON Schema");
    using Kind = Value::Kind;
    switch (value.kind()) {
        case Kind::None: return nullptr;
        case Kind::Bool: return value.as_bool();
        case Kind::Int: return value.as_int();
        case Kind::Float: return value.as_float();
        case Kind::Str: return value.as_str();
        // Lists and tuples both become JSON arrays, and same_json treats them alike in the same
        // way.
        case Kind::List:
        case Kind::Tuple: {
            Json array = Json::array();
            for (const auto& item : value.as_list()) array.push_back(schema_json(item));
            return array;
        }
        case Kind::Dict: {
            Json object = Json::object();
            for (const auto& [key, item] : value.as_dict()) object[key] = schema_json(item);
            return object;
        }
        // A host object has no JSON form, so the break leads to the SchemaError below.
        case Kind::Object: break;
    }
    throw SchemaError("A JSON Schema cannot hold a value of type " + value.type_name(), nullptr);
}

Json schema_to_json(const Value& schema) {
    // Only the top level has to be a map; nested values may be of any kind that schema_json can
    // convert.
    if (!schema.is_dict()) throw SchemaError("A JSON Schema must be a map, not " + schema.type_name(), nullptr);
    return schema_json(schema);
}

// NaN is the same NaN here, or a schema holding one would never be the one compiled.
bool same_float(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Same entries at every level, kinds told apart: false is not 0 and 1 is not true to a schema.
// As deep as the compiled schema at most.
bool same_json(const Value& value, const Json& json) {
    using Kind = Value::Kind;
    switch (value.kind()) {
        case Kind::None: return json.is_null();
        case Kind::Bool: return json.is_boolean() && json.get<bool>() == value.as_bool();
        // The kind checks come first, so a source integer 1 never matches the float 1.0, and a
        // source 1.0 never matches the integer 1.
        case Kind::Int: return json.is_number_integer() && json == Json(value.as_int());
        case Kind::Float: return json.is_number_float() && same_float(json.get<double>(), value.as_float());
        case Kind::Str: return json.is_string() && json.get_ref<const std::string&>() == value.as_str();
        case Kind::List:
        case Kind::Tuple: {
            const kolv_core::List& items = value.as_list();
            if (!json.is_array() || json.size() != items.size()) return false;
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (!same_json(items[i], json[i])) return false;
            }
            return true;
        }
        case Kind::Dict: {
            const kolv_core::Dict& entries = value.as_dict();
            // Equal sizes plus every key of the map found in the object mean the two key sets are
            // the same, with no second pass over the JSON.
            if (!json.is_object() || json.size() != entries.size()) return false;
            for (const auto& [key, item] : entries) {
                const auto found = json.find(key);
                if (found == json.end() || !same_json(item, *found)) return false;
            }
            return true;
        }
        // Never equal, because schema_json refuses host objects, so no compiled source can hold
        // one.
        case Kind::Object: return false;
    }
    return false;
}

std::string message_of(const std::vector<Failure>& failures) {
    // With 150 failures the heading is "The first 100 violations of the JSON Schema (more are not
    // listed):" followed by 100 lines. One failure gives "1 violation of the JSON Schema:".
    const bool more = failures.size() > MAX_LISTED_VIOLATIONS;
    std::string message = more ? "The first " + std::to_string(MAX_LISTED_VIOLATIONS) +
                                     " violations of the JSON Schema (more are not listed):"
                               : std::to_string(failures.size()) + (failures.size() == 1 ? " violation" : " violations") +
                                     " of the JSON Schema:";
    for (std::size_t i = 0; i < failures.size() && i < MAX_LISTED_VIOLATIONS; ++i) {
        message += "\n  " + failures[i].path + ": " + failures[i].description;
    }
    return message;
}

}  // namespace

ValidationError::ValidationError(std::vector<Failure> failures)
    : InvalidArgumentError(message_of(failures), nullptr), failures_(std::move(failures)) {
    // The message is built from the full list before it is cut, so it can say that more were not
    // listed; afterwards only the listed violations are kept.
    if (failures_.size() > MAX_LISTED_VIOLATIONS) failures_.resize(MAX_LISTED_VIOLATIONS);
}

struct CompiledSchema::Impl {
    Json source;
    valijson::Schema schema;
    SchemaFacts facts;
};

namespace {

// valijson reads a copy, from which the reference check drops what valijson must not see.
void read_schema(Json readable, valijson::Schema& schema) {
    // The copy is taken by value, so what check_references drops leaves impl_->source untouched
    // for compiled_from.
    check_references(readable);
    try {
        valijson::SchemaParser parser(draft_of(readable));
        const valijson::adapters::NlohmannJsonAdapter adapter(readable);
        parser.populateSchema(adapter, schema);
    } catch (const kolv_core::Error&) {
        throw;
    } catch (const std::exception& e) {
        throw SchemaError(std::string("Invalid JSON Schema: ") + e.what(), nullptr);
    }
}

}  // namespace

// The order matters: the source has to exist before read_schema copies it, and examine_schema
// walks the schema that valijson has just populated.
CompiledSchema::CompiledSchema(const Value& schema) : impl_(std::make_unique<Impl>()) {
    impl_->source = schema_to_json(schema);
    read_schema(impl_->source, impl_->schema);
    impl_->facts = examine_schema(impl_->schema);
}

CompiledSchema::~CompiledSchema() = default;

bool CompiledSchema::compiled_from(const Value& schema) const { return same_json(schema, impl_->source); }

void CompiledSchema::validate(const Value& instance) const {
    // The quick pass stops at the first violation; the report is made only for a value that fails.
    if (conforms(impl_->schema, impl_->facts, instance)) return;
    std::vector<Failure> failures = violations(impl_->schema, impl_->facts, instance);
    // When the detailed pass finds nothing where the quick pass failed, a root-level failure is
    // still reported, so a failing value always raises.
    if (failures.empty()) failures.push_back({"$", "does not conform to the schema"});
    throw ValidationError(std::move(failures));
}

// Compiles the schema again on every call; keeping a CompiledSchema avoids that.
void validate(const Value& instance, const Value& schema) { CompiledSchema(schema).validate(instance); }

}  // namespace kolv_json_schema
