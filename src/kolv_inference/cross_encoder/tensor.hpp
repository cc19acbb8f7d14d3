// Weight storage of the cross-encoder: row-major matrices in 32-bit or 16-bit floating point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kolv_inference::cross_encoder {

// Element types of stored weights: IEEE single and half precision, and bfloat16.
enum class DType { F32, F16, BF16 };

float f16_to_f32(std::uint16_t bits) noexcept;
// Rounds to nearest, ties to even; overflow becomes infinity.
std::uint16_t f32_to_f16(float value) noexcept;
float bf16_to_f32(std::uint16_t bits) noexcept;
std::uint16_t f32_to_bf16(float value) noexcept;

// True when no element is NaN or infinite.
bool all_finite(const float* values, std::size_t count) noexcept;
// The same for 16-bit elements of `dtype` (F16 or BF16).
bool all_finite(DType dtype, const std::uint16_t* values, std::size_t count) noexcept;

// A row-major matrix. 16-bit matrices stay 16-bit in memory and are widened only when used.
class Matrix {
public:
    Matrix() = default;
    Matrix(std::size_t rows, std::size_t cols, std::vector<float> values);
    Matrix(std::size_t rows, std::size_t cols, DType dtype, std::vector<std::uint16_t> values);

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    DType dtype() const noexcept { return dtype_; }
    // Bytes the stored elements take.
    std::size_t bytes() const noexcept;

    // All elements as single precision: the stored array itself, or a widened copy in `scratch`.
    const float* widened(std::vector<float>& scratch) const;
    // Adds row `row` to `out`, widening as needed.
    void add_row_to(std::size_t row, float* out) const;

    // The rows of several matrices of equal width, one under another, kept in the first's type.
    static Matrix stack(const std::vector<const Matrix*>& parts);

private:
    float element(std::size_t index) const noexcept;

    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    DType dtype_ = DType::F32;
    std::vector<float> f32_;
    std::vector<std::uint16_t> half_;
};

}  // namespace kolv_inference::cross_encoder
