/*
 * Checks Cypher value semantics over kolv_core::Value: three-valued equality, comparison that
 * orders only values of one kind, a total order for sorting, and an equivalence whose hash agrees
 * with it. Integers and floats are compared and hashed by exact value, and each walk over nested
 * values raises RecursionError past MAX_VALUE_DEPTH. All calls share one default budget.
 */
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_graph/cypher/values.hpp"

namespace {

using kolv_core::Value;
using namespace kolv_graph::cypher;

// Walks charge their work; these tests look at answers alone.
Budget budget{ExecutionLimits{}};

// Wraps a node entity with the given index; two such values are equal exactly when the indices
// match.
Value node(std::uint32_t index) {
    return Value(std::make_shared<GraphEntity>(GraphEntity::Kind::Node, index));
}

// Null against null yields nullopt rather than true; lists compare element by element, so a null
// gives nullopt only when no other element already differs.
TEST(CypherValues, EqualityIsThreeValued) {
    EXPECT_EQ(cypher_equals(1, 1.0, budget), true);
    EXPECT_EQ(cypher_equals(true, 1, budget), false);
    EXPECT_EQ(cypher_equals("a", "a", budget), true);
    EXPECT_EQ(cypher_equals("1", 1, budget), false);
    EXPECT_EQ(cypher_equals(Value(), Value(), budget), std::nullopt);
    EXPECT_EQ(cypher_equals(Value::list({1, Value()}), Value::list({1, 2}), budget), std::nullopt);
    EXPECT_EQ(cypher_equals(Value::list({1, Value()}), Value::list({2, 2}), budget), false);
    EXPECT_EQ(cypher_equals(node(3), node(3), budget), true);
    EXPECT_EQ(cypher_equals(node(3), node(4), budget), false);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN is unequal to itself, a definite false rather than null.
    EXPECT_EQ(cypher_equals(nan, nan, budget), false);
}

// Results are -1, 0 or 1; integers and floats mix, but a string against a number, or null against
// anything, has no order and yields nullopt.
TEST(CypherValues, ComparisonOnlyWithinAKind) {
    EXPECT_EQ(cypher_compare(2, 10.5, budget), -1);
    EXPECT_EQ(cypher_compare("b", "a", budget), 1);
    EXPECT_EQ(cypher_compare(false, true, budget), -1);
    EXPECT_EQ(cypher_compare("1", 1, budget), std::nullopt);
    EXPECT_EQ(cypher_compare(Value(), 1, budget), std::nullopt);
    // Large integers compare exactly, not through doubles.
    EXPECT_EQ(cypher_compare(Value(std::int64_t{9007199254740993}), Value(std::int64_t{9007199254740992}), budget), 1);
}

TEST(CypherValues, IntegersAndFloatsCompareExactly) {
    // Each check sits where a double loses precision, so a conversion through double would wrongly
    // report these as equal.
    const Value above(std::int64_t{9007199254740993});  // 2 to the 53rd + 1: no double holds it
    const Value two_53(std::int64_t{9007199254740992});
    const Value float_53(9007199254740992.0);
    EXPECT_EQ(cypher_equals(above, float_53, budget), false);
    EXPECT_EQ(cypher_equals(two_53, float_53, budget), true);
    EXPECT_EQ(cypher_compare(above, float_53, budget), 1);
    EXPECT_EQ(cypher_compare(float_53, above, budget), -1);
    EXPECT_EQ(cypher_compare(two_53, float_53, budget), 0);
    EXPECT_EQ(order_compare(above, float_53, budget), 1);
    EXPECT_FALSE(equivalent(above, float_53, budget));
    const Value max(std::numeric_limits<std::int64_t>::max());
    // Compared exactly, max is one below 2^63, so -1 rather than the 0 a conversion would give.
    EXPECT_EQ(cypher_compare(max, 9223372036854775808.0, budget), -1);  // 2 to the 63rd, which max rounds to
    // int64 min is exactly -2^63, which a double holds, so 0.
    EXPECT_EQ(cypher_compare(Value(std::numeric_limits<std::int64_t>::min()), -9223372036854775808.0, budget), 0);
    EXPECT_EQ(cypher_compare(2, 2.5, budget), -1);
    EXPECT_EQ(cypher_compare(-3, -3.5, budget), 1);
    EXPECT_EQ(cypher_compare(1, std::numeric_limits<double>::infinity(), budget), -1);
    EXPECT_EQ(cypher_compare(1, std::numeric_limits<double>::quiet_NaN(), budget), std::nullopt);
}

TEST(CypherValues, NestingPastTheLimitRaises) {
    Value deep = Value::list({});
    // A list wrapped MAX_VALUE_DEPTH + 10 times; each of the three walks must raise RecursionError
    // rather than recurse through every level.
    for (std::size_t i = 0; i < kolv_core::MAX_VALUE_DEPTH + 10; ++i) deep = Value::list({deep});
    EXPECT_THROW(cypher_equals(deep, deep, budget), kolv_core::RecursionError);
    EXPECT_THROW(order_compare(deep, deep, budget), kolv_core::RecursionError);
    EXPECT_THROW(equivalence_hash(deep, budget), kolv_core::RecursionError);
}

TEST(CypherValues, OrderPutsNullLastAndKindsInTurn) {
    std::vector<Value> values{Value(), 2, "b", true, Value::list({1}), node(1), 1.5, "a", Value::dict({{"k", 1}})};
    // Ascending order runs maps, nodes, lists, strings, booleans, numbers with integers and floats
    // mixed, and null last; nodes are printed as "node" since only their place is checked.
    std::stable_sort(values.begin(), values.end(), [](const Value& a, const Value& b) { return order_compare(a, b, budget) < 0; });
    std::vector<std::string> shown;
    for (const auto& v : values) shown.push_back(v.is_object() ? "node" : v.repr());
    EXPECT_EQ(shown, (std::vector<std::string>{"{'k': 1}", "node", "[1]", "'a'", "'b'", "True", "1.5", "2", "None"}));
}

// Unlike cypher_equals, two nulls are equivalent, also inside lists; 1 and 1.0 match but 1 and
// true do not, and a map's hash ignores the order its keys were given in.
TEST(CypherValues, EquivalenceKeepsOneNullAndMatchesHashes) {
    EXPECT_TRUE(equivalent(Value(), Value(), budget));
    EXPECT_TRUE(equivalent(1, 1.0, budget));
    EXPECT_FALSE(equivalent(1, true, budget));
    EXPECT_TRUE(equivalent(Value::list({Value(), 1}), Value::list({Value(), 1.0}), budget));
    EXPECT_EQ(equivalence_hash(1, budget), equivalence_hash(1.0, budget));
    EXPECT_EQ(equivalence_hash(Value::dict({{"a", 1}, {"b", 2}}), budget), equivalence_hash(Value::dict({{"b", 2}, {"a", 1}}), budget));
}

// Near 2^62 doubles are 1024 apart, so every 2^62 + k with k below 512 would round to one double;
// hashing by exact value must keep them apart, tolerating at most two collisions, also when nested
// in a map.
TEST(CypherValues, NumbersHashByExactValue) {
    std::set<std::size_t> integers, maps;
    for (std::int64_t k = 0; k < 512; ++k) {
        const Value value((std::int64_t{1} << 62) + k);
        integers.insert(equivalence_hash(value, budget));
        maps.insert(equivalence_hash(Value::dict({{"k", value}}), budget));
    }
    EXPECT_GE(integers.size(), 510u);
    EXPECT_GE(maps.size(), 510u);
    // Pairs equivalent across integer and float, including 0 with -0.0 and int64 min with -2^63,
    // must also share a hash.
    const std::vector<std::pair<Value, Value>> equal{
        {Value(1), Value(1.0)},
        {Value(std::int64_t{9007199254740992}), Value(9007199254740992.0)},
        {Value(std::numeric_limits<std::int64_t>::min()), Value(-9223372036854775808.0)},
        {Value(0), Value(-0.0)},
        {Value::list({1, 2.0}), Value::list({1.0, 2})},
    };
    for (const auto& [a, b] : equal) {
        EXPECT_TRUE(equivalent(a, b, budget)) << a.repr();
        EXPECT_EQ(equivalence_hash(a, budget), equivalence_hash(b, budget)) << a.repr();
    }
}

}  // namespace
