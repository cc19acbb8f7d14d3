/*
 * Tests that opening safetensors weights rejects three kinds of header: shapes whose byte count
 * cannot be addressed, tensors whose data ranges overlap, and offsets past the file's end. It also
 * checks that empty and adjacent tensors are accepted, that empty tensors read back, and that a
 * folder passed as the file is reported as such. Each case writes a header and zeroed data to one
 * scratch path, then opens it through open_error. That path is overwritten per case and removed at
 * the end of each test.
 */
#include "kolv_inference/cross_encoder/safetensors.hpp"

#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/random_model.hpp"

namespace {

namespace fs = std::filesystem;
using kolv_inference::cross_encoder::SafetensorsFile;

// The process id keeps parallel test processes apart; within one process every test reuses this
// same path.
fs::path scratch_file() {
    return fs::temp_directory_path() / ("kolv_safetensors_" + std::to_string(::getpid()));
}

// Only the count of data bytes matters, not their value, since it sets where the file's data ends.
void write_file(const fs::path& file, const std::string& header, std::size_t data_bytes) {
    kolv_inference::cross_encoder::write_safetensors_file(file, header, std::string(data_bytes, '\0'));
}

// Other exception types propagate and fail the test; a successful open yields "no error", so a
// missing check shows up as a plain string mismatch.
std::string open_error(const fs::path& file) {
    try {
        const SafetensorsFile weights(file);
    } catch (const kolv_core::InvalidArgumentError& error) {
        return error.what();
    }
    return "no error";
}

TEST(SafetensorsFile, RefusesSizesThatOverflowAndBytesThatTwoTensorsShare) {
    const fs::path file = scratch_file();
    const std::string prefix = "Malformed weights file " + file.string() + ": ";
    struct Case {
        const char* header;
        std::size_t data_bytes;
        std::string error;
    };
    // The overlap cases cover a partial overlap, an I64 tensor reaching back into the F32 one at
    // bytes 8 to 12, and two identical ranges; the last case's end offset is the largest 64-bit
    // value, far beyond the 8 data bytes.
    const Case cases[] = {
        // 2^62 x 16 elements: the byte count wraps to 0 without checks.
        {R"({"w": {"dtype": "F32", "shape": [4611686018427387904, 16], "data_offsets": [0, 0]}})", 0,
         "tensor 'w' has shape [4611686018427387904, 16], too large to address."},
        // The element count fits, the bytes (2^62 x 4) do not.
        {R"({"w": {"dtype": "F32", "shape": [4611686018427387904], "data_offsets": [0, 0]}})", 0,
         "tensor 'w' has shape [4611686018427387904], too large to address."},
        {R"({"w": {"dtype": "BF16", "shape": [18446744073709551615, 2], "data_offsets": [0, 4]}})", 4,
         "tensor 'w' has shape [18446744073709551615, 2], too large to address."},
        {R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
             "b": {"dtype": "F32", "shape": [2], "data_offsets": [4, 12]}})", 12,
         "the data of tensors 'a' and 'b' overlap."},
        {R"({"a": {"dtype": "F32", "shape": [3], "data_offsets": [0, 12]},
             "b": {"dtype": "I64", "shape": [1], "data_offsets": [8, 16]}})", 16,
         "the data of tensors 'a' and 'b' overlap."},
        {R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
             "b": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})", 4,
         "the data of tensors 'a' and 'b' overlap."},
        {R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [4, 18446744073709551615]}})", 8,
         "the data of tensor 'a' lies outside the file."},
    };
    for (const Case& c : cases) {
        write_file(file, c.header, c.data_bytes);
        // Streaming the header names the case that failed.
        EXPECT_EQ(open_error(file), prefix + c.error) << c.header;
    }
    // Empty tensors and tensors side by side share nothing.
    write_file(file,
               R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                   "e": {"dtype": "F32", "shape": [0, 4], "data_offsets": [4, 4]},
                   "b": {"dtype": "F16", "shape": [2], "data_offsets": [8, 12]}})",
               12);
    // Tensor e starts at offset 4, inside a's range 0 to 8, yet is accepted because it covers zero
    // bytes; a and b meet at 8 without sharing a byte.
    EXPECT_EQ(open_error(file), "no error");
    fs::remove(file);
}

TEST(SafetensorsFile, ReadsEmptyTensors) {
    const fs::path file = scratch_file();
    write_file(file,
               R"({"e": {"dtype": "F32", "shape": [0, 4], "data_offsets": [0, 0]},
                   "h": {"dtype": "F16", "shape": [0], "data_offsets": [0, 0]}})",
               0);
    const SafetensorsFile weights(file);
    // The matrix is read with keep_16bit both off and on, and in each mode the 0 x 4 shape gives
    // zero rows.
    for (const bool keep_16bit : {false, true}) EXPECT_EQ(weights.matrix("e", 0, 4, keep_16bit).rows(), 0u);
    EXPECT_TRUE(weights.vector("h", 0).empty());
    fs::remove(file);
}

TEST(SafetensorsFile, AFolderInPlaceOfTheFileIsNamed) {
    const fs::path folder = scratch_file();
    fs::create_directories(folder);
    // This message is not prefixed like the malformed-header errors above.
    EXPECT_EQ(open_error(folder), "Cannot read the weights file " + folder.string() + ": it is a folder.");
    fs::remove_all(folder);
}

}  // namespace
