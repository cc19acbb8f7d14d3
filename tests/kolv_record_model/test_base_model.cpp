/*
 * Tests for BaseModel and ValidationError: building records from dictionaries, strict kind checks,
 * per-record defaults, unions, error text, JSON schema output and very deep nesting. The helper
 * functions build fresh models on every call, so no test shares state with another. failures_of
 * turns a throwing construct into a plain list of failures, which the table-driven tests compare
 * against.
 */
#include "kolv_record_model/base_model.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "support/nested_value.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_record_model::BaseModel;
using kolv_record_model::Field;
using kolv_record_model::FieldType;
using kolv_record_model::ModelPtr;
using kolv_record_model::TextEnum;
using kolv_record_model::ValidationError;

// Each member pairs a name with a value. The kind tests accept "red" and reject "RED", so input
// must match the second element exactly, including its case.
std::shared_ptr<const TextEnum> colours() {
    return std::make_shared<const TextEnum>("Colour", "Colours.",
                                            std::vector<TextEnum::Member>{{"RED", "red"}, {"BLUE", "blue"}});
}

// Both fields are required. The last argument "shop" becomes the prefix in the class repr and type
// name, as in "shop.Item".
ModelPtr item_model() {
    return std::make_shared<BaseModel>(
        "Item", "One item.",
        std::vector<Field>{Field::required("name", FieldType::text(), "Its name"),
                           Field::required("colour", FieldType::enumeration(colours()), "Its colour")},
        "shop");
}

// Only "id" lacks a default, so it is the only required field. "items" takes None, an empty list
// or a list of Item records. A default of Value() is a none value.
ModelPtr order_model() {
    return std::make_shared<BaseModel>(
        "Order", "An order.",
        std::vector<Field>{
            Field::required("id", FieldType::integer(), "Order number"),
            Field::with_default("items", FieldType::optional(FieldType::list_of(FieldType::model(item_model()))),
                                Value::list(), "The items"),
            Field::with_default("weight", FieldType::floating(), 0.0),
            Field::with_default("express", FieldType::boolean(), false),
            Field::with_default("note", FieldType::any(), Value()),
        },
        "shop");
}

// An empty result means construct succeeded, so the kind tests read empty as accepted. Exceptions
// other than ValidationError pass through to the test.
std::vector<kolv_record_model::Failure> failures_of(const ModelPtr& model, const Dict& values) {
    try {
        model->construct(values);
    } catch (const ValidationError& e) {
        return e.failures();
    }
    return {};
}

TEST(BaseModel, IsAnObjectValueToldFromMapsAndRecords) {
    const ModelPtr model = item_model();
    // A model wrapped in a Value is an object that gives back the very same pointer. A record
    // wrapped the same way is not a BaseModel.
    const Value as_value(model);
    EXPECT_TRUE(as_value.is_object());
    EXPECT_EQ(as_value.as<BaseModel>(), model);
    // A model's repr looks like a class repr, while the record's repr lists its field values in
    // call form.
    EXPECT_EQ(as_value.repr(), "<class 'shop.Item'>");
    const Value record(model->construct(Dict{{"name", "cup"}, {"colour", "red"}}));
    EXPECT_EQ(record.as<BaseModel>(), nullptr);
    EXPECT_NE(record.as<kolv_record_model::Record>(), nullptr);
    EXPECT_EQ(record.repr(), "Item(name='cup', colour='red')");
    EXPECT_EQ(record.type_name(), "shop.Item");
}

TEST(BaseModel, BuildsARecordInDeclarationOrderIgnoringUndeclaredNames) {
    // "unknown" is dropped without any error. "express" is given first yet ends up fourth, because
    // records follow the declaration order of the fields.
    const auto record = order_model()->construct(Dict{{"express", true}, {"id", 7}, {"unknown", "x"}});
    std::vector<std::string> names;
    for (const auto& [name, value] : record->values()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"id", "items", "weight", "express", "note"}));
    EXPECT_EQ(record->get("express"), Value(true));
    // Names that are not declared are absent from the record, so reading one throws instead of
    // returning none.
    EXPECT_THROW(record->get("unknown"), kolv_core::KeyError);
}

