// One table of parameter maps with the verdict of each default rule set, shared by the tests of
// the JSON rules and of the record rules. Where the verdicts differ, the case names why; those
// reasons are the only differences the two rule sets may have.
#pragma once

#include <string>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"

namespace kolv_test::default_rules {

// Why the two rule sets disagree on a case: the JSON rules refuse an extra key that the record
// rules accept, or refuse a none where the record rules take it as an absent list.
enum class Difference { None, ExtraKey, AbsentList };

// One parameter map and the verdict each default rule set must give it; why stays None exactly
// when the two verdicts agree.
struct RulesCase {
    std::string name;
    kolv_core::Value params;
    // Verdict of the JSON Schema rules; record_accepts is the model class's verdict.
    bool json_accepts;
    bool record_accepts;
    Difference why = Difference::None;
};

// Builds one filter condition with field, operator and value keys; any argument kind is kept, so
// malformed conditions can be built too.
inline kolv_core::Value condition(kolv_core::Value field, kolv_core::Value op, kolv_core::Value value) {
    return kolv_core::Value::dict({{"field", std::move(field)}, {"operator", std::move(op)}, {"value", std::move(value)}});
}

// Puts a filters value beside a fixed query of q; the value need not be a list, which lets shape
// errors be tested.
inline kolv_core::Value with_filters(kolv_core::Value filters) {
    return kolv_core::Value::dict({{"query", "q"}, {"filters", std::move(filters)}});
}

// Wraps a single condition in a one-item filters list.
inline kolv_core::Value with_filter(kolv_core::Value one) { return with_filters(kolv_core::Value::list({std::move(one)})); }

// Puts one sort entry in a one-item sort list beside query q.
inline kolv_core::Value with_sort(kolv_core::Value one) {
    return kolv_core::Value::dict({{"query", "q"}, {"sort", kolv_core::Value::list({std::move(one)})}});
}

// Builds a sort entry on the date field with the given order value.
inline kolv_core::Value order(kolv_core::Value value) {
    return kolv_core::Value::dict({{"field", "date"}, {"order", std::move(value)}});
}

// Built afresh for each use: the maps are shared containers.
inline std::vector<RulesCase> default_rules_cases() {
    using kolv_core::Value;
    using kolv_retrieval::retrieval_parameter_extractor::validator::FilterOperator;
    using kolv_retrieval::retrieval_parameter_extractor::validator::SortOrder;
    // Agreed rejections cover shape errors (a lone map where a list is wanted), wrong operator or
    // order text, missing keys, a wrong-typed field, and none or map values; enum members are
    // accepted like their exact texts.
    std::vector<RulesCase> cases = {
        {"full map",
         Value::dict({{"query", "search text"},
                      {"filters", Value::list({condition("category", "eq", "books"), condition("price", "lte", 100)})},
                      {"sort", Value::list({order("desc")})}}),
         true, true},
        {"query alone", Value::dict({{"query", "q"}}), true, true},
        {"empty query", Value::dict({{"query", ""}}), true, true},
        {"empty map", Value::dict(), false, false},
        {"missing query", Value::dict({{"filters", Value::list()}}), false, false},
        {"query a number", Value::dict({{"query", 42}}), false, false},
        {"query None", Value::dict({{"query", Value()}}), false, false},
        {"extra top-level key", Value::dict({{"query", "q"}, {"top_k", 5}}), false, true, Difference::ExtraKey},
        {"filters None", with_filters(Value()), false, true, Difference::AbsentList},
        {"sort None", Value::dict({{"query", "q"}, {"sort", Value()}}), false, true, Difference::AbsentList},
        {"filters empty", with_filters(Value::list()), true, true},
        {"sort empty", Value::dict({{"query", "q"}, {"sort", Value::list()}}), true, true},
        {"filters one map", with_filters(condition("f", "eq", 1)), false, false},
        {"filters a text", with_filters("f eq 1"), false, false},
        {"sort one map", Value::dict({{"query", "q"}, {"sort", order("asc")}}), false, false},
        {"operator member", with_filter(condition("f", FilterOperator::EQUALS, 1)), true, true},
        {"operator =", with_filter(condition("f", "=", 1)), false, false},
        {"operator member name", with_filter(condition("f", "EQUALS", 1)), false, false},
        {"operator a number", with_filter(condition("f", 1, 1)), false, false},
        {"in with a text", with_filter(condition("f", "in", "abc")), true, true},
        {"value text", with_filter(condition("f", "eq", "x")), true, true},
        {"value integer", with_filter(condition("f", "eq", 3)), true, true},
        {"value float", with_filter(condition("f", "eq", 2.5)), true, true},
        {"value true", with_filter(condition("f", "eq", true)), true, true},
        {"value false", with_filter(condition("f", "eq", false)), true, true},
        {"value mixed list", with_filter(condition("f", "in", Value::list({1, "a", Value()}))), true, true},
        {"value empty list", with_filter(condition("f", "in", Value::list())), true, true},
        {"value None", with_filter(condition("f", "eq", Value())), false, false},
        {"value map", with_filter(condition("f", "eq", Value::dict({{"a", 1}}))), false, false},
        {"field a number", with_filter(condition(5, "eq", 1)), false, false},
        {"condition without value", with_filter(Value::dict({{"field", "f"}, {"operator", "eq"}})), false, false},
        {"condition without field", with_filter(Value::dict({{"operator", "eq"}, {"value", 1}})), false, false},
        {"condition without operator", with_filter(Value::dict({{"field", "f"}, {"value", 1}})), false, false},
        {"condition with an extra key",
         with_filter(Value::dict({{"field", "f"}, {"operator", "eq"}, {"value", 1}, {"note", "x"}})), false, true,
         Difference::ExtraKey},
        {"second condition bad", with_filters(Value::list({condition("f", "eq", 1), condition("g", "EQ", 1)})), false,
         false},
        {"order member", with_sort(order(SortOrder::DESCENDING)), true, true},
        {"order ASCENDING", with_sort(order("ASCENDING")), false, false},
        {"sort without order", with_sort(Value::dict({{"field", "date"}})), false, false},
        {"sort without field", with_sort(Value::dict({{"order", "asc"}})), false, false},
        {"sort field a number", with_sort(Value::dict({{"field", 1}, {"order", "asc"}})), false, false},
        {"sort with an extra key", with_sort(Value::dict({{"field", "date"}, {"order", "asc"}, {"nulls", "last"}})),
         false, true, Difference::ExtraKey},
    };
    // Every operator and order in its exact text, and once more in capitals.
    for (const auto& [member, text] : FilterOperator::enumeration()->members()) {
        // Each member's text yields a case both rule sets accept, and its capitalised form one
        // both refuse, since operator text must match exactly.
        std::string upper = text;
        // Shifts each character by 'A' minus 'a': in eq, 'e' (101) becomes 101 - 97 + 65 = 69,
        // which is 'E', giving EQ.
        for (auto& c : upper) c = static_cast<char>(c - 'a' + 'A');
        cases.push_back({"operator " + text, with_filter(condition("f", text, 1)), true, true});
        cases.push_back({"operator " + upper, with_filter(condition("f", upper, 1)), false, false});
    }
    // Only the two lowercase order texts are accepted; capitals and the mixed-case Asc below are
    // refused by both rule sets.
    for (const char* text : {"asc", "desc"}) cases.push_back({std::string("order ") + text, with_sort(order(text)), true, true});
    for (const char* text : {"ASC", "DESC", "Asc"}) {
        cases.push_back({std::string("order ") + text, with_sort(order(text)), false, false});
    }
    return cases;
}

}  // namespace kolv_test::default_rules
