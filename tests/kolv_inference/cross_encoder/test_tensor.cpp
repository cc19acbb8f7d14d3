/*
 * Checks conversion between 32-bit floats and the 16-bit half and bfloat16 bit patterns, with
 * their rounding. It also checks how a Matrix stored in half precision is widened, added into
 * float rows and stacked with a full-precision matrix.
 */
#include "kolv_inference/cross_encoder/tensor.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kolv_inference::cross_encoder;

TEST(HalfPrecision, ConvertsExactValuesBothWays) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    // Each value is exact in half precision, so both directions must agree. 65504 is the largest
    // finite half, 2^-14 the smallest normal and 2^-24 the smallest subnormal.
    const Case cases[] = {{0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3C00}, {-2.0f, 0xC000}, {65504.0f, 0x7BFF},
                          {0.333251953125f, 0x3555}, {6.103515625e-05f, 0x0400}, {5.960464477539063e-08f, 0x0001},
                          {std::numeric_limits<float>::infinity(), 0x7C00}};
    for (const Case& c : cases) {
        EXPECT_EQ(f32_to_f16(c.value), c.bits) << c.value;
        EXPECT_EQ(f16_to_f32(c.bits), c.value) << c.value;
    }
    EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(std::nanf("")))));
}

TEST(HalfPrecision, RoundsToNearestEven) {
    // 1 + 1/2048 lies halfway between 1.0 (0x3C00) and the next half, 1 + 1/1024 (0x3C01), so the
    // tie goes to the even pattern; 1 + 3/2048 ties between 0x3C01 and 0x3C02 and goes up.
    EXPECT_EQ(f32_to_f16(1.0f + 1.0f / 2048), 0x3C00);      // halfway: stays even
    EXPECT_EQ(f32_to_f16(1.0f + 3.0f / 2048), 0x3C02);      // halfway: up to even
    EXPECT_EQ(f32_to_f16(1.0f + 1.5f / 2048), 0x3C01);      // above halfway
    EXPECT_EQ(f32_to_f16(70000.0f), 0x7C00);                // overflow
    EXPECT_EQ(f32_to_f16(1e-9f), 0x0000);                   // underflow
    EXPECT_EQ(f32_to_f16(8.940696716308594e-08f), 0x0002);  // 1.5 subnormal steps: to even
    // bfloat16 keeps 7 fraction bits, so 1 + 1/256 is a tie between 0x3F80 and 0x3F81 and falls to
    // the even one, while 1 + 3/256 rounds up to 0x3F82.
    EXPECT_EQ(f32_to_bf16(1.0f + 1.0f / 256), 0x3F80);
    EXPECT_EQ(f32_to_bf16(1.0f + 3.0f / 256), 0x3F82);
    EXPECT_EQ(bf16_to_f32(0x3F81), 1.0f + 1.0f / 128);
}

TEST(Matrix, WidensRowsAndStacks) {
    const Matrix full(2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
    const Matrix half(1, 2, DType::F16, {f32_to_f16(5.0f), f32_to_f16(-0.5f)});
    std::vector<float> row = {10.0f, 10.0f};
    // The half row is widened and added in place: 10 + 5 and 10 − 0.5.
    half.add_row_to(0, row.data());
    EXPECT_EQ(row, (std::vector<float>{15.0f, 9.5f}));
    // Two half values at two bytes each.
    EXPECT_EQ(half.bytes(), 4u);

    // The stacked result is F16 although one input is full precision. Every value here is exact in
    // half, so widening gives back the inputs in stacking order.
    const Matrix stacked = Matrix::stack({&half, &full});
    EXPECT_EQ(stacked.dtype(), DType::F16);
    EXPECT_EQ(stacked.rows(), 3u);
    std::vector<float> scratch;
    const float* values = stacked.widened(scratch);
    EXPECT_EQ(std::vector<float>(values, values + 6), (std::vector<float>{5.0f, -0.5f, 1.0f, 2.0f, 3.0f, 4.0f}));
}

}  // namespace
