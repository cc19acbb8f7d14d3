#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_graph/cypher/values.hpp"

namespace {

using kolv_core::Value;
using namespace kolv_graph::cypher;

Value node(std::uint32_t index) {
    return Value(std::make_shared<GraphEntity>(GraphEntity::Kind::Node, index));
}

TEST(CypherValues, EqualityIsThreeValued) {
    EXPECT_EQ(cypher_equals(1, 1.0), true);
    EXPECT_EQ(cypher_equals(true, 1), false);
    EXPECT_EQ(cypher_equals("a", "a"), true);
    EXPECT_EQ(cypher_equals("1", 1), false);
    EXPECT_EQ(cypher_equals(Value(), Value()), std::nullopt);
    EXPECT_EQ(cypher_equals(Value::list({1, Value()}), Value::list({1, 2})), std::nullopt);
    EXPECT_EQ(cypher_equals(Value::list({1, Value()}), Value::list({2, 2})), false);
    EXPECT_EQ(cypher_equals(node(3), node(3)), true);
    EXPECT_EQ(cypher_equals(node(3), node(4)), false);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(cypher_equals(nan, nan), false);
}

TEST(CypherValues, ComparisonOnlyWithinAKind) {
    EXPECT_EQ(cypher_compare(2, 10.5), -1);
    EXPECT_EQ(cypher_compare("b", "a"), 1);
    EXPECT_EQ(cypher_compare(false, true), -1);
    EXPECT_EQ(cypher_compare("1", 1), std::nullopt);
    EXPECT_EQ(cypher_compare(Value(), 1), std::nullopt);
    // Large integers compare exactly, not through doubles.
    EXPECT_EQ(cypher_compare(Value(std::int64_t{9007199254740993}), Value(std::int64_t{9007199254740992})), 1);
}

TEST(CypherValues, IntegersAndFloatsCompareExactly) {
    const Value above(std::int64_t{9007199254740993});  // 2 to the 53rd + 1: no double holds it
    const Value two_53(std::int64_t{9007199254740992});
    const Value float_53(9007199254740992.0);
    EXPECT_EQ(cypher_equals(above, float_53), false);
    EXPECT_EQ(cypher_equals(two_53, float_53), true);
    EXPECT_EQ(cypher_compare(above, float_53), 1);
    EXPECT_EQ(cypher_compare(float_53, above), -1);
    EXPECT_EQ(cypher_compare(two_53, float_53), 0);
    EXPECT_EQ(order_compare(above, float_53), 1);
    EXPECT_FALSE(equivalent(above, float_53));
    const Value max(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(cypher_compare(max, 9223372036854775808.0), -1);  // 2 to the 63rd, which max rounds to
    EXPECT_EQ(cypher_compare(Value(std::numeric_limits<std::int64_t>::min()), -9223372036854775808.0), 0);
    EXPECT_EQ(cypher_compare(2, 2.5), -1);
    EXPECT_EQ(cypher_compare(-3, -3.5), 1);
    EXPECT_EQ(cypher_compare(1, std::numeric_limits<double>::infinity()), -1);
    EXPECT_EQ(cypher_compare(1, std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

TEST(CypherValues, NestingPastTheLimitRaises) {
    Value deep = Value::list({});
    for (std::size_t i = 0; i < kolv_core::MAX_VALUE_DEPTH + 10; ++i) deep = Value::list({deep});
    EXPECT_THROW(cypher_equals(deep, deep), kolv_core::RecursionError);
    EXPECT_THROW(order_compare(deep, deep), kolv_core::RecursionError);
    EXPECT_THROW(equivalence_hash(deep), kolv_core::RecursionError);
}

TEST(CypherValues, OrderPutsNullLastAndKindsInTurn) {
    std::vector<Value> values{Value(), 2, "b", true, Value::list({1}), node(1), 1.5, "a", Value::dict({{"k", 1}})};
    std::stable_sort(values.begin(), values.end(), [](const Value& a, const Value& b) { return order_compare(a, b) < 0; });
    std::vector<std::string> shown;
    for (const auto& v : values) shown.push_back(v.is_object() ? "node" : v.repr());
    EXPECT_EQ(shown, (std::vector<std::string>{"{'k': 1}", "node", "[1]", "'a'", "'b'", "True", "1.5", "2", "None"}));
}

TEST(CypherValues, EquivalenceKeepsOneNullAndMatchesHashes) {
    EXPECT_TRUE(equivalent(Value(), Value()));
    EXPECT_TRUE(equivalent(1, 1.0));
    EXPECT_FALSE(equivalent(1, true));
    EXPECT_TRUE(equivalent(Value::list({Value(), 1}), Value::list({Value(), 1.0})));
    EXPECT_EQ(equivalence_hash(1), equivalence_hash(1.0));
    EXPECT_EQ(equivalence_hash(Value::dict({{"a", 1}, {"b", 2}})), equivalence_hash(Value::dict({{"b", 2}, {"a", 1}})));
}

}  // namespace
