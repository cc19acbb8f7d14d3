/*
 * Checks the record-model form of the default retrieval rules: DefaultRetrievalSchema built from
 * FilterCondition and SortCondition. Each table case must get its expected record verdict, and the
 * JSON and record forms may disagree only on cases the table marks with a Difference, with the
 * record model always the more lenient one. Further tests pin the enumeration members and their
 * order, fresh empty lists for absent filters and sort, and nested condition records. They also
 * pin the titles, descriptions and $defs of the JSON schema the model generates.
 */
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_rules_table.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_test::default_rules::Difference;
using namespace kolv_retrieval::retrieval_parameter_extractor::validator;

// Construction is the test: a built record means acceptance, a kolv_record_model::ValidationError
// means rejection, and any other exception fails the test.
bool accepts(const Value& params) {
    try {
        DefaultRetrievalSchema->construct(params.as_dict());
        return true;
    } catch (const kolv_record_model::ValidationError&) {
        return false;
    }
}

TEST(DefaultPydanticRules, GiveEveryCaseOfTheTableItsVerdict) {
    for (const auto& c : kolv_test::default_rules::default_rules_cases()) {
        EXPECT_EQ(accepts(c.params), c.record_accepts) << c.name << ": " << c.params.repr();
    }
}

TEST(DefaultRules, DifferOnlyWhereTheRecordRulesIgnoreExtraKeysOrTakeNone) {
    for (const auto& c : kolv_test::default_rules::default_rules_cases()) {
        // The verdicts must disagree exactly when the case names a reason, so a case tagged with a
        // Difference on which both forms agree fails here as well.
        EXPECT_EQ(c.json_accepts != c.record_accepts, c.why != Difference::None) << c.name;
        if (c.why != Difference::None) {
            // Every disagreement must run one way: the record model accepts what the JSON schema
            // refuses, the extra-key and None cases the test name speaks of.
            EXPECT_TRUE(c.record_accepts && !c.json_accepts) << c.name;
        }
    }
}

TEST(DefaultPydanticRules, EnumerationsHoldTheirMembersInOrder) {
    // Converting a member to std::string yields its wire text, not its member name.
    EXPECT_EQ(std::string(FilterOperator::EQUALS), "eq");
    std::vector<std::string> operators;
    // Each entry pairs a member name with its text; the expected list below requires members() to
    // give them in exactly this order.
    for (const auto& [member, text] : FilterOperator::enumeration()->members()) operators.push_back(member + "=" + text);
    EXPECT_EQ(operators, (std::vector<std::string>{"EQUALS=eq", "NOT_EQUALS=neq", "GREATER_THAN=gt",
                                                   "GREATER_THAN_EQUALS=gte", "LESS_THAN=lt", "LESS_THAN_EQUALS=lte",
                                                   "IN=in", "NOT_IN=nin", "LIKE=like"}));
    EXPECT_EQ(FilterOperator::enumeration()->description(), "Valid filter operators.");
    EXPECT_EQ(SortOrder::enumeration()->value_of("ASCENDING"), "asc");
    EXPECT_EQ(SortOrder::enumeration()->value_of("DESCENDING"), "desc");
    EXPECT_EQ(SortOrder::enumeration()->description(), "Valid sort orders.");
}

TEST(DefaultPydanticRules, AMapWithTheQueryAloneGetsFreshEmptyLists) {
    const auto a = DefaultRetrievalSchema->construct(Dict{{"query", "q"}});
    const auto b = DefaultRetrievalSchema->construct(Dict{{"query", "q"}});
    EXPECT_EQ(a->get("filters"), Value::list());
    EXPECT_EQ(a->get("sort"), Value::list());
    // Two constructions must not share one list object, so appending to one record's filters
    // cannot show up in another record.
    EXPECT_FALSE(a->get("filters").is(b->get("filters")));
}

TEST(DefaultPydanticRules, NestTheConditionModelsAndKeepTheDeclaredValueKind) {
    const auto record = DefaultRetrievalSchema->construct(
        Dict{{"query", "q"}, {"filters", Value::list({kolv_test::default_rules::condition("f", "eq", true)})}});
    // The ASSERT below stops the test before any dereference if the list item did not come back as
    // a record.
    const auto condition = record->get("filters").as_list().at(0).as<kolv_record_model::Record>();
    ASSERT_NE(condition, nullptr);
    EXPECT_EQ(&condition->model(), FilterCondition.get());
    // value accepts strings, numbers, arrays and booleans; true must stay a boolean after
    // construction rather than turn into a number or text.
    EXPECT_TRUE(condition->get("value").is_bool());
}

TEST(DefaultPydanticRules, ReportTheirDescriptionsInTheirSchema) {
    const Dict schema = DefaultRetrievalSchema->model_json_schema();
    EXPECT_EQ(schema.at("title"), Value("DefaultRetrievalSchema"));
    EXPECT_EQ(schema.at("description"), Value("Default schema for retrieval parameters."));
    const Dict& properties = schema.at("properties").as_dict();
    EXPECT_EQ(properties.at("query").as_dict().at("description"), Value("The search query string"));
    EXPECT_EQ(properties.at("filters").as_dict().at("description"), Value("List of filter conditions"));
    EXPECT_EQ(properties.at("sort").as_dict().at("description"), Value("List of sort conditions"));
    // Only query is required; filters and sort have defaults, as the empty-list test above shows.
    EXPECT_EQ(schema.at("required"), Value::list({"query"}));
    const Dict condition = FilterCondition->model_json_schema();
    EXPECT_EQ(condition.at("description"), Value("Model for a single filter condition."));
    EXPECT_EQ(condition.at("properties").as_dict().at("operator").as_dict().at("description"), Value("Filter operator"));
    EXPECT_EQ(SortCondition->model_json_schema().at("properties").as_dict().at("field").as_dict().at("description"),
              Value("Field name to sort by"));
}

TEST(DefaultPydanticRules, KeepTheEnumerationsDescriptionsBesideTheFields) {
    const Dict schema = DefaultRetrievalSchema->model_json_schema();
    const Dict& definitions = schema.at("$defs").as_dict();
    EXPECT_EQ(definitions.at("FilterOperator").as_dict().at("description"), Value("Valid filter operators."));
    EXPECT_EQ(definitions.at("FilterOperator").as_dict().at("enum"),
              Value::list({"eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"}));
    EXPECT_EQ(definitions.at("SortOrder").as_dict().at("description"), Value("Valid sort orders."));
    // The operator field points to the shared FilterOperator definition through $ref and keeps its
    // own field description beside the reference instead of inlining the enum.
    EXPECT_EQ(definitions.at("FilterCondition").as_dict().at("properties").as_dict().at("operator"),
              Value::dict({{"$ref", "#/$defs/FilterOperator"}, {"description", "Filter operator"}}));
    EXPECT_EQ(definitions.at("SortCondition").as_dict().at("properties").as_dict().at("order"),
              Value::dict({{"$ref", "#/$defs/SortOrder"}, {"description", "Sort order"}}));
    EXPECT_EQ(definitions.at("FilterCondition").as_dict().at("description"), Value("Model for a single filter condition."));
}

}  // namespace