TEST(BaseModel, EveryRecordGetsItsOwnDefaultList) {
    const ModelPtr model = order_model();
    const auto a = model->construct(Dict{{"id", 1}});
    const auto b = model->construct(Dict{{"id", 2}});
    // `is` compares identity, so each record holds a separate copy of the default list. Appending
    // to a's list must leave b's untouched.
    EXPECT_FALSE(a->get("items").is(b->get("items")));
    a->get("items").as_list().push_back(1);
    EXPECT_EQ(b->get("items"), Value::list());
    // The model's own stored default is also still empty after the push_back above.
    EXPECT_EQ(model->construct(Dict{{"id", 3}})->get("items"), Value::list());
}

TEST(BaseModel, NestedModelsBecomeRecordsAndNoneIsAllowedWhereOptional) {
    const ModelPtr model = order_model();
    // A dictionary inside the list is checked against Item and stored as a Record, not as a
    // dictionary.
    const auto record = model->construct(Dict{{"id", 1}, {"items", Value::list({Value::dict({{"name", "cup"}, {"colour", "blue"}})})}});
    const Value item = record->get("items").as_list().at(0);
    ASSERT_NE(item.as<kolv_record_model::Record>(), nullptr);
    EXPECT_EQ(item.as<kolv_record_model::Record>()->get("colour"), Value("blue"));
    // An explicit none is accepted here only because the list type is wrapped in optional.
    EXPECT_TRUE(model->construct(Dict{{"id", 1}, {"items", Value()}})->get("items").is_none());
}

TEST(BaseModel, KindsAreStrict) {
    struct Case {
        FieldType type;
        Value input;
        bool accepted;
    };
    // In this table booleans are never integers or floats, integers are never texts, an integer is
    // accepted as a float, a tuple is accepted as a list, and any single bad element rejects the
    // whole list.
    const std::vector<Case> cases = {
        {FieldType::text(), "1", true},           {FieldType::text(), 1, false},
        {FieldType::text(), 1.5, false},          {FieldType::text(), true, false},
        {FieldType::integer(), 1, true},          {FieldType::integer(), "1", false},
        {FieldType::integer(), true, false},      {FieldType::integer(), 1.0, false},
        {FieldType::floating(), 1.5, true},       {FieldType::floating(), 2, true},
        {FieldType::floating(), false, false},    {FieldType::floating(), "1.5", false},
        {FieldType::boolean(), true, true},       {FieldType::boolean(), 1, false},
        {FieldType::boolean(), "true", false},    {FieldType::enumeration(colours()), "red", true},
        {FieldType::enumeration(colours()), "RED", false},
        {FieldType::enumeration(colours()), "Red", false},
        {FieldType::list_of(FieldType::integer()), Value::list({1, 2}), true},
        {FieldType::list_of(FieldType::integer()), Value::tuple({1}), true},
        {FieldType::list_of(FieldType::integer()), Value::list({1, true}), false},
        {FieldType::list_of(FieldType::integer()), Value::dict(), false},
        {FieldType::any(), Value(), true},        {FieldType::optional(FieldType::text()), Value(), true},
        {FieldType::optional(FieldType::text()), 3, false},
        {FieldType::model(item_model()), Value::list(), false},
    };
    for (const auto& c : cases) {
        const ModelPtr model =
            std::make_shared<BaseModel>("M", "", std::vector<Field>{Field::required("f", c.type)});
        // The streamed message prints the expected kind and the input's repr, so a failing row can
        // be told apart.
        EXPECT_EQ(failures_of(model, Dict{{"f", c.input}}).empty(), c.accepted) << c.type.expected() << " " << c.input.repr();
    }
}

TEST(BaseModel, AFloatFieldTurnsAnIntegerIntoAFloat) {
    const auto record = order_model()->construct(Dict{{"id", 1}, {"weight", 2}});
    // Given 2, the field stores 2.0 as a float, not as an integer.
    EXPECT_TRUE(record->get("weight").is_float());
}

