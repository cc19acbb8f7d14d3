// Shared inputs of the benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace kolv_bench {

// A random direction of unit length: components uniform in [-1, 1), cheap to draw and spread well
// enough for top-k searches.
inline std::vector<double> random_unit_vector(std::mt19937_64& random, std::size_t dimensions) {
    std::vector<double> v(dimensions);
    double norm = 0;
    for (auto& x : v) {
        x = static_cast<double>(random() >> 11) * 0x1.0p-52 - 1.0;
        norm += x * x;
    }
    norm = std::sqrt(norm);
    for (auto& x : v) x /= norm;
    return v;
}

}  // namespace kolv_bench
