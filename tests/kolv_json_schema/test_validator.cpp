/*
 * Exercises the JSON Schema validator end to end: which drafts and schemas compile, and how
 * violations are collected, given paths and worded. It also tests the bounds that keep validation
 * finite on hostile input: value and schema nesting depth, references that loop or fan out, and
 * the subschema total once references are followed. Further bounds cover pattern-matching work
 * over a whole validation, uniqueItems on colliding or NaN items, and how many violations are
 * listed. Helpers catch the ValidationError so a test can read its failures. Some checks run on
 * the smallest host-thread stack to show the deepest accepted input fits.
 */
#include "kolv_json_schema/validator.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "support/error_of.hpp"
#include "support/nested_value.hpp"
#include "support/smallest_stack.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_json_schema::CompiledSchema;
using kolv_json_schema::SchemaError;
using kolv_json_schema::ValidationError;
using kolv_test::Nesting;

// An object with a string "field" and an "operator" limited to two values. Both are required and
// no other key is allowed.
Value condition_schema() {
    return Value::dict({
        {"type", "object"},
        {"properties", Value::dict({{"field", Value::dict({{"type", "string"}})},
                                    {"operator", Value::dict({{"enum", Value::list({"eq", "neq"})}})}})},
        {"required", Value::list({"field", "operator"})},
        {"additionalProperties", false},
    });
}

// Uses condition_schema as the item schema of an optional "filters" array, so violations appear
// under indexed paths.
Value list_schema() {
    return Value::dict({{"type", "object"},
                        {"properties", Value::dict({{"filters", Value::dict({{"type", "array"},
                                                                             {"items", condition_schema()}})}})}});
}

// Each "c" property is checked against the whole schema again, so validation follows a value as
// deep as it nests.
Value recursive_schema() {
    return Value::dict({{"type", "object"}, {"properties", Value::dict({{"c", Value::dict({{"$ref", "#"}})}})}});
}

// Returns the failures a violation reports, or an empty list when the instance is valid; any other
// exception passes through.
std::vector<kolv_json_schema::Failure> failures_of(const Value& instance, const Value& schema) {
    try {
        kolv_json_schema::validate(instance, schema);
    } catch (const ValidationError& e) {
        return e.failures();
    }
    return {};
}

// The ValidationError that `action` ends with; a test failure (and no violation) when none.
template <class Action>
ValidationError validation_error_of(Action action) {
    // Returns the caught error so a test can read its failures and message.
    try {
        action();
    } catch (const ValidationError& error) {
        return error;
    }
    // ADD_FAILURE rather than FAIL, so the function can still return a value.
    ADD_FAILURE() << "no ValidationError";
    return ValidationError({});
}

TEST(JsonSchemaValidator, AcceptsWhatTheSchemaAllows) {
    // A valid condition. The empty schema accepts any value, null included.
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
    // Only the second filter is wrong, once in "field" and once in "operator", in that order.
    EXPECT_EQ(paths, (std::vector<std::string>{"$.filters[1].field", "$.filters[1].operator"}));
    try {
        kolv_json_schema::validate(instance, list_schema());
        FAIL();
    } catch (const ValidationError& e) {
        const std::string message = e.what();
        // The message counts the violations, then lists each on an indented line as path and
        // description.
        EXPECT_EQ(message.rfind("2 violations of the JSON Schema:\n  $.filters[1].field: ", 0), 0u) << message;
        EXPECT_NE(message.find("\n  $.filters[1].operator: "), std::string::npos) << message;
    }
}

TEST(JsonSchemaValidator, NamesMissingAndUndeclaredEntries) {
    const auto failures = failures_of(Value::dict({{"field", "a"}, {"extra", 1}}), condition_schema());
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& failure : failures) EXPECT_EQ(failure.path, "$");
    // Both failures sit at the root, one naming the missing "operator" and the other the
    // undeclared "extra"; their order is not assumed.
    const std::string both = failures[0].description + failures[1].description;
    EXPECT_NE(both.find("operator"), std::string::npos) << both;
    EXPECT_NE(both.find("extra"), std::string::npos) << both;
}

TEST(JsonSchemaValidator, PathsTellKeysMadeOfDigitsFromIndexes) {
    const Value schema = Value::dict({{"additionalProperties", Value::dict({{"type", "string"}})}});
    // A key made of digits is written in quotes and brackets so it cannot be read as an array
    // index, just like a key with a blank.
    const auto failures = failures_of(Value::dict({{"0", 1}, {"a b", 2}}), schema);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].path, "$['0']");
    EXPECT_EQ(failures[1].path, "$['a b']");
}

TEST(JsonSchemaValidator, BooleansAreNotNumbersAndNumbersNotBooleans) {
    const Value number = Value::dict({{"type", "number"}});
    const Value boolean = Value::dict({{"type", "boolean"}});
    // true fails a number type and 1 fails a boolean type.
    EXPECT_FALSE(failures_of(true, number).empty());
    EXPECT_FALSE(failures_of(1, boolean).empty());
    EXPECT_TRUE(failures_of(2.5, number).empty());
    EXPECT_TRUE(failures_of(false, boolean).empty());
}