TEST(BaseModel, AUnionTakesTheFirstKindThatAccepts) {
    const FieldType value = FieldType::union_of({FieldType::text(), FieldType::integer(), FieldType::floating(),
                                                 FieldType::boolean(), FieldType::list_of(FieldType::any())});
    const ModelPtr model = std::make_shared<BaseModel>("M", "", std::vector<Field>{Field::required("v", value)});
    // Text rejects true, and integer and floating reject booleans, so boolean is the first kind to
    // accept. For 3, integer accepts before floating is tried, so the value stays an int.
    EXPECT_TRUE(model->construct(Dict{{"v", true}})->get("v").is_bool());
    EXPECT_TRUE(model->construct(Dict{{"v", 3}})->get("v").is_int());
    EXPECT_TRUE(model->construct(Dict{{"v", Value::list({Value(), "a"})}})->get("v").is_list());
    const auto failures = failures_of(model, Dict{{"v", Value::dict()}});
    ASSERT_EQ(failures.size(), 1u);
    // The expected strings of all alternatives are joined with commas, with "or" before the last
    // one.
    EXPECT_EQ(failures[0].expected, "a text, an integer, a floating-point number, a boolean or a list of any value");
}

TEST(ValidationError, NamesTheModelAndListsEveryFailureWithLocationExpectationAndInput) {
    // This input holds four faults: "id" is missing, "RED" has the wrong case, the second item has
    // no name, and 1 is not a boolean.
    const Dict values{{"items", Value::list({Value::dict({{"name", "cup"}, {"colour", "RED"}}),
                                             Value::dict({{"colour", "blue"}})})},
                      {"express", 1}};
    try {
        order_model()->construct(values);
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.model_name(), "Order");
        // Failures come in field declaration order, and in index order inside lists. Locations
        // join path parts with dots, using the list index as one part. A missing field reports the
        // enclosing dictionary as its input.
        EXPECT_EQ(std::string(e.what()),
                  "4 validation errors for Order\n"
                  "  id: field required, expected an integer; input: {'items': [{'name': 'cup', 'colour': 'RED'}, "
                  "{'colour': 'blue'}], 'express': 1}\n"
                  "  items.0.colour: expected one of 'red', 'blue'; input: 'RED'\n"
                  "  items.1.name: field required, expected a text; input: {'colour': 'blue'}\n"
                  "  express: expected a boolean; input: 1");
        // Code that catches InvalidArgumentError also catches validation failures.
        EXPECT_TRUE(dynamic_cast<const kolv_core::InvalidArgumentError*>(&e));
    }
}

TEST(ValidationError, OneFailureIsSingular) {
    try {
        item_model()->construct(Dict{{"name", "cup"}, {"colour", 2}});
        FAIL();
    } catch (const ValidationError& e) {
        // With a count of 1 the header says "error" rather than "errors".
        EXPECT_EQ(std::string(e.what()), "1 validation error for Item\n  colour: expected one of 'red', 'blue'; input: 2");
    }
}

TEST(BaseModel, TheBaseAcceptsEveryMap) {
    // A default-constructed model is named "BaseModel" and has no fields. Every map is accepted
    // and gives an empty record.
    const auto base = std::make_shared<BaseModel>();
    EXPECT_EQ(base->name(), "BaseModel");
    EXPECT_TRUE(base->construct(Dict{{"anything", 1}})->values().empty());
}

TEST(BaseModel, RejectsFieldNamesGivenTwiceOrEmpty) {
    // Field names are checked when the model is built, so a duplicate fails even when the two
    // types differ.
    const auto twice = [] {
        BaseModel("M", "", std::vector<Field>{Field::required("a", FieldType::text()), Field::required("a", FieldType::integer())});
    };
    EXPECT_THROW(twice(), kolv_core::InvalidArgumentError);
    EXPECT_THROW(BaseModel("M", "", std::vector<Field>{Field::required("", FieldType::text())}), kolv_core::InvalidArgumentError);
}

