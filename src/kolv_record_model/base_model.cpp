/*
 * Implements field kinds, field declarations, model classes and their records. Construction
 * gathers failures instead of stopping at the first one. validate_fields walks the declared fields
 * in order and pushes each name onto a shared location through Step. FieldType::validate recurses
 * into lists, unions, optionals and nested models and appends a Failure wherever a value is
 * refused. construct throws one ValidationError with all of them at the top. JSON Schema export
 * goes the same way down: schema_body asks each field kind for its schema, and SchemaDefinitions
 * records each enumeration and nested model once, so later uses, recursive ones included, become
 * "$ref"s.
 */
#include "kolv_record_model/base_model.hpp"

#include <algorithm>
#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_record_model {

namespace {

using kolv_core::Dict;
using kolv_core::List;
using kolv_core::Value;

// A default list or map, copied at every level so that each record owns its own.
Value fresh_copy(const Value& value) {
    // The guard bounds recursion through deeply nested defaults and raises RecursionError instead
    // of overflowing the stack.
    const kolv_core::NestingGuard guard("while copying a default value");
    if (value.is_list() || value.is_tuple()) {
        List items;
        items.reserve(value.as_list().size());
        for (const auto& item : value.as_list()) items.push_back(fresh_copy(item));
        // A tuple stays a tuple and a list stays a list; only the containers are rebuilt.
        return value.is_tuple() ? Value::tuple(std::move(items)) : Value(std::move(items));
    }
    if (value.is_dict()) {
        Dict entries;
        for (const auto& [key, item] : value.as_dict()) entries.set(key, fresh_copy(item));
        return Value(std::move(entries));
    }
    // Other kinds go through Value's own copy; only lists, tuples and maps are rebuilt here.
    return value;
}

// Adds one step to the location for the life of a scope.
class Step {
public:
    // The destructor pops the step again, so the location is restored on every exit, including a
    // continue or an exception. A Step must stay alive across the nested validate call that reads
    // the location.
    Step(std::vector<std::string>& location, std::string step) : location_(location) {
        location_.push_back(std::move(step));
    }
    ~Step() { location_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

private:
    std::vector<std::string>& location_;
};

std::string joined(const std::vector<FieldType>& kinds, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // Text, integer and boolean give "a text, an integer or a boolean"; two kinds give "a text
        // or an integer"; a single kind gives just its own words.
        if (i > 0) text += (i + 1 == kinds.size()) ? std::string(" or ") : std::string(separator);
        text += kinds[i].expected();
    }
    return text;
}

Dict type_schema(const char* type) { return Dict{{"type", type}}; }

// Each name is compared with every earlier one. For fields a, b, a, the check fails at the third
// field and names a.
void check_fields(const std::string& model, const std::vector<Field>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& name = fields[i].name;
        if (name.empty()) throw kolv_core::InvalidArgumentError("Model " + model + " has a field without a name", nullptr);
        for (std::size_t j = 0; j < i; ++j) {
            if (fields[j].name == name) {
                throw kolv_core::InvalidArgumentError("Model " + model + " declares the field " + name + " twice",
                                                      nullptr);
            }
        }
    }
}

}  // namespace

FieldType FieldType::text() { return FieldType(Kind::Text); }
FieldType FieldType::integer() { return FieldType(Kind::Integer); }
FieldType FieldType::floating() { return FieldType(Kind::Float); }
FieldType FieldType::boolean() { return FieldType(Kind::Boolean); }
FieldType FieldType::any() { return FieldType(Kind::Any); }

FieldType FieldType::enumeration(TextEnumPtr values) {
    if (!values) throw kolv_core::InvalidArgumentError("An enumeration field needs its enumeration", nullptr);
    FieldType type(Kind::Enumeration);
    type.enumeration_ = std::move(values);
    return type;
}

FieldType FieldType::list_of(FieldType item) {
    FieldType type(Kind::List);
    type.items_.push_back(std::move(item));
    return type;
}

