/*
 * Bit-level conversions between single precision and the two 16-bit formats, finiteness checks,
 * and a row-major Matrix that keeps either a float array or a 16-bit array, chosen by its dtype.
 * Elements are widened one at a time through element(), which widened, add_row_to and stack all
 * use. stack converts each part to the first part's type.
 */
#include "kolv_inference/cross_encoder/tensor.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_inference::cross_encoder {

// An element is not finite when all its exponent bits are set. The loops test every element without
// an early exit, so the compiler vectorizes them.
bool all_finite(const float* values, std::size_t count) noexcept {
    std::uint32_t all_set = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        // NaN and infinity are the only floats with all eight exponent bits set; 0x7F800000 itself
        // is +infinity.
        all_set |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
    }
    return all_set == 0;
}

bool all_finite(DType dtype, const std::uint16_t* values, std::size_t count) noexcept {
    // BF16 has float's eight exponent bits in its top half, and F16 has five.
    const std::uint16_t exponent = dtype == DType::BF16 ? 0x7F80u : 0x7C00u;
    std::uint32_t all_set = 0;
    for (std::size_t i = 0; i < count; ++i) all_set |= static_cast<std::uint32_t>((values[i] & exponent) == exponent);
    return all_set == 0;
}

float f16_to_f32(std::uint16_t bits) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1Fu;
    std::uint32_t mantissa = bits & 0x3FFu;
    std::uint32_t out;
    // Infinity or NaN: the mantissa is kept, shifted up, so a NaN stays a NaN.
    if (exponent == 0x1F) {
        out = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // The exponent bias moves from 15 to 127, a difference of 112. Example: 1.0 is 0x3C00,
        // exponent 15 becomes 127, giving 0x3F800000.
        out = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        out = sign;
    } else {
        // Subnormal: shift the mantissa up until its leading one becomes the implicit bit.
        exponent = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        out = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
    }
    return std::bit_cast<float>(out);
}

std::uint16_t f32_to_f16(float value) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t exponent = (bits >> 23) & 0xFFu;
    std::uint32_t mantissa = bits & 0x7FFFFFu;
    // A NaN keeps bit 0x200 set, so it cannot turn into infinity when its low mantissa bits are
    // dropped.
    if (exponent == 0xFF) return sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u);
    const int unbiased = static_cast<int>(exponent) - 127;
    if (unbiased > 15) return sign | 0x7C00u;
    if (unbiased >= -14) {
        // The top ten mantissa bits are kept, and `rest` is the thirteen dropped ones, so 0x1000
        // is exactly half. A carry out of the mantissa moves into the exponent, which is still the
        // right result.
        std::uint32_t half = (static_cast<std::uint32_t>(unbiased + 15) << 10) | (mantissa >> 13);
        const std::uint32_t rest = mantissa & 0x1FFFu;
        if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into infinity
        return static_cast<std::uint16_t>(sign | half);
    }
    // Anything below 2^-25 is under half the smallest subnormal, so it becomes a zero with its
    // sign, and so does every float subnormal.
    if (unbiased < -25) return sign;
    // Subnormal half: the implicit bit joins the mantissa, shifted into place, rounded to even.
    mantissa |= 0x800000u;
    // shift is -unbiased - 1, from 14 at 2^-15 to 24 at 2^-25. Example: 2^-24 gives 0x800000 >> 23
    // = 1, the smallest subnormal. Exactly 2^-25 is a tie that rounds to the even 0.
    const int shift = -unbiased - 14 + 13;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
}

float bf16_to_f32(std::uint16_t bits) noexcept {
    // BF16 is the top half of a float, so widening is exact.
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

std::uint16_t f32_to_bf16(float value) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    // NaN: the bits are cut and quiet bit 0x40 is set, so a NaN with only low mantissa bits does
    // not become infinity.
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
    // Adds just under half, plus the kept lowest bit, so ties round to even. Example: 0x3F808000
    // becomes 0x3F80 and 0x3F818000 becomes 0x3F82. Carries can reach the exponent, and the
    // largest floats round to infinity.
    const std::uint32_t rounding = 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>((bits + rounding) >> 16);
}

Matrix::Matrix(std::size_t rows, std::size_t cols, std::vector<float> values)
    : rows_(rows), cols_(cols), dtype_(DType::F32), f32_(std::move(values)) {}

Matrix::Matrix(std::size_t rows, std::size_t cols, DType dtype, std::vector<std::uint16_t> values)
    : rows_(rows), cols_(cols), dtype_(dtype), half_(std::move(values)) {}

std::size_t Matrix::bytes() const noexcept {
    // Counts only the array that the dtype uses.
    return dtype_ == DType::F32 ? f32_.size() * sizeof(float) : half_.size() * sizeof(std::uint16_t);
}

float Matrix::element(std::size_t index) const noexcept {
    // `index` is not checked against the array's size.
    switch (dtype_) {
        case DType::F32:
            return f32_[index];
        case DType::F16:
            return f16_to_f32(half_[index]);
        case DType::BF16:
            return bf16_to_f32(half_[index]);
    }
    return 0.0f;
}

const float* Matrix::widened(std::vector<float>& scratch) const {
    // The returned pointer is the matrix's own array for F32, or the scratch array otherwise, and
    // stays valid only while that array is left unchanged.
    if (dtype_ == DType::F32) return f32_.data();
    scratch.resize(half_.size());
    for (std::size_t i = 0; i < half_.size(); ++i) scratch[i] = element(i);
    return scratch.data();
}

void Matrix::add_row_to(std::size_t row, float* out) const {
    // `row` is not checked against rows_.
    const std::size_t start = row * cols_;
    for (std::size_t j = 0; j < cols_; ++j) out[j] += element(start + j);
}

Matrix Matrix::stack(const std::vector<const Matrix*>& parts) {
    // No parts give an empty F32 matrix of zero rows and columns.
    if (parts.empty()) return {};
    const Matrix& first = *parts.front();
    std::size_t rows = 0;
    for (const Matrix* part : parts) {
        // Only the widths must agree; parts of other dtypes are converted below.
        if (part->cols_ != first.cols_) throw kolv_core::InvalidArgumentError("cannot stack matrices of different widths", nullptr);
        rows += part->rows_;
    }
    if (first.dtype_ == DType::F32) {
        std::vector<float> values;
        values.reserve(rows * first.cols_);
        for (const Matrix* part : parts) {
            // An F32 result widens each element of every part, whatever its type.
            for (std::size_t i = 0; i < part->rows_ * part->cols_; ++i) values.push_back(part->element(i));
        }
        return Matrix(rows, first.cols_, std::move(values));
    }
    std::vector<std::uint16_t> values;
    values.reserve(rows * first.cols_);
    for (const Matrix* part : parts) {
        if (part->dtype_ == first.dtype_) {
            // A part of the first one's type is copied bit for bit. Other parts go through float
            // and are rounded to the first's type, and floats beyond F16's range become infinity.
            values.insert(values.end(), part->half_.begin(), part->half_.end());
        } else {
            for (std::size_t i = 0; i < part->rows_ * part->cols_; ++i) {
                const float value = part->element(i);
                values.push_back(first.dtype_ == DType::F16 ? f32_to_f16(value) : f32_to_bf16(value));
            }
        }
    }
    return Matrix(rows, first.cols_, first.dtype_, std::move(values));
}

}  // namespace kolv_inference::cross_encoder
