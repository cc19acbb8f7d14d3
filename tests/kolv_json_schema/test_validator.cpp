#include "kolv_json_schema/validator.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/schema/chunk.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_json_schema::CompiledSchema;
using kolv_json_schema::SchemaError;
using kolv_json_schema::ValidationError;

Value condition_schema() {
    return Value::dict({
        {"type", "object"},
        {"properties", Value::dict({{"field", Value::dict({{"type", "string"}})},
                                    {"operator", Value::dict({{"enum", Value::list({"eq", "neq"})}})}})},
        {"required", Value::list({"field", "operator"})},
        {"additionalProperties", false},
    });
}

Value list_schema() {
    return Value::dict({{"type", "object"},
                        {"properties", Value::dict({{"filters", Value::dict({{"type", "array"},
                                                                             {"items", condition_schema()}})}})}});
}

std::vector<kolv_json_schema::Failure> failures_of(const Value& instance, const Value& schema) {
    try {
        kolv_json_schema::validate(instance, schema);
    } catch (const ValidationError& e) {
        return e.failures();
    }
    return {};
}

TEST(JsonSchemaValidator, AcceptsWhatTheSchemaAllows) {
    EXPECT_NO_THROW(kolv_json_schema::validate(Value::dict({{"field", "a"}, {"operator", "eq"}}), condition_schema()));
    EXPECT_NO_THROW(kolv_json_schema::validate(Value::list({1, "x"}), Value::dict()));
    EXPECT_NO_THROW(kolv_json_schema::validate(Value(), Value::dict()));
}

TEST(JsonSchemaValidator, ListsEveryViolationWithItsPath) {
    const Value instance = Value::dict({{"filters", Value::list({Value::dict({{"field", "a"}, {"operator", "eq"}}),
                                                                 Value::dict({{"field", 3}, {"operator", "EQ"}})})}});
    const auto failures = failures_of(instance, list_schema());
    std::vector<std::string> paths;
    for (const auto& failure : failures) paths.push_back(failure.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"$.filters[1].field", "$.filters[1].operator"}));
    try {
        kolv_json_schema::validate(instance, list_schema());
        FAIL();
    } catch (const ValidationError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("2 violations of the JSON Schema:\n  $.filters[1].field: ", 0), 0u) << message;
        EXPECT_NE(message.find("\n  $.filters[1].operator: "), std::string::npos) << message;
    }
}

TEST(JsonSchemaValidator, NamesMissingAndUndeclaredEntries) {
    const auto failures = failures_of(Value::dict({{"field", "a"}, {"extra", 1}}), condition_schema());
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& failure : failures) EXPECT_EQ(failure.path, "$");
    const std::string both = failures[0].description + failures[1].description;
    EXPECT_NE(both.find("operator"), std::string::npos) << both;
    EXPECT_NE(both.find("extra"), std::string::npos) << both;
}

TEST(JsonSchemaValidator, PathsTellKeysMadeOfDigitsFromIndexes) {
    const Value schema = Value::dict({{"additionalProperties", Value::dict({{"type", "string"}})}});
    const auto failures = failures_of(Value::dict({{"0", 1}, {"a b", 2}}), schema);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].path, "$['0']");
    EXPECT_EQ(failures[1].path, "$['a b']");
}

TEST(JsonSchemaValidator, BooleansAreNotNumbersAndNumbersNotBooleans) {
    const Value number = Value::dict({{"type", "number"}});
    const Value boolean = Value::dict({{"type", "boolean"}});
    EXPECT_FALSE(failures_of(true, number).empty());
    EXPECT_FALSE(failures_of(1, boolean).empty());
    EXPECT_TRUE(failures_of(2.5, number).empty());
    EXPECT_TRUE(failures_of(false, boolean).empty());
}

TEST(JsonSchemaValidator, AHostObjectHasNoJsonForm) {
    const Value chunk(kolv_core::schema::make_chunk("id", "text"));
    EXPECT_THROW(kolv_json_schema::validate(Value::list({chunk}), Value::dict()), ValidationError);
}

TEST(JsonSchemaValidator, DraftsItLacksAreErrorsNotPasses) {
    for (const char* uri : {"https://json-schema.org/draft/2020-12/schema", "http://json-schema.org/draft-06/schema#",
                            "https://json-schema.org/draft/2019-09/schema", "not a uri"}) {
        const Value schema = Value::dict({{"$schema", uri}, {"type", "string"}});
        EXPECT_THROW(CompiledSchema{schema}, SchemaError) << uri;
    }
    EXPECT_THROW(CompiledSchema{Value::dict({{"$schema", 7}})}, SchemaError);
    for (const char* uri : {"http://json-schema.org/draft-04/schema#", "http://json-schema.org/draft-07/schema#",
                            "https://json-schema.org/draft-07/schema"}) {
        const CompiledSchema compiled(Value::dict({{"$schema", uri}, {"type", "string"}}));
        EXPECT_NO_THROW(compiled.validate("text")) << uri;
        EXPECT_THROW(compiled.validate(1), ValidationError) << uri;
    }
}

TEST(JsonSchemaValidator, UnusableSchemasAreSchemaErrors) {
    EXPECT_THROW(CompiledSchema{Value::list()}, SchemaError);
    EXPECT_THROW(CompiledSchema{Value::dict({{"type", 5}})}, SchemaError);
    EXPECT_THROW(CompiledSchema{Value::dict({{"type", Value(kolv_core::schema::make_chunk("i", "c"))}})}, SchemaError);
}

TEST(CompiledSchema, KnowsWhenItsSourceMapChangedInPlace) {
    const Value schema = list_schema();
    const CompiledSchema compiled(schema);
    EXPECT_TRUE(compiled.compiled_from(schema));
    EXPECT_TRUE(compiled.compiled_from(list_schema()));  // equal content is the same schema

    // A change deep inside the shared map.
    Dict& items = schema.as_dict().at("properties").as_dict().at("filters").as_dict().at("items").as_dict();
    items.set("additionalProperties", 0);  // not the boolean false
    EXPECT_FALSE(compiled.compiled_from(schema));
    items.set("additionalProperties", false);
    EXPECT_TRUE(compiled.compiled_from(schema));
    items.at("required").as_list().pop_back();
    EXPECT_FALSE(compiled.compiled_from(schema));
    items.at("required").as_list().push_back("operator");
    items.set("title", "Condition");
    EXPECT_FALSE(compiled.compiled_from(schema));
    EXPECT_FALSE(compiled.compiled_from(Value::dict()));
}

}  // namespace
