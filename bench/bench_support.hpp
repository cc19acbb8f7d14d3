// Shared inputs of the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace kolv_bench {

// Microseconds per iteration of a total measured over `count` iterations.
inline double microseconds_each(std::chrono::steady_clock::duration total, std::int64_t count) {
    return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(count);
}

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

// The plain loop a vector search is held against: a dot product per embedding (they are unit
// vectors, so it is the cosine), then the best ten as (score, index), best first.
inline std::vector<std::pair<double, std::size_t>> dot_loop_top10(const std::vector<std::vector<double>>& data,
                                                                  const std::vector<double>& query) {
    std::vector<std::pair<double, std::size_t>> scored(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        double dot = 0;
        for (std::size_t d = 0; d < query.size(); ++d) dot += data[i][d] * query[d];
        scored[i] = {dot, i};
    }
    const auto ten = scored.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, scored.size()));
    std::partial_sort(scored.begin(), ten, scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    scored.erase(ten, scored.end());
    return scored;
}

}  // namespace kolv_bench
