/*
 * Computes dot products, norms and cosine similarities of double vectors, keeping eight partial
 * sums per quantity and adding them in one fixed order through lane_sum. cosine_similarity checks
 * the lengths and gathers the dot product and both squared norms in a single pass. It then takes
 * the roots and leaves the zero-norm case and the division to cosine_from_parts.
 */
#include "kolv_core/utils/cosine.hpp"

#include <cmath>
#include <string>

#include "kolv_core/errors.hpp"

namespace kolv_core::utils {

namespace {

// Eight partial sums: two-wide vector adds then keep four chains in flight, enough to hide their
// latency; fewer leave the loop waiting on its own additions.
constexpr std::size_t kLanes = 8;

// Pairwise sum of the lanes, the same order in every function here.
double lane_sum(const double (&lanes)[kLanes]) noexcept {
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// norm_a and norm_b hold sums of squares, not norms; the caller takes the square roots.
struct DotAndNorms {
    double dot;
    double norm_a;
    double norm_b;
};

DotAndNorms dot_and_squared_norms(const double* a, const double* b, std::size_t n) noexcept {
    double d[kLanes] = {}, na[kLanes] = {}, nb[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            d[l] += a[i + l] * b[i + l];
            na[l] += a[i + l] * a[i + l];
            nb[l] += b[i + l] * b[i + l];
        }
    }
    // Elements past the last full group of eight all go into lane 0: for n = 10, indices 0..7 fill
    // the lanes and 8 and 9 add to lane 0.
    for (; i < n; ++i) {
        d[0] += a[i] * b[i];
        na[0] += a[i] * a[i];
        nb[0] += b[i] * b[i];
    }
    return {lane_sum(d), lane_sum(na), lane_sum(nb)};
}

}  // namespace

double dot(std::span<const double> a, std::span<const double> b) noexcept {
    const double* x = a.data();
    const double* y = b.data();
    // Only as many elements as the shorter span holds are read. Empty spans give 0, so the norm of
    // an empty vector is 0.
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    double acc[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += x[i + l] * y[i + l];
    }
    for (; i < n; ++i) acc[0] += x[i] * y[i];
    return lane_sum(acc);
}

double norm(std::span<const double> a) noexcept {
    return std::sqrt(dot(a, a));
}

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) {
        throw InvalidArgumentError("cannot compare vectors of lengths " + std::to_string(a.size()) + " and " +
                                       std::to_string(b.size()),
                                   nullptr);
    }
    const DotAndNorms parts = dot_and_squared_norms(a.data(), b.data(), a.size());
    // Two empty vectors pass the length check and score not-a-number, since both norms are 0.
    return cosine_from_parts(parts.dot, std::sqrt(parts.norm_a), std::sqrt(parts.norm_b));
}

}  // namespace kolv_core::utils
