#include "kolv_core/utils/cosine.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "kolv_core/errors.hpp"

namespace kolv_core::utils {

namespace {

constexpr std::size_t kLanes = 4;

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
    for (; i < n; ++i) {
        d[0] += a[i] * b[i];
        na[0] += a[i] * a[i];
        nb[0] += b[i] * b[i];
    }
    return {(d[0] + d[1]) + (d[2] + d[3]), (na[0] + na[1]) + (na[2] + na[3]), (nb[0] + nb[1]) + (nb[2] + nb[3])};
}

}  // namespace

double dot(std::span<const double> a, std::span<const double> b) noexcept {
    const double* x = a.data();
    const double* y = b.data();
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    double acc[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += x[i + l] * y[i + l];
    }
    for (; i < n; ++i) acc[0] += x[i] * y[i];
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

double norm(std::span<const double> a) noexcept {
    return std::sqrt(dot(a, a));
}

double cosine_from_parts(double dot_product, double norm_a, double norm_b) noexcept {
    if (norm_a == 0 || norm_b == 0) return std::numeric_limits<double>::quiet_NaN();
    return dot_product / (norm_a * norm_b);
}

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) {
        throw InvalidArgumentError("cannot compare vectors of lengths " + std::to_string(a.size()) + " and " +
                                       std::to_string(b.size()),
                                   nullptr);
    }
    const DotAndNorms parts = dot_and_squared_norms(a.data(), b.data(), a.size());
    return cosine_from_parts(parts.dot, std::sqrt(parts.norm_a), std::sqrt(parts.norm_b));
}

}  // namespace kolv_core::utils
