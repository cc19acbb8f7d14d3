// Cosine similarity in double precision: the one kernel behind vector-store scans and the
// similarity reranker.
#pragma once

#include <limits>
#include <span>

namespace kolv_core::utils {

// Dot product of two vectors of equal length. Several independent accumulators let the compiler
// vectorise the loop without fast-math.
double dot(std::span<const double> a, std::span<const double> b) noexcept;

// Euclidean norm.
double norm(std::span<const double> a) noexcept;

// Cosine of the angle between the vectors, from the dot product and both norms taken in one pass.
// A zero-norm vector has no direction: its score is not-a-number, never a division by zero.
// Vectors of different lengths are an InvalidArgumentError.
double cosine_similarity(std::span<const double> a, std::span<const double> b);

// The cosine from a dot product and norms computed beforehand (a store keeps its norms). Inline,
// since a scan calls it once per stored vector.
inline double cosine_from_parts(double dot_product, double norm_a, double norm_b) noexcept {
    if (norm_a == 0 || norm_b == 0) return std::numeric_limits<double>::quiet_NaN();
    return dot_product / (norm_a * norm_b);
}

// Strict "ranks before" for scores sorted best first: higher numbers first, not-a-number after
// every number. With a stable sort, equal scores (and every not-a-number) keep their order.
inline bool ranks_before(double a, double b) noexcept {
    if (b != b) return a == a;
    return a > b;
}

}  // namespace kolv_core::utils
