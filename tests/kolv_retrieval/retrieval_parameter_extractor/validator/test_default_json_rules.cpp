/*
 * Checks the JSON-schema form of the default retrieval rules. Each case of the shared rules table
 * must get its expected JSON verdict, and the top schema must hold the filter and sort schemas as
 * the very same objects. The three schemas must print their keys in a set order, and each
 * condition schema must also validate a single condition on its own. accepts turns the validator's
 * ValidationError into false, so the table loop can compare plain booleans.
 */
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"

#include <gtest/gtest.h>

#include "kolv_json_schema/validator.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_rules_table.hpp"

namespace {

using kolv_core::Value;
using namespace kolv_retrieval::retrieval_parameter_extractor::validator;

// Only ValidationError counts as a rejection; any other exception leaves the test, so a crash in
// the validator is never scored as a refusal.
bool accepts(const Value& params) {
    try {
        kolv_json_schema::validate(params, DEFAULT_RETRIEVAL_SCHEMA);
        return true;
    } catch (const kolv_json_schema::ValidationError&) {
        return false;
    }
}

TEST(DefaultJsonRules, GiveEveryCaseOfTheTableItsVerdict) {
    for (const auto& c : kolv_test::default_rules::default_rules_cases()) {
        EXPECT_EQ(accepts(c.params), c.json_accepts) << c.name << ": " << c.params.repr();
    }
}

TEST(DefaultJsonRules, NestTheConditionSchemasThemselves) {
    const auto& properties = DEFAULT_RETRIEVAL_SCHEMA.as_dict().at("properties").as_dict();
    // Uses is rather than ==, so the items entry must be the FILTER_SCHEMA object itself; an equal
    // but separate dict would fail here.
    EXPECT_TRUE(properties.at("filters").as_dict().at("items").is(FILTER_SCHEMA));
    EXPECT_TRUE(properties.at("sort").as_dict().at("items").is(SORT_SCHEMA));
}

TEST(DefaultJsonRules, HoldTheirEntriesInOrder) {
    EXPECT_EQ(FILTER_SCHEMA.repr(),
              "{'type': 'object', 'properties': {'field': {'type': 'string'}, 'operator': {'type': 'string', 'enum': "
              "['eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'in', 'nin', 'like']}, 'value': {'type': ['string', "
              "'number', 'array', 'boolean']}}, 'required': ['field', 'operator', 'value'], "
              "'additionalProperties': False}");
    EXPECT_EQ(SORT_SCHEMA.repr(),
              "{'type': 'object', 'properties': {'field': {'type': 'string'}, 'order': {'type': 'string', 'enum': "
              "['asc', 'desc']}}, 'required': ['field', 'order'], 'additionalProperties': False}");
    // The expected text splices in the two nested reprs, so this check pins the order of the
    // top-level keys while the two checks above pin the order inside each condition.
    EXPECT_EQ(DEFAULT_RETRIEVAL_SCHEMA.repr(),
              "{'type': 'object', 'properties': {'query': {'type': 'string', 'description': 'The search query "
              "string'}, 'filters': {'type': 'array', 'description': 'List of filter conditions', 'items': " +
                  FILTER_SCHEMA.repr() +
                  "}, 'sort': {'type': 'array', 'description': 'List of sort conditions', 'items': " +
                  SORT_SCHEMA.repr() + "}}, 'required': ['query'], 'additionalProperties': False}");
}

TEST(DefaultJsonRules, ValidateOneConditionOnTheirOwn) {
    // order("up") is rejected because the order enum admits only asc and desc.
    EXPECT_NO_THROW(kolv_json_schema::validate(kolv_test::default_rules::condition("f", "gt", 1), FILTER_SCHEMA));
    EXPECT_THROW(kolv_json_schema::validate(kolv_test::default_rules::order("up"), SORT_SCHEMA),
                 kolv_json_schema::ValidationError);
}

}  // namespace