FieldType FieldType::union_of(std::vector<FieldType> kinds) {
    if (kinds.empty()) throw kolv_core::InvalidArgumentError("A union field needs at least one kind", nullptr);
    FieldType type(Kind::Union);
    type.items_ = std::move(kinds);
    return type;
}

FieldType FieldType::model(ModelPtr model) {
    if (!model) throw kolv_core::InvalidArgumentError("A model field needs its model", nullptr);
    FieldType type(Kind::Model);
    type.model_ = std::move(model);
    return type;
}

FieldType FieldType::optional(FieldType kind) {
    FieldType type(Kind::Optional);
    type.items_.push_back(std::move(kind));
    return type;
}

std::optional<Value> FieldType::validate(const Value& input, std::vector<std::string>& location,
                                         std::vector<Failure>& failures) const {
    switch (kind_) {
        case Kind::Text:
            if (input.is_str()) return input;
            break;
        case Kind::Integer:
            if (input.is_int()) return input;
            break;
        case Kind::Float:
            if (input.is_float()) return input;
            // The integer 3 given for a float field is stored as 3.0.
            if (input.is_int()) return Value(static_cast<double>(input.as_int()));
            break;
        case Kind::Boolean:
            if (input.is_bool()) return input;
            break;
        case Kind::Enumeration:
            if (enumeration_->contains(input)) return input;
            break;
        case Kind::List: return validate_list(input, location, failures);
        case Kind::Union: return validate_union(input, location, failures);
        case Kind::Model: {
            // A record passes unchanged only if its model is this very model object, compared by
            // address. A record of another model is not a map either, so it fails below.
            if (const auto record = input.as<Record>(); record && &record->model() == model_.get()) return input;
            if (!input.is_dict()) break;
            auto record = model_->validate_fields(input.as_dict(), location, failures);
            // validate_fields has already recorded the nested failures under the current location,
            // so no further failure is added here.
            if (!record) return std::nullopt;
            return Value(std::move(*record));
        }
        case Kind::Any: return input;
        case Kind::Optional:
            if (input.is_none()) return input;
            return items_.front().validate(input, location, failures);
    }
    // Reached through a break: one failure at the current location, naming what was expected and
    // holding the value that was given.
    failures.push_back({location, expected(), input});
    return std::nullopt;
}

std::optional<Value> FieldType::validate_list(const Value& input, std::vector<std::string>& location,
                                              std::vector<Failure>& failures) const {
    // Both lists and tuples are accepted, but the result is always a new list.
    if (!input.is_list() && !input.is_tuple()) {
        failures.push_back({location, expected(), input});
        return std::nullopt;
    }
    const List& items = input.as_list();
    List converted;
    converted.reserve(items.size());
    bool valid = true;
    // Every item is checked even after one fails, so all failing items are reported, each under
    // its index, such as ["filters", "2"].
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Step step(location, std::to_string(i));
        auto item = items_.front().validate(items[i], location, failures);
        if (!item) {
            valid = false;
            continue;
        }
        converted.push_back(std::move(*item));
    }
    if (!valid) return std::nullopt;
    return Value(std::move(converted));
}

// A kind that fails leaves no failure behind: only when none accepts is one failure recorded.
std::optional<Value> FieldType::validate_union(const Value& input, std::vector<std::string>& location,
                                               std::vector<Failure>& failures) const {
    // Each attempt collects failures into its own vector, which is then thrown away. The first
    // kind that accepts wins, so union_of(floating, integer) turns 3 into 3.0, and a nested
    // model's field failures inside a union are never reported.
    for (const auto& kind : items_) {
        std::vector<Failure> attempt;
        if (auto accepted = kind.validate(input, location, attempt)) return accepted;
    }
    failures.push_back({location, expected(), input});
    return std::nullopt;
}