TEST(JsonSchemaValidator, AHostObjectIsAValueOfNoJsonType) {
    // A chunk is a host object. Keywords that constrain one JSON type leave it alone, but anything
    // demanding a type or a particular value fails.
    const Value chunk(kolv_core::schema::make_chunk("id", "text"));
    const Value holding = Value::list({chunk});
    // minLength, maximum and required constrain only strings, numbers and objects, and the chunk
    // is not a string, so all three schemas pass.
    for (const Value& schema : {Value::dict(), Value::dict({{"minLength", 2}, {"maximum", 1}, {"required", Value::list({"a"})}}),
                                Value::dict({{"items", Value::dict({{"not", Value::dict({{"type", "string"}})}})}})}) {
        EXPECT_NO_THROW(kolv_json_schema::validate(holding, schema)) << schema.repr();
    }
    // Each constraint asks for a JSON type or a specific value, so the item fails once at $[0],
    // even where the type list names "any".
    for (const Value& constraint : {Value::dict({{"type", "object"}}), Value::dict({{"enum", Value::list({Value(), 1})}}),
                                    Value::dict({{"const", Value()}}), Value::dict({{"type", Value::list({"null", "any"})}})}) {
        const auto failures = failures_of(holding, Value::dict({{"items", constraint}}));
        ASSERT_EQ(failures.size(), 1u) << constraint.repr();
        EXPECT_EQ(failures[0].path, "$[0]");
    }
    // The description names the host type and says it has no JSON type.
    EXPECT_EQ(failures_of(chunk, Value::dict({{"type", "object"}}))[0].description,
              "expected object, not kolv_core.schema.chunk.Chunk (of no JSON type)");
}

TEST(JsonSchemaValidator, DraftsItLacksAreErrorsNotPasses) {
    // Drafts this validator does not implement, and a $schema that is no URI, are refused when
    // compiling rather than ignored.
    for (const char* uri : {"https://json-schema.org/draft/2020-12/schema", "http://json-schema.org/draft-06/schema#",
                            "https://json-schema.org/draft/2019-09/schema", "not a uri"}) {
        const Value schema = Value::dict({{"$schema", uri}, {"type", "string"}});
        EXPECT_THROW(CompiledSchema{schema}, SchemaError) << uri;
    }
    // A $schema that is not a string is refused too.
    EXPECT_THROW(CompiledSchema{Value::dict({{"$schema", 7}})}, SchemaError);
    // Draft 4 and draft 7 are accepted, with or without the trailing "#" and over https, and they
    // really validate.
    for (const char* uri : {"http://json-schema.org/draft-04/schema#", "http://json-schema.org/draft-07/schema#",
                            "https://json-schema.org/draft-07/schema"}) {
        const CompiledSchema compiled(Value::dict({{"$schema", uri}, {"type", "string"}}));
        EXPECT_NO_THROW(compiled.validate("text")) << uri;
        EXPECT_THROW(compiled.validate(1), ValidationError) << uri;
    }
}

TEST(JsonSchemaValidator, UnusableSchemasAreSchemaErrors) {
    // A list is not a schema, and "type" must name types rather than be a number or a host object.
    EXPECT_THROW(CompiledSchema{Value::list()}, SchemaError);
    EXPECT_THROW(CompiledSchema{Value::dict({{"type", 5}})}, SchemaError);
    EXPECT_THROW(CompiledSchema{Value::dict({{"type", Value(kolv_core::schema::make_chunk("i", "c"))}})}, SchemaError);
}

TEST(CompiledSchema, KnowsWhenItsSourceMapChangedInPlace) {
    const Value schema = list_schema();
    const CompiledSchema compiled(schema);
    // compiled_from compares content, so an equal schema built anew also counts as the source.
    EXPECT_TRUE(compiled.compiled_from(schema));
    EXPECT_TRUE(compiled.compiled_from(list_schema()));  // equal content is the same schema

    // A change deep inside the shared map.
    Dict& items = schema.as_dict().at("properties").as_dict().at("filters").as_dict().at("items").as_dict();
    items.set("additionalProperties", 0);  // not the boolean false
    // The integer 0 and false count as different content.
    EXPECT_FALSE(compiled.compiled_from(schema));
    items.set("additionalProperties", false);
    // Restoring the value restores the match.
    EXPECT_TRUE(compiled.compiled_from(schema));
    items.at("required").as_list().pop_back();
    EXPECT_FALSE(compiled.compiled_from(schema));
    items.at("required").as_list().push_back("operator");
    items.set("title", "Condition");
    // required is back in full, but a "title" was added, so the content still differs.
    EXPECT_FALSE(compiled.compiled_from(schema));
    EXPECT_FALSE(compiled.compiled_from(Value::dict()));
}

