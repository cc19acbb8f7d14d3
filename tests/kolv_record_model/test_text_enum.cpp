/*
 * Checks TextEnum. value_of looks a member up by name and throws KeyError when given a value.
 * contains tests values only, and is false for a name or for non-text. Construction rejects an
 * empty member list or a repeated value. json_schema and expected describe the members by value,
 * in declaration order.
 */
#include "kolv_record_model/text_enum.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"

namespace {

using kolv_core::Value;
using kolv_record_model::TextEnum;

// Builds a fresh two-member enum on each call, so no test shares an instance with another.
std::shared_ptr<const TextEnum> colours() {
    return std::make_shared<const TextEnum>("Colour", "Colours.",
                                            std::vector<TextEnum::Member>{{"RED", "red"}, {"BLUE", "blue"}});
}

TEST(TextEnum, MembersAreTextsEqualToTheirValues) {
    const auto values = colours();
    EXPECT_EQ(values->value_of("RED"), "red");
    EXPECT_THROW(values->value_of("red"), kolv_core::KeyError);
    EXPECT_TRUE(values->contains("blue"));
    EXPECT_FALSE(values->contains("BLUE"));
    EXPECT_FALSE(values->contains(1));
    EXPECT_THROW(TextEnum("E", "", {}), kolv_core::InvalidArgumentError);
    EXPECT_THROW(TextEnum("E", "", {{"A", "a"}, {"B", "a"}}), kolv_core::InvalidArgumentError);
}

TEST(TextEnum, ReportsItsSchema) {
    EXPECT_EQ(Value(colours()->json_schema()),
              Value::dict({{"title", "Colour"}, {"description", "Colours."}, {"type", "string"},
                           {"enum", Value::list({"red", "blue"})}}));
    EXPECT_EQ(colours()->expected(), "one of 'red', 'blue'");
}

}  // namespace
