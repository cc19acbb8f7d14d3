#include "kolv_inference/cross_encoder/tokenizer.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using kolv_inference::cross_encoder::truncate_longest_first;

TEST(TruncateLongestFirst, CutsTheLongerTextFirstAndTheSecondOnATie) {
    struct Case {
        std::size_t first, second, budget, kept_first, kept_second;
    };
    const Case cases[] = {
        {3, 2, 10, 3, 2}, {3, 9, 6, 3, 3}, {9, 3, 6, 3, 3}, {6, 6, 6, 3, 3},
        {6, 6, 7, 4, 3},  {1, 20, 4, 1, 3}, {5, 5, 0, 0, 0}, {0, 7, 2, 0, 2},
    };
    for (const Case& c : cases) {
        std::vector<int> a(c.first, 1), b(c.second, 2);
        truncate_longest_first(a, b, c.budget);
        EXPECT_EQ(a.size(), c.kept_first) << c.first << "," << c.second << "," << c.budget;
        EXPECT_EQ(b.size(), c.kept_second) << c.first << "," << c.second << "," << c.budget;
    }
}

}  // namespace