std::string FieldType::expected() const {
    switch (kind_) {
        case Kind::Text: return "a text";
        case Kind::Integer: return "an integer";
        case Kind::Float: return "a floating-point number";
        case Kind::Boolean: return "a boolean";
        case Kind::Enumeration: return enumeration_->expected();
        case Kind::List: return "a list of " + items_.front().expected();
        case Kind::Union: return joined(items_, ", ");
        case Kind::Model: return "a map of the fields of " + model_->name();
        case Kind::Any: return "any value";
        case Kind::Optional: return items_.front().expected() + " or None";
    }
    return {};
}

Dict SchemaDefinitions::refer(const void* kind, const std::string& name, const std::function<Dict()>& make) {
    // Identity is the address of the enumeration or model, not its name, so meeting the same one
    // again returns a reference without calling make.
    const auto named = std::find_if(names_.begin(), names_.end(), [&](const auto& entry) { return entry.first == kind; });
    if (named != names_.end()) return Dict{{"$ref", "#/$defs/" + named->second}};
    std::string key = name;
    // A second, different model named "Filter" is stored as "Filter2", and a third as "Filter3".
    for (int suffix = 2; entries_.contains(key); ++suffix) key = name + std::to_string(suffix);
    // The kind is registered before make runs, so a model that nests itself, directly or through
    // another, gets a "$ref" on the recursive visit instead of recursing without end.
    names_.emplace_back(kind, key);
    // The placeholder also reserves the key, so a different kind of the same name met inside make
    // takes a suffix.
    entries_.set(key, Value());  // its place: first met, before what it nests
    entries_.set(key, Value(make()));
    return Dict{{"$ref", "#/$defs/" + key}};
}

Dict FieldType::json_schema(SchemaDefinitions& definitions) const {
    switch (kind_) {
        case Kind::Text: return type_schema("string");
        case Kind::Integer: return type_schema("integer");
        case Kind::Float: return type_schema("number");
        case Kind::Boolean: return type_schema("boolean");
        case Kind::Enumeration:
            return definitions.refer(enumeration_.get(), enumeration_->name(), [&] { return enumeration_->json_schema(); });
        case Kind::List: return Dict{{"type", "array"}, {"items", Value(items_.front().json_schema(definitions))}};
        case Kind::Model:
            return definitions.refer(model_.get(), model_->name(), [&] { return model_->schema_body(definitions); });
        // An empty schema accepts any value, matching Any, which accepts everything.
        case Kind::Any: return Dict{};
        case Kind::Union:
        case Kind::Optional: break;
    }
    // Union and Optional both become anyOf over their kinds' schemas, and Optional adds null as
    // its last choice: optional(text) gives {"anyOf": [{"type": "string"}, {"type": "null"}]}.
    List choices;
    for (const auto& kind : items_) choices.emplace_back(kind.json_schema(definitions));
    if (kind_ == Kind::Optional) choices.emplace_back(type_schema("null"));
    return Dict{{"anyOf", Value(std::move(choices))}};
}

Field Field::required(std::string name, FieldType type, std::string description) {
    return Field{std::move(name), std::move(type), std::nullopt, std::move(description)};
}

Field Field::with_default(std::string name, FieldType type, Value default_value, std::string description) {
    return Field{std::move(name), std::move(type), std::move(default_value), std::move(description)};
}

BaseModel::BaseModel() : name_("BaseModel"), module_("kolv_record_model") {}

BaseModel::BaseModel(std::string name, std::string description, std::vector<Field> fields, std::string module)
    : name_(std::move(name)), description_(std::move(description)), fields_(std::move(fields)), module_(std::move(module)) {
    check_fields(name_, fields_);
}

RecordPtr BaseModel::construct(const Dict& values) const {
    std::vector<std::string> location;
    std::vector<Failure> failures;
    auto record = validate_fields(values, location, failures);
    // All failures gathered across every field, nested ones included, are reported at once.
    if (!record) throw ValidationError(name_, std::move(failures));
    return std::move(*record);
}

