#include "kolv_json_schema/validator.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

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

// Host objects have no JSON form; `on_object` says what that means for the caller.
template <class OnObject>
Json to_json(const Value& value, OnObject on_object) {
    using Kind = Value::Kind;
    switch (value.kind()) {
        case Kind::None: return nullptr;
        case Kind::Bool: return value.as_bool();
        case Kind::Int: return value.as_int();
        case Kind::Float: return value.as_float();
        case Kind::Str: return value.as_str();
        case Kind::List:
        case Kind::Tuple: {
            Json array = Json::array();
            for (const auto& item : value.as_list()) array.push_back(to_json(item, on_object));
            return array;
        }
        case Kind::Dict: {
            Json object = Json::object();
            for (const auto& [key, item] : value.as_dict()) object[key] = to_json(item, on_object);
            return object;
        }
        case Kind::Object: break;
    }
    on_object(value);
    return nullptr;
}

Json schema_to_json(const Value& schema) {
    if (!schema.is_dict()) throw SchemaError("A JSON Schema must be a map, not " + schema.type_name(), nullptr);
    return to_json(schema, [](const Value& object) {
        throw SchemaError("A JSON Schema cannot hold a value of type " + object.type_name(), nullptr);
    });
}

// Same entries at every level, kinds told apart: false is not 0 and 1 is not true to a schema.
bool same_json(const Value& value, const Json& json) {
    using Kind = Value::Kind;
    switch (value.kind()) {
        case Kind::None: return json.is_null();
        case Kind::Bool: return json.is_boolean() && json.get<bool>() == value.as_bool();
        case Kind::Int: return json.is_number_integer() && json == Json(value.as_int());
        case Kind::Float: return json.is_number_float() && json.get<double>() == value.as_float();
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
            if (!json.is_object() || json.size() != entries.size()) return false;
            for (const auto& [key, item] : entries) {
                const auto found = json.find(key);
                if (found == json.end() || !same_json(item, *found)) return false;
            }
            return true;
        }
        case Kind::Object: return false;
    }
    return false;
}

bool is_identifier(std::string_view key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
    for (const char c : key) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) return false;
    }
    return true;
}

bool is_index(std::string_view step) {
    return !step.empty() && step.size() < 19 &&
           std::all_of(step.begin(), step.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// valijson's context ("<root>", "[filters]", "[0]", ...) does not tell an index from a key made of
// digits; walking the instance along it does.
std::string json_path(const std::vector<std::string>& context, const Json& instance) {
    std::string path = "$";
    const Json* node = &instance;
    for (std::size_t i = 1; i < context.size(); ++i) {
        std::string_view step = context[i];
        if (step.size() >= 2 && step.front() == '[' && step.back() == ']') step = step.substr(1, step.size() - 2);
        const std::string key(step);
        if (node && node->is_array() && is_index(key)) {
            path += "[" + key + "]";
            const std::size_t index = std::stoul(key);
            node = index < node->size() ? &(*node)[index] : nullptr;
            continue;
        }
        path += is_identifier(key) ? "." + key : "[" + kolv_core::quote(key) + "]";
        const bool has_key = node && node->is_object() && node->contains(key);
        node = has_key ? &node->at(key) : nullptr;
    }
    return path;
}

// valijson reports each failure once where it happens and again, as "Failed to validate ...", at
// every enclosing level; the enclosing reports say nothing new.
bool is_enclosing_report(const valijson::ValidationResults::Error& error) {
    return std::string_view(error.description).starts_with("Failed to validate");
}

std::string message_of(const std::vector<Failure>& failures) {
    std::string message = std::to_string(failures.size()) + (failures.size() == 1 ? " violation" : " violations") +
                          " of the JSON Schema:";
    for (const auto& failure : failures) message += "\n  " + failure.path + ": " + failure.description;
    return message;
}

}  // namespace

ValidationError::ValidationError(std::vector<Failure> failures)
    : InvalidArgumentError(message_of(failures), nullptr), failures_(std::move(failures)) {}

struct CompiledSchema::Impl {
    Json source;
    valijson::Schema schema;
};

CompiledSchema::CompiledSchema(const Value& schema) : impl_(std::make_unique<Impl>()) {
    impl_->source = schema_to_json(schema);
    try {
        valijson::SchemaParser parser(draft_of(impl_->source));
        const valijson::adapters::NlohmannJsonAdapter adapter(impl_->source);
        parser.populateSchema(adapter, impl_->schema);
    } catch (const SchemaError&) {
        throw;
    } catch (const std::exception& e) {
        throw SchemaError(std::string("Invalid JSON Schema: ") + e.what());
    }
}

CompiledSchema::~CompiledSchema() = default;

bool CompiledSchema::compiled_from(const Value& schema) const { return same_json(schema, impl_->source); }

void CompiledSchema::validate(const Value& instance) const {
    std::string object_type;
    const Json document = to_json(instance, [&](const Value& object) {
        if (object_type.empty()) object_type = object.type_name();
    });
    if (!object_type.empty()) {
        throw ValidationError({{"$", "a value of type " + object_type + " has no JSON form"}});
    }
    const valijson::adapters::NlohmannJsonAdapter adapter(document);
    // Without a results sink the validator stops at the first violation; the reports are gathered
    // by a second pass only for a value that fails.
    if (valijson::Validator().validate(impl_->schema, adapter, nullptr)) return;
    valijson::ValidationResults results;
    valijson::Validator().validate(impl_->schema, adapter, &results);
    std::vector<Failure> failures;
    for (const auto& error : results) {
        if (is_enclosing_report(error)) continue;
        failures.push_back({json_path(error.context, document), error.description});
    }
    if (failures.empty()) {
        for (const auto& error : results) failures.push_back({json_path(error.context, document), error.description});
    }
    throw ValidationError(std::move(failures));
}

void validate(const Value& instance, const Value& schema) { CompiledSchema(schema).validate(instance); }

}  // namespace kolv_json_schema
