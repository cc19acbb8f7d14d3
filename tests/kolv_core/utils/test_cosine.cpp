/*
 * Tests the vector helpers: cosine_similarity and dot against a plain loop for every length from 1
 * to 19, NaN for a zero-norm vector, InvalidArgumentError for mismatched lengths, and
 * ranks_before, an ordering in which NaN sorts after every number.
 */
#include "kolv_core/utils/cosine.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"

namespace {

using kolv_core::utils::cosine_similarity;
using kolv_core::utils::ranks_before;

TEST(Cosine, MatchesThePlainFormulaOnEveryLengthAroundTheLaneWidth) {
    for (std::size_t n = 1; n <= 19; ++n) {
        std::vector<double> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = 0.5 + static_cast<double>(i);
            b[i] = 3.0 - 0.7 * static_cast<double>(i);
        }
        double d = 0, na = 0, nb = 0;
        for (std::size_t i = 0; i < n; ++i) d += a[i] * b[i], na += a[i] * a[i], nb += b[i] * b[i];
        // The tolerance allows for a different order of summation than the plain loop.
        EXPECT_NEAR(cosine_similarity(a, b), d / (std::sqrt(na) * std::sqrt(nb)), 1e-12) << n;
        EXPECT_NEAR(kolv_core::utils::dot(a, b), d, 1e-9) << n;
    }
}

TEST(Cosine, ZeroNormIsNotANumberAndLengthMismatchIsAnError) {
    const std::vector<double> zero(3, 0.0), one{1, 2, 3};
    EXPECT_TRUE(std::isnan(cosine_similarity(zero, one)));
    EXPECT_THROW(cosine_similarity(one, std::vector<double>{1, 2}), kolv_core::InvalidArgumentError);
}

TEST(Cosine, NotANumberRanksAfterEveryNumberAndStableSortKeepsTies) {
    const double nan = std::nan("");
    std::vector<std::pair<double, int>> scores{{nan, 0}, {0.5, 1}, {-1, 2}, {nan, 3}, {0.5, 4}};
    std::stable_sort(scores.begin(), scores.end(), [](auto& a, auto& b) { return ranks_before(a.first, b.first); });
    std::vector<int> order;
    for (auto& s : scores) order.push_back(s.second);
    // Higher scores come first, and the two 0.5 scores keep their input order (1 before 4). Then
    // comes -1, then both NaNs in input order (0 before 3). For that, ranks_before must treat two
    // NaNs as tied.
    EXPECT_EQ(order, (std::vector<int>{1, 4, 2, 0, 3}));
}

}  // namespace