std::optional<RecordPtr> BaseModel::validate_fields(const Dict& values, std::vector<std::string>& location,
                                                    std::vector<Failure>& failures) const {
    // Only the failures added during this call decide the result, so a nested model that shares
    // its parent's list is not failed by an earlier sibling's failure.
    const std::size_t failures_before = failures.size();
    Dict fields;
    for (const auto& field : fields_) {
        const Step step(location, field.name);
        // Only declared names are looked up, so any other keys in values are left out of the
        // record.
        if (const Value* given = values.find(field.name)) {
            // A refused field is skipped here; its failure has already been appended.
            if (auto accepted = field.type.validate(*given, location, failures)) fields.set(field.name, std::move(*accepted));
        } else if (field.default_value) {
            // fresh_copy gives each record its own default containers.
            fields.set(field.name, fresh_copy(*field.default_value));
        } else {
            // A missing required field records the whole given map as its value, wrapped in a new
            // shared Dict.
            failures.push_back({location, field.type.expected(), Value(std::make_shared<Dict>(values)), true});
        }
    }
    if (failures.size() != failures_before) return std::nullopt;
    // shared_from_this needs the model to be owned by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    return std::make_shared<Record>(shared_from_this(), std::move(fields));
}

Dict BaseModel::model_json_schema() const {
    SchemaDefinitions definitions;
    Dict body = schema_body(definitions);
    // With no nested definitions there is no "$defs" key. Otherwise "$defs" is inserted first and
    // the body's keys follow it.
    if (definitions.entries().empty()) return body;
    Dict schema{{"$defs", Value(definitions.entries())}};
    for (auto& [key, value] : body) schema.set(key, std::move(value));
    return schema;
}

Dict BaseModel::schema_body(SchemaDefinitions& definitions) const {
    Dict properties;
    List required;
    for (const auto& field : fields_) {
        Dict property = field.type.json_schema(definitions);
        if (!field.description.empty()) property.set("description", field.description);
        // The schema holds its own copy of the default. Only fields without a default are listed
        // as required.
        if (field.default_value) {
            property.set("default", fresh_copy(*field.default_value));
        } else {
            required.emplace_back(field.name);
        }
        properties.set(field.name, Value(std::move(property)));
    }
    // The keys go in the order title, description, type, properties, required.
    Dict schema{{"title", name_}};
    if (!description_.empty()) schema.set("description", description_);
    schema.set("type", "object");
    schema.set("properties", Value(std::move(properties)));
    if (!required.empty()) schema.set("required", Value(std::move(required)));
    return schema;
}

// Module "shop" with name "Filter" gives "shop.Filter".
std::string BaseModel::qualified_name() const { return module_.empty() ? name_ : module_ + "." + name_; }

std::string BaseModel::type_name() const { return "kolv_record_model.base_model.BaseModel"; }

std::string BaseModel::repr() const { return "<class " + kolv_core::quote(qualified_name()) + ">"; }

Record::Record(std::shared_ptr<const BaseModel> model, Dict values) : model_(std::move(model)), values_(std::move(values)) {
    // The model is checked after the members are initialised; a null model is refused before any
    // method can dereference it.
    if (!model_) throw kolv_core::InvalidArgumentError("A record needs its model", nullptr);
}

std::string Record::type_name() const { return model_->qualified_name(); }

std::string Record::repr() const {
    std::string text = model_->name() + "(";
    bool first = true;
    for (const auto& [name, value] : values_) {
        if (!first) text += ", ";
        first = false;
        text += name + "=" + value.repr();
    }
    return text + ")";
}

bool Record::equals(const kolv_core::Object& other) const {
    const auto* record = dynamic_cast<const Record*>(&other);
    // Models are compared by pointer, so records of two model objects with the same name and the
    // same values are unequal.
    return record && record->model_ == model_ && record->values_ == values_;
}

}  // namespace kolv_record_model