TEST(BaseModel, ReportsItsSchemaWithTheDescriptions) {
    // An enumeration's schema lists the member values, not the member names, under "enum".
    const Value colour_schema = Value::dict(
        {{"title", "Colour"}, {"description", "Colours."}, {"type", "string"}, {"enum", Value::list({"red", "blue"})}});
    const Value item_body = Value::dict({
        {"title", "Item"},
        {"description", "One item."},
        {"type", "object"},
        {"properties", Value::dict({
                           {"name", Value::dict({{"type", "string"}, {"description", "Its name"}})},
                           {"colour", Value::dict({{"$ref", "#/$defs/Colour"}, {"description", "Its colour"}})},
                       })},
        {"required", Value::list({"name", "colour"})},
    });
    // The model's full schema is its body plus a "$defs" entry holding the Colour definition.
    Value item_schema = Value::dict({{"$defs", Value::dict({{"Colour", colour_schema}})}});
    for (const auto& [key, value] : item_body.as_dict()) item_schema.as_dict().set(key, value);
    EXPECT_EQ(Value(item_model()->model_json_schema()), item_schema);

    // Nested models are definitions too, each enumeration and model defined once.
    const Dict order = order_model()->model_json_schema();
    // Definitions of nested models are lifted to the top level. Item appears here without a
    // "$defs" of its own, and Colour appears once.
    EXPECT_EQ(order.at("$defs"), Value::dict({{"Item", item_body}, {"Colour", colour_schema}}));
    const Dict& items = order.at("properties").as_dict().at("items").as_dict();
    EXPECT_EQ(items.at("description"), Value("The items"));
    EXPECT_EQ(items.at("default"), Value::list());
    // An optional type becomes "anyOf" with a null alternative, and the field's default and
    // description sit beside it.
    EXPECT_EQ(items.at("anyOf"), Value::list({Value::dict({{"type", "array"}, {"items", Value::dict({{"$ref", "#/$defs/Item"}})}}),
                                              Value::dict({{"type", "null"}})}));
    // Every field with a default is left out of "required".
    EXPECT_EQ(order.at("required"), Value::list({"id"}));
    EXPECT_FALSE(Value(order_model()->model_json_schema()).as_dict().at("properties").as_dict().at("weight").as_dict().contains("$defs"));
}

TEST(BaseModel, DefinesTwoKindsOfOneNameApart) {
    // This enumeration shares the title "Colour" with colours() but has different content.
    const auto other = std::make_shared<const TextEnum>("Colour", "Other colours.",
                                                        std::vector<TextEnum::Member>{{"GREEN", "green"}});
    const auto colour = colours();
    const ModelPtr model = std::make_shared<BaseModel>(
        "M", "", std::vector<Field>{Field::required("a", FieldType::enumeration(colour)),
                                    Field::required("b", FieldType::enumeration(other)),
                                    Field::required("c", FieldType::enumeration(colour))});
    const Dict schema = model->model_json_schema();
    // The second distinct enumeration with a taken name is defined as "Colour2". Field c reuses
    // the first instance, so it still refers to "Colour".
    EXPECT_EQ(schema.at("$defs").as_dict().at("Colour2").as_dict().at("description"), Value("Other colours."));
    const Dict& properties = schema.at("properties").as_dict();
    EXPECT_EQ(properties.at("b").as_dict().at("$ref"), Value("#/$defs/Colour2"));
    EXPECT_EQ(properties.at("c").as_dict().at("$ref"), Value("#/$defs/Colour"));
}

TEST(ValidationError, ShowsAnInputNestedTooDeeplyToPrintByANote) {
    // Printing gives up past 1000 levels, so the 22,000-level input is shown as a note instead of
    // its repr.
    const Value deep = kolv_test::nested(22'000, kolv_test::Nesting::List, Value::list());
    try {
        item_model()->construct(Dict{{"name", deep}, {"colour", "red"}});
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "1 validation error for Item\n  name: expected a text; input: <a value nested deeper than 1000 levels>");
    }
    try {
        // "extra" is ignored, so both required fields fail. Each failure reports the whole
        // dictionary, which holds the deep value, so the note appears.
        item_model()->construct(Dict{{"extra", deep}});
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.failures().size(), 2u);
        EXPECT_NE(std::string(e.what()).find("input: <a value nested deeper than 1000 levels>"), std::string::npos);
    }
}

TEST(BaseModel, ADefaultNestedPastTheLimitIsARecursionError) {
    // Here the deep value is a default rather than input. Building a record with it throws
    // RecursionError instead of reporting a ValidationError.
    const Value deep = kolv_test::nested(3'000, kolv_test::Nesting::List, Value::list());
    const ModelPtr model = std::make_shared<BaseModel>(
        "M", "", std::vector<Field>{Field::with_default("f", FieldType::any(), deep)});
    EXPECT_THROW(model->construct(Dict{}), kolv_core::RecursionError);
}

}  // namespace