TEST(JsonSchemaValidator, SchemasThatApplyThemselvesWithoutEndAreInvalid) {
    // Builds a root that refers to definition a, with a and b as given.
    const auto definitions = [](Value a, Value b) {
        return Value::dict({{"$ref", "#/definitions/a"}, {"definitions", Value::dict({{"a", a}, {"b", b}})}});
    };
    const Value to_root = Value::dict({{"$ref", "#"}});
    // Each schema either applies itself to the same instance again without end, or refers outside
    // the document; every one is a SchemaError at compile time.
    const std::vector<Value> schemas = {
        to_root,
        definitions(Value::dict({{"$ref", "#/definitions/b"}}), Value::dict({{"$ref", "#/definitions/a"}})),
        definitions(Value::dict({{"$ref", "#/definitions/a/"}}), Value()),
        Value::dict({{"allOf", Value::list({to_root})}}),
        Value::dict({{"anyOf", Value::list({Value::dict({{"type", "string"}}), to_root})}}),
        Value::dict({{"not", to_root}}),
        Value::dict({{"if", Value::dict({{"type", "string"}})}, {"else", to_root}}),
        Value::dict({{"dependencies", Value::dict({{"a", to_root}})}}),
        definitions(Value::dict({{"oneOf", Value::list({Value::dict({{"$ref", "#/definitions/b"}})})}}),
                    Value::dict({{"allOf", Value::list({Value::dict({{"$ref", "#/definitions/a"}})})}})),
        Value::dict({{"$ref", "elsewhere.json"}}),
        Value::dict({{"properties", Value::dict({{"a", Value::dict({{"$ref", "http://example.com/schema#"}})}})}}),
    };
    for (const Value& schema : schemas) {
        EXPECT_THROW(CompiledSchema{schema}, SchemaError) << schema.repr();
    }
}

TEST(JsonSchemaValidator, ARecursiveSchemaValidatesDeepValuesUpToTheNestingLimit) {
    const CompiledSchema compiled(recursive_schema());
    // The deepest value accepted, checked and reported on the smallest stack a host thread needs.
    constexpr std::size_t deepest = kolv_core::MAX_VALUE_DEPTH - 1;
    // deepest levels of "c", with an empty object innermost.
    const Value fine = kolv_test::nested(deepest, Nesting::Dict, Value::dict(), "c");
    const Value wrong = kolv_test::nested(deepest, Nesting::Dict, 5, "c");  // the innermost "c" is no object
    std::vector<kolv_json_schema::Failure> failures;
    // Both the compiled schema and a freshly compiled one run on the small stack.
    kolv_test::run_on_smallest_stack([&] {
        compiled.validate(fine);
        failures = failures_of(wrong, recursive_schema());
    });
    ASSERT_EQ(failures.size(), 1u);
    // The path is "$" plus ".c" for each level, which is 1 + 2 × deepest characters.
    EXPECT_EQ(failures[0].path.size(), 1 + 2 * deepest);
    EXPECT_EQ(failures[0].description, "expected object, not integer");

    // Past the limit, a recursive schema raises RecursionError rather than reporting a violation.
    for (const std::size_t depth : {3'000u, 20'000u}) {
        const Value deep = kolv_test::nested(depth, Nesting::Dict, Value::dict(), "c");
        EXPECT_THROW(compiled.validate(deep), kolv_core::RecursionError) << depth;
    }
}

TEST(JsonSchemaValidator, AValueInsideItselfEndsInARecursionError) {
    const Value looped = Value::list();
    looped.as_list().push_back(looped);
    // Following items back to the root on a list that holds itself would never end, so the depth
    // limit ends it with RecursionError.
    EXPECT_THROW(kolv_json_schema::validate(looped, Value::dict({{"items", Value::dict({{"$ref", "#"}})}})),
                 kolv_core::RecursionError);
    // uniqueItems compares the two looped items in full, which also meets the limit.
    EXPECT_THROW(kolv_json_schema::validate(Value::list({looped, looped}), Value::dict({{"uniqueItems", true}})),
                 kolv_core::RecursionError);
    // A type check alone does not walk into the items.
    EXPECT_NO_THROW(kolv_json_schema::validate(looped, Value::dict({{"type", "array"}})));
    // Emptying the list undoes the loop before it goes out of scope.
    looped.as_list().clear();
}

