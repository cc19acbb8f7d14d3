// Declarative record models: a model class is a named, documented, ordered list of typed fields;
// constructing a record from named values validates every field.
//
// A model class is a `BaseModel` object held by a shared pointer, so it can sit in a
// `kolv_core::Value` as an object, told apart from maps and from its records (`Record`).
//
// Kinds are strict: a text is never turned into a number or a number into a text, and a boolean
// is neither an integer nor a floating-point number (nor is 0 or 1 a boolean). An integer is
// accepted where a floating-point number is declared and becomes one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_record_model/text_enum.hpp"
#include "kolv_record_model/validation_error.hpp"

namespace kolv_record_model {

class BaseModel;
class Record;
using ModelPtr = std::shared_ptr<BaseModel>;
using RecordPtr = std::shared_ptr<Record>;

// The definitions ("$defs") of a model's JSON Schema: every enumeration and nested model once,
// under its name, with its own title and description; fields refer to them and keep their own.
class SchemaDefinitions {
public:
    // {"$ref": "#/$defs/<name>"}, making the definition (`make`) the first time `kind` is met. A
    // second kind of the same name is defined as "<name>2", "<name>3", ...
    kolv_core::Dict refer(const void* kind, const std::string& name, const std::function<kolv_core::Dict()>& make);
    // In the order first met.
    const kolv_core::Dict& entries() const noexcept { return entries_; }

private:
    kolv_core::Dict entries_;
    std::vector<std::pair<const void*, std::string>> names_;
};

// The kind of a field.
class FieldType {
public:
    enum class Kind { Text, Integer, Float, Boolean, Enumeration, List, Union, Model, Any, Optional };

    static FieldType text();
    static FieldType integer();
    static FieldType floating();
    static FieldType boolean();
    // A member of the enumeration or its exact text.
    static FieldType enumeration(TextEnumPtr values);
    // A list (or tuple) whose every item is of the kind; gives a new list.
    static FieldType list_of(FieldType item);
    // The first kind, in this order, that accepts the value.
    static FieldType union_of(std::vector<FieldType> kinds);
    // A map of the model's fields (or a record of that model); gives a record.
    static FieldType model(ModelPtr model);
    // Anything, absent included, unchanged.
    static FieldType any();
    // Absent (None) or the kind.
    static FieldType optional(FieldType kind);

    Kind kind() const noexcept { return kind_; }

    // The accepted value, converted (records for models, floating-point numbers for integers given
    // as such), or nothing after adding the failures under `location` to `failures`.
    std::optional<kolv_core::Value> validate(const kolv_core::Value& input, std::vector<std::string>& location,
                                             std::vector<Failure>& failures) const;
    // What the kind accepts, in words: "a text", "a list of FilterCondition", ...
    std::string expected() const;
    // The kind as a JSON Schema; enumerations and models are references into `definitions`.
    kolv_core::Dict json_schema(SchemaDefinitions& definitions) const;

private:
    explicit FieldType(Kind kind) : kind_(kind) {}

    std::optional<kolv_core::Value> validate_list(const kolv_core::Value& input, std::vector<std::string>& location,
                                                  std::vector<Failure>& failures) const;
    std::optional<kolv_core::Value> validate_union(const kolv_core::Value& input,
                                                   std::vector<std::string>& location,
                                                   std::vector<Failure>& failures) const;

    Kind kind_;
    std::vector<FieldType> items_;  // the item of a list, the kinds of a union, the kind of an optional
    TextEnumPtr enumeration_;
    ModelPtr model_;
};

// A field declaration: required, or with a default that a record takes when the field is missing.
// A default list or map is copied for every record, so no two records share one.
struct Field {
    static Field required(std::string name, FieldType type, std::string description = {});
    static Field with_default(std::string name, FieldType type, kolv_core::Value default_value,
                              std::string description = {});

    std::string name;
    FieldType type;
    std::optional<kolv_core::Value> default_value;
    std::string description;
};

// A record-model class. Build it with `std::make_shared`; records refer back to it.
class BaseModel : public kolv_core::Object, public std::enable_shared_from_this<BaseModel> {
public:
    // The base of every model: no fields, so it accepts every map.
    BaseModel();
    // InvalidArgumentError for a field name that is empty or given twice.
    BaseModel(std::string name, std::string description, std::vector<Field> fields, std::string module = {});

    const std::string& name() const noexcept { return name_; }
    const std::string& description() const noexcept { return description_; }
    const std::string& module() const noexcept { return module_; }
    // In declaration order.
    const std::vector<Field>& fields() const noexcept { return fields_; }

    // A record of this model from named values. Every declared field is validated; names the
    // model does not declare are ignored. ValidationError listing every failing field.
    RecordPtr construct(const kolv_core::Dict& values) const;

    // The model as a JSON Schema: its enumerations and nested models under "$defs" (each with its
    // own title and description), then title, description, the properties with their
    // descriptions and defaults (a field of an enumeration or model refers to its definition and
    // keeps its own description beside the reference), and the required fields.
    kolv_core::Dict model_json_schema() const;
    // The model's own schema, without "$defs": what it nests is gathered in `definitions`.
    kolv_core::Dict schema_body(SchemaDefinitions& definitions) const;

    // Validates `values` as this model's fields at `location` (a nested model's place).
    std::optional<RecordPtr> validate_fields(const kolv_core::Dict& values, std::vector<std::string>& location,
                                             std::vector<Failure>& failures) const;

    // The module-qualified name: "module.Name", or "Name" without a module.
    std::string qualified_name() const;
    // "kolv_record_model.base_model.BaseModel" for every model class.
    std::string type_name() const override;
    // <class 'module.Name'>
    std::string repr() const override;

private:
    std::string name_;
    std::string description_;
    std::vector<Field> fields_;
    std::string module_;
};

// One record: a model's fields, validated and converted, in declaration order.
class Record : public kolv_core::Object {
public:
    Record(std::shared_ptr<const BaseModel> model, kolv_core::Dict values);

    const BaseModel& model() const noexcept { return *model_; }
    // Every declared field, by name, in declaration order.
    const kolv_core::Dict& values() const noexcept { return values_; }
    // The value of one field; KeyError for a name the model does not declare.
    const kolv_core::Value& get(std::string_view field) const { return values_.at(field); }

    // The model's qualified name.
    std::string type_name() const override;
    // FilterCondition(field='price', operator='lte', value=100)
    std::string repr() const override;
    bool equals(const kolv_core::Object& other) const override;

private:
    std::shared_ptr<const BaseModel> model_;
    kolv_core::Dict values_;
};

}  // namespace kolv_record_model