TEST(JsonSchemaValidator, ADeepValueIsReadOnlyAsFarAsTheSchemaLooks) {
    // 58,000 levels deep, far past the nesting limit, ending in "x".
    const Value deep = kolv_test::nested(58'000, Nesting::Dict, "x", "c");
    // The schema only checks that "value" is an object, so the validator never goes down into it.
    EXPECT_NO_THROW(kolv_json_schema::validate(Value::dict({{"value", deep}}),
                                               Value::dict({{"properties", Value::dict({{"value", Value::dict({{"type", "object"}})}})}})));
    // The recursive schema follows every "c" and hits the limit.
    EXPECT_THROW(kolv_json_schema::validate(deep, recursive_schema()), kolv_core::RecursionError);
}

TEST(JsonSchemaValidator, SchemasNestUpToTheLimitReferencesIncluded) {
    const Value deep = kolv_test::nested(20'000, Nesting::Dict, Value::dict(), "c");
    EXPECT_THROW(CompiledSchema{deep}, kolv_core::RecursionError);

    // Subschemas nest a tenth as deep as values.
    constexpr std::size_t deepest = kolv_core::MAX_VALUE_DEPTH / 10;
    // A schema of depth nested "items", with innermost at the bottom.
    const auto items = [](std::size_t depth, Value innermost = Value::dict()) {
        return kolv_test::nested(depth, Nesting::Dict, std::move(innermost), "items");
    };
    // Schemas nested MAX_VALUE_DEPTH / 10 levels are already refused.
    EXPECT_THROW(CompiledSchema{items(deepest)}, kolv_core::RecursionError);
    // The deepest schema accepted, its innermost referring along the longest pointer a schema can
    // hold, compiles and validates on the smallest stack a host thread needs.
    Value plain = Value::dict();
    std::string pointer = "#/definitions/a";
    // plain nests MAX_VALUE_DEPTH − 10 levels of "a", and pointer gains one "/a" per level, so it
    // names the innermost one.
    for (std::size_t level = 0; level < kolv_core::MAX_VALUE_DEPTH - 10; ++level) {
        plain = Value::dict({{"a", plain}});
        pointer += "/a";
    }
    const auto referring = [&](std::size_t depth) {
        return Value::dict({{"items", items(depth, Value::dict({{"$ref", pointer}}))},
                            {"definitions", Value::dict({{"a", plain}})}});
    };
    kolv_test::run_on_smallest_stack([&] {
        // One level under the schema bound compiles, and validates a list nested as deep.
        CompiledSchema(items(deepest - 1)).validate(kolv_test::nested(deepest - 1, Nesting::List, 1));
        // The referred target adds to the nesting, so the items go four levels short of the bound.
        // The value is one level deeper, so its innermost list meets the referred schema.
        CompiledSchema(referring(deepest - 4)).validate(kolv_test::nested(deepest - 3, Nesting::List, 1));
    });
    // Two levels more than that no longer fit.
    EXPECT_THROW(CompiledSchema{referring(deepest - 2)}, kolv_core::RecursionError);
    // valijson reads the whole again where the innermost refers back to the root.
    const Value to_root = Value::dict({{"$ref", "#"}});
    // Referring back to the root reads the schema again beneath itself, which doubles its depth.
    // So about half the bound fits: two levels under half compiles and two over is refused.
    EXPECT_NO_THROW(CompiledSchema{items(deepest / 2 - 2, to_root)});
    EXPECT_THROW(CompiledSchema{items(deepest / 2 + 2, to_root)}, kolv_core::RecursionError);
    // Every spelling of one reference names one schema, read once.
    const auto defined = [&](Value innermost) {
        return Value::dict({{"$ref", "#/definitions/a"}, {"definitions", Value::dict({{"a", items(30, innermost)}})}});
    };
    const auto all_of = [](std::initializer_list<const char*> references) {
        Value list = Value::list();
        for (const char* reference : references) list.as_list().push_back(Value::dict({{"$ref", reference}}));
        return Value::dict({{"allOf", list}});
    };
    // Doubled slashes, a trailing slash and percent-escaped letters all name definition a, and the
    // schema compiles.
    EXPECT_NO_THROW(CompiledSchema{defined(all_of({"#/definitions/a", "#//definitions/a", "#/definitions//a",
                                                   "#/definitions/%61", "#/%64efinitions/a/"}))});

    // A chain of definitions, each shallow, that nests as deep as it is long once followed.
    const auto chain = [](std::size_t length) {
        Value definitions = Value::dict();
        for (std::size_t i = 0; i < length; ++i) {
            const Value next = Value::dict({{"$ref", "#/definitions/d" + std::to_string(i + 1)}});
            definitions.as_dict().set("d" + std::to_string(i), Value::dict({{"items", next}}));
        }
        definitions.as_dict().set("d" + std::to_string(length), Value::dict());
        return Value::dict({{"$ref", "#/definitions/d0"}, {"definitions", definitions}});
    };
    // 30 links compile, while 5,000 links nest far past the schema bound once the references are
    // followed.
    EXPECT_NO_THROW(CompiledSchema{chain(30)});
    EXPECT_THROW(CompiledSchema{chain(5'000)}, kolv_core::RecursionError);
}

TEST(JsonSchemaValidator, BranchesOverARecursiveSchemaAreCheckedOncePerValue) {
    // Both branches descend into "c": checked naively, each level doubles the work.
    const Value descend = recursive_schema();
    // Each anyOf branch applies the recursive schema through allOf, the second twice. The first
    // branch also requires "x", which the instance lacks.
    const Value schema = Value::dict({{"anyOf", Value::list({Value::dict({{"allOf", Value::list({descend})}, {"required", Value::list({"x"})}}),
                                                            Value::dict({{"allOf", Value::list({descend, descend})}})})}});
    // 200 levels of "c" ending in 1, which is no object, so every branch fails.
    const Value instance = kolv_test::nested(200, Nesting::Dict, 1, "c");
    const auto failures = failures_of(instance, schema);
    // Only the root's anyOf is reported, once.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, "$");

    // Definitions each naming the next twice: a scalar would meet the last one 2^30 times.
    Value definitions = Value::dict({{"d30", Value::dict({{"type", "string"}})}});
    for (int i = 29; i >= 0; --i) {
        const Value next = Value::dict({{"$ref", "#/definitions/d" + std::to_string(i + 1)}});
        // di is an anyOf of two references to di+1, combined with not being 1.
        definitions.as_dict().set("d" + std::to_string(i), Value::dict({{"anyOf", Value::list({next, next})}, {"not", Value::dict({{"enum", Value::list({1})}})}}));
    }
    const Value doubling = Value::dict({{"$ref", "#/definitions/d0"}, {"definitions", definitions}});
    // 5 passes every "not" but fails the string type at d30. So every anyOf fails, up to d0, and
    // one violation is reported.
    EXPECT_EQ(failures_of(5, doubling).size(), 1u);
    // "s" is a string and not 1, so every level passes.
    EXPECT_TRUE(failures_of("s", doubling).empty());
}

TEST(JsonSchemaValidator, PatternsAreMatchedByPcre2UnderLimits) {
    const auto pattern = [](const char* source) { return Value::dict({{"pattern", source}}); };
    // Patterns needing linear work pass over 50,000 characters.
    EXPECT_NO_THROW(kolv_json_schema::validate(std::string(50'000, 'a'), pattern("^[a-z]*$")));
    EXPECT_NO_THROW(kolv_json_schema::validate(std::string(50'000, 'a'), pattern("^(a|b)*$")));
    try {
        // Nested quantifiers over 38 letters and then a mismatch backtrack exponentially. The
        // match limit ends the search as a failure with its own wording.
        kolv_json_schema::validate(std::string(38, 'a') + "!", pattern("^(a+)+$"));
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_NE(e.failures().at(0).description.find("within the match limits"), std::string::npos);
    }
    struct Case {
        const char* source;
        const char* text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"^\\p{L}+$", "h\xC3\xA9llo", true}, {"^\\p{L}+$", "h3llo", false},
        {"^\\d$", "\xD9\xA3", false},         {"^\\u0041$", "A", true},
        {"a$", "a\n", false},                   {"^[^]$", "\n", true},
        {"^.$", "\xC3\xA9", true},              {"b", "abc", true},
        {"^a", "\xFF" "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failures_of(c.text, pattern(c.source)).empty(), c.matches) << c.source << " " << c.text;
    }
    // An unclosed group, reversed bounds, a trailing backslash, \C and a pattern that is not valid
    // UTF-8 are each refused when compiling, both as a pattern and as a patternProperties key.
    for (const char* invalid : {"(", "a{2,1}", "\\", "\\C", "\xFF"}) {
        EXPECT_THROW(CompiledSchema{pattern(invalid)}, SchemaError) << invalid;
        EXPECT_THROW(CompiledSchema{Value::dict({{"patternProperties", Value::dict({{invalid, Value::dict()}})}})}, SchemaError)
            << invalid;
    }
}

TEST(JsonSchemaValidator, PatternPropertiesTakeKeysFromAdditionalProperties) {
    const Value schema = Value::dict({{"patternProperties", Value::dict({{"^x-", Value::dict({{"type", "integer"}})}})},
                                      {"additionalProperties", false}});
    // "x-a" matches ^x-, so additionalProperties false does not apply to it.
    EXPECT_TRUE(failures_of(Value::dict({{"x-a", 1}}), schema).empty());
    // "1" fails the integer type under the pattern, and "y" matches no pattern and is not allowed.
    const auto failures = failures_of(Value::dict({{"x-a", "1"}, {"y", 1}}), schema);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].path, "$['x-a']");
    EXPECT_EQ(failures[1].description, "the property 'y' is not allowed (\"additionalProperties\")");
}

TEST(JsonSchemaValidator, AdditionalPropertiesNamesEveryExtraKeyEscaped) {
    const Value schema = Value::dict({{"properties", Value::dict({{"a", Value::dict()}})}, {"additionalProperties", false}});
    // "a" is declared, while "b" and a key starting with a byte that is not UTF-8 are extra; the
    // latter is written with a \x escape.
    const auto failures = failures_of(Value::dict({{"a", 1}, {"b", 2}, {"\xFF" "c", 3}}), schema);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].description, "the property 'b' is not allowed (\"additionalProperties\")");
    EXPECT_EQ(failures[1].description, "the property '\\xffc' is not allowed (\"additionalProperties\")");
    // The same escape appears inside a path, in quotes and brackets.
    const auto nested_failures = failures_of(Value::dict({{"\xFE", Value::dict({{"x", 1}})}}),
                                             Value::dict({{"additionalProperties", schema}}));
    ASSERT_EQ(nested_failures.size(), 1u);
    EXPECT_EQ(nested_failures[0].path, "$['\\xfe']");
}

TEST(JsonSchemaValidator, FormatIsAnAnnotation) {
    // format is not checked: "yesterday" passes date-time, and a number is not refused by date.
    EXPECT_NO_THROW(kolv_json_schema::validate("yesterday", Value::dict({{"type", "string"}, {"format", "date-time"}})));
    EXPECT_NO_THROW(kolv_json_schema::validate(5, Value::dict({{"format", "date"}})));
}

TEST(JsonSchemaValidator, DivisorsMustBeAboveZero) {
    // Zero, a negative number and NaN are refused as divisors when compiling.
    for (const Value& divisor : {Value(0), Value(-2), Value(0.0), Value(std::nan(""))}) {
        EXPECT_THROW(CompiledSchema{Value::dict({{"multipleOf", divisor}})}, SchemaError) << divisor.repr();
    }
    // The smallest 64-bit integer is even and must be accepted.
    EXPECT_TRUE(failures_of(std::numeric_limits<std::int64_t>::min(), Value::dict({{"multipleOf", 2}})).empty());
    // 7.5 is not a whole multiple of 2.
    EXPECT_FALSE(failures_of(7.5, Value::dict({{"multipleOf", 2}})).empty());
}

TEST(JsonSchemaValidator, UniqueItemsTellsKindsApartAndNumbersByValue) {
    const Value unique = Value::dict({{"uniqueItems", true}});
    // 1, true, "1", [1] and {a: 1} are of different kinds, so no two are equal.
    EXPECT_TRUE(failures_of(Value::list({1, true, "1", Value::list({1}), Value::dict({{"a", 1}})}), unique).empty());
    // 1 and 1.0 are equal by value, and two maps with the same entries in another order are equal,
    // so there is one failure per pair.
    const auto failures = failures_of(Value::list({1, 2, 1.0, Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}})}), unique);
    ASSERT_EQ(failures.size(), 2u);
    // The first failure names the indexes of the equal numbers.
    EXPECT_EQ(failures[0].description, "the items [0] and [2] are equal (\"uniqueItems\")");
    Value many = Value::list();
    for (int i = 0; i < 100'000; ++i) many.as_list().emplace_back(i);
    // 100,000 distinct integers pass.
    EXPECT_TRUE(failures_of(many, unique).empty());
}

// Items that hash alike under a fixed, unkeyed combiner (a map's entries summed, integers hashing
// to themselves, the standard text hash): each {"a": i, "b": j} with j solved for i.
Value colliding_maps(std::size_t count) {
    // Combines a key hash as seed with a value hash, in wrapping 64-bit arithmetic.
    const auto old_combine = [](std::uint64_t seed, std::uint64_t hash) {
        return seed ^ (hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    };
    const std::uint64_t a = std::hash<std::string>{}("a");
    const std::uint64_t b = std::hash<std::string>{}("b");
    constexpr std::uint64_t target = 0x5eed;
    Value items = Value::list();
    for (std::size_t i = 0; i < count; ++i) {
        // The "b" entry must make up the difference, so that both entries sum to target.
        const std::uint64_t wanted = target - old_combine(a, i);  // old_combine(b, j) must give this
        // old_combine(b, j) is b ^ (j + constant + (b << 6) + (b >> 2)). XOR with b and
        // subtracting the other terms solves for j, modulo 2^64.
        const std::uint64_t j = (wanted ^ b) - 0x9e3779b97f4a7c15ULL - (b << 6) - (b >> 2);
        // Checks the algebra for every i.
        EXPECT_EQ(old_combine(a, i) + old_combine(b, j), target);
        items.as_list().push_back(Value::dict({{"a", static_cast<std::int64_t>(i)}, {"b", static_cast<std::int64_t>(j)}}));
    }
    return items;
}

// Crafted collisions and NaN (equal to nothing, so never chained for comparison) keep the check
// near linear: quadratically, these lists take many seconds.
TEST(JsonSchemaValidator, UniqueItemsStaysLinearOnCollidingAndNanItems) {
    const Value unique = Value::dict({{"uniqueItems", true}});
    // 20,000 distinct maps that all hash alike must still pass.
    EXPECT_TRUE(failures_of(colliding_maps(20'000), unique).empty());
    const double nan = std::nan("");
    Value nans = Value::list();
    // NaN items, lists holding NaN and maps holding NaN equal nothing, so none of them is a
    // duplicate.
    for (int i = 0; i < 50'000; ++i) nans.as_list().emplace_back(nan);
    for (int i = 0; i < 20'000; ++i) nans.as_list().push_back(Value::list({1, nan}));
    for (int i = 0; i < 20'000; ++i) nans.as_list().push_back(Value::dict({{"a", nan}}));
    EXPECT_TRUE(failures_of(nans, unique).empty());
    // Only 1 and 1.0 repeat; the NaNs at [0] and [4] and the list holding NaN equal nothing.
    const auto failures = failures_of(Value::list({nan, 1, Value::list({nan}), 1.0, nan}), unique);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].description, "the items [1] and [3] are equal (\"uniqueItems\")");
}

// Joins count copies of unit, reserving the final size first.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// Pattern work is bounded for the validation as a whole, across start positions, texts, keys and
// patterns: each of these ran for seconds, one bounded match per start position, and ended as
// "does not match".
TEST(JsonSchemaValidator, PatternWorkIsBoundedForTheWholeValidation) {
    const auto pattern = [](const char* source) { return Value::dict({{"pattern", source}}); };
    Value texts = Value::list();
    // 500 texts of 2,000 letters with no digit.
    for (int i = 0; i < 500; ++i) texts.as_list().emplace_back(std::string(2'000, 'a'));
    Value keys = Value::dict();
    // 5,000 keys, each a number followed by 2,000 letters.
    for (int i = 0; i < 5'000; ++i) keys.as_dict().set(std::to_string(i) + std::string(2'000, 'a'), 1);
    struct Case {
        Value schema;
        Value instance;
    };
    // Each pattern needs a digit, white space, c or d, or a b after 9,999 letters, which the text
    // never gives. So matching is tried at every start position and fails at each one.
    const std::vector<Case> cases = {
        {pattern("[a-z]*[0-9]"), std::string(100'000, 'a')},
        {pattern("\\w+\\s"), std::string(100'000, 'a')},
        {pattern("(a|b)+[cd]"), std::string(20'000, 'a')},
        // A repeat's least count is matched before the next item is tried.
        {pattern("a{9999}b"), repeated(std::string(9'998, 'a') + "b", 100)},
        {Value::dict({{"items", pattern("[a-z]*[0-9]")}}), texts},
        {Value::dict({{"patternProperties", Value::dict({{"[a-z]*[0-9]", Value::dict()}})}}), keys},
        {Value::dict({{"propertyNames", pattern("^[0-9]+[a-z]*[0-9]")}}), keys},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema.repr());
        const auto error = validation_error_of([&] { kolv_json_schema::validate(c.instance, c.schema); });
        // The whole validation reports one failure, not one for each text or key.
        ASSERT_EQ(error.failures().size(), 1u);
        EXPECT_NE(error.failures()[0].description.find("within the match limits"), std::string::npos)
            << error.failures()[0].description;
    }
    // Work linear in the text is answered, and each validation has a budget of its own.
    const CompiledSchema letters(pattern("^[a-z]*$"));
    // Three validations of a million letters each pass, since the budget is spent per validation,
    // not per compiled schema.
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(letters.validate(std::string(1'000'000, 'a')));
    // A search that fails in linear time is answered as a plain non-match.
    EXPECT_EQ(failures_of(std::string(1'000'000, 'a'), pattern("[0-9]")).size(), 1u);
    // A short text with a digit still matches.
    EXPECT_TRUE(failures_of(std::string(1'000, 'a') + "1", pattern("[a-z]*[0-9]")).empty());
}

// The issue's shape: an "allOf" of 4,096 spellings of one reference to a definition of 2,000
// subschemas. Read once per spelling it was 8 million subschemas and as many violations.
Value spelled_references_schema() {
    const std::string name = "abcdefghijkl";
    Value references = Value::list();
    // Twelve letters, each written plain or percent-escaped according to one bit of mask: 2^12 =
    // 4,096 spellings.
    for (unsigned mask = 0; mask < (1u << name.size()); ++mask) {
        std::string spelled = "#/definitions/";
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (mask & (1u << i)) {
                static const char hex[] = "0123456789ABCDEF";
                // Upper-case hex digits of the letter's byte.
                spelled += {'%', hex[static_cast<unsigned char>(name[i]) >> 4], hex[name[i] & 0xF]};
            } else {
                spelled += name[i];
            }
        }
        references.as_list().push_back(Value::dict({{"$ref", spelled}}));
    }
    Value many = Value::list();
    // 2,000 integer type checks inside one definition.
    for (int i = 0; i < 2'000; ++i) many.as_list().push_back(Value::dict({{"type", "integer"}}));
    return Value::dict({{"allOf", references}, {"definitions", Value::dict({{name, Value::dict({{"allOf", many}})}})}});
}

TEST(JsonSchemaValidator, EverySpellingOfAReferenceReadsItsSchemaOnce) {
    const CompiledSchema compiled(spelled_references_schema());
    // 1 passes all 2,000 checks.
    EXPECT_NO_THROW(compiled.validate(1));
    const auto error = validation_error_of([&] { compiled.validate("x"); });
    // "x" fails every check, but the list stops at MAX_LISTED_VIOLATIONS.
    EXPECT_EQ(error.failures().size(), kolv_json_schema::MAX_LISTED_VIOLATIONS);
}

// Subschemas reached by references to nested parts of one definition: each target is read with
// all it holds, so a schema of 1,440 subschemas expands to some 65,000.
TEST(JsonSchemaValidator, ASchemaThatExpandsPastTheBoundIsRefused) {
    constexpr std::size_t depth = 90;
    Value node = Value::dict();
    std::vector<std::string> pointers;
    std::string pointer = "#/definitions/n";
    // pointers[k] names the node k allOf levels down, outermost first.
    for (std::size_t level = 0; level < depth; ++level) {
        pointers.push_back(pointer);
        pointer += "/allOf/0";
    }
    // Built from the inside out: each level's allOf holds the level below and 15 minimum leaves.
    for (std::size_t level = 0; level < depth; ++level) {
        Value all = Value::list({node});
        for (int leaf = 0; leaf < 15; ++leaf) all.as_list().push_back(Value::dict({{"minimum", leaf}}));
        node = Value::dict({{"allOf", all}});
    }
    Value references = Value::list();
    // A reference to level k reads about 16 × (90 − k) subschemas, so over all 90 levels about 16
    // × 4,095 = 65,520.
    for (const auto& reference : pointers) references.as_list().push_back(Value::dict({{"$ref", reference}}));
    const Value schema = Value::dict({{"allOf", references}, {"definitions", Value::dict({{"n", node}})}});
    const auto error = kolv_test::error_of<SchemaError>([&] { CompiledSchema{schema}; });
    // The error names MAX_SUBSCHEMAS as the bound passed.
    EXPECT_NE(std::string(error.what()).find("more than " + std::to_string(kolv_json_schema::MAX_SUBSCHEMAS)),
              std::string::npos)
        << error.what();
    // The definition alone, referred to once, is well within.
    EXPECT_NO_THROW(CompiledSchema{Value::dict({{"allOf", Value::list({Value::dict({{"$ref", pointers[0]}})})},
                                                {"definitions", Value::dict({{"n", node}})}})});
}

TEST(JsonSchemaValidator, AFailureListsABoundedNumberOfViolations) {
    Value numbers = Value::list();
    for (int i = 0; i < 1'000; ++i) numbers.as_list().emplace_back(i);
    // 1,000 integers checked against a string item schema.
    const auto error = validation_error_of(
        [&] { kolv_json_schema::validate(numbers, Value::dict({{"items", Value::dict({{"type", "string"}})}})); });
    ASSERT_EQ(error.failures().size(), kolv_json_schema::MAX_LISTED_VIOLATIONS);
    // Only the first MAX_LISTED_VIOLATIONS are listed, ending one index before that count.
    EXPECT_EQ(error.failures().back().path, "$[" + std::to_string(kolv_json_schema::MAX_LISTED_VIOLATIONS - 1) + "]");
    const std::string message = error.what();
    EXPECT_EQ(message.substr(0, message.find('\n')), "The first 100 violations of the JSON Schema (more are not listed):");
    const auto two = validation_error_of(
        [&] { kolv_json_schema::validate(Value::list({1, 2}), Value::dict({{"items", Value::dict({{"type", "string"}})}})); });
    // Under the cap, the header counts the violations and each line gives path and description.
    EXPECT_EQ(std::string(two.what()), "2 violations of the JSON Schema:\n  $[0]: expected string, not integer\n"
                                       "  $[1]: expected string, not integer");
}

// A reference that names nothing says where it stops naming anything.
TEST(JsonSchemaValidator, AReferenceThatNamesNothingSaysWhy) {
    struct Case {
        const char* reference;
        const char* message;
    };
    // The cases are an index that does not fit 64 bits and one past the single allOf item. Then
    // come an index that is no number, a missing definition, a member asked of a string value, a
    // bad %-escape and a fragment without a leading slash.
    const std::vector<Case> cases = {
        {"#/allOf/18446744073709551616",
         "the reference '#/allOf/18446744073709551616' names nothing: the array at '#/allOf' has no item 18446744073709551616"},
        {"#/allOf/1", "the reference '#/allOf/1' names nothing: the array at '#/allOf' has no item 1"},
        {"#/allOf/x", "the reference '#/allOf/x' names nothing: the array at '#/allOf' is indexed by numbers, not 'x'"},
        {"#/definitions/b", "the reference '#/definitions/b' names nothing: the object at '#/definitions' has no member 'b'"},
        {"#/definitions/a/type/x",
         "the reference '#/definitions/a/type/x' names nothing: the value at '#/definitions/a/type' holds no member 'x'"},
        {"#/definitions/%zz", "the reference '#/definitions/%zz' names nothing: the token '%zz' holds an invalid %-escape"},
        {"#definitions", "the reference '#definitions' names nothing: a pointer inside the schema starts with \"#/\""},
    };
    for (const Case& c : cases) {
        // Each reference sits under properties.p of a schema holding one allOf item and definition
        // a.
        const Value schema = Value::dict({{"allOf", Value::list({Value::dict()})},
                                          {"definitions", Value::dict({{"a", Value::dict({{"type", "string"}})}})},
                                          {"properties", Value::dict({{"p", Value::dict({{"$ref", c.reference}})}})}});
        const auto error = kolv_test::error_of<SchemaError>([&] { CompiledSchema{schema}; });
        // Each message starts with "Invalid JSON Schema: ".
        EXPECT_EQ(std::string(error.what()), std::string("Invalid JSON Schema: ") + c.message);
    }
}

TEST(CompiledSchema, ANanInsideStillLetsItKnowItsSource) {
    // NaN is unequal to itself, yet compiled_from still recognises the schema it was compiled
    // from.
    const Value schema = Value::dict({{"maximum", std::nan("")}, {"enum", Value::list({std::nan(""), 1})}});
    const CompiledSchema compiled(schema);
    EXPECT_TRUE(compiled.compiled_from(schema));
}

}  // namespace
