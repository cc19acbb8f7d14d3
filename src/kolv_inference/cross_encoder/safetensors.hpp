// Reader of the safetensors format: an 8-byte little-endian header length, a JSON header naming
// each tensor's dtype, shape and byte range, then the raw data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kolv_inference/cross_encoder/tensor.hpp"

namespace kolv_inference::cross_encoder {

class SafetensorsFile {
public:
    // Headers larger than this are refused, as the format's own readers do.
    static constexpr std::size_t kMaxHeaderBytes = 100'000'000;

    // Reads and checks the whole file; InvalidArgumentError naming the file (and the tensor) for
    // anything malformed: a bad or too large header, a byte range outside the data or shared with
    // another tensor, a shape whose size overflows or differs from its byte range, bytes past the
    // end of the furthest range (which are not read).
    explicit SafetensorsFile(std::filesystem::path path);

    bool contains(const std::string& name) const { return tensors_.count(name) != 0; }

    // The tensor as a matrix of `rows` x `cols` (a vector is one row). F32, F16 and BF16 tensors
    // are read; with `keep_16bit` 16-bit tensors stay as they are and F32 ones are rounded to F16,
    // otherwise everything is widened to F32. InvalidArgumentError naming the file and the tensor
    // when it is missing, of another dtype or of another shape, or holds NaN or infinity (also after
    // the rounding to F16).
    Matrix matrix(const std::string& name, std::size_t rows, std::size_t cols, bool keep_16bit) const;
    // A one-dimensional tensor of `size` elements in single precision, checked as `matrix` is.
    std::vector<float> vector(const std::string& name, std::size_t size) const;

private:
    struct Entry {
        DType dtype;
        bool known;  // of a type read here
        std::string dtype_name;
        std::vector<std::uint64_t> shape;
        std::size_t begin;
        std::size_t end;
    };

    Entry read_entry(const std::string& name, const nlohmann::json& info) const;
    void check_no_overlap() const;
    const Entry& entry(const std::string& name, const std::vector<std::uint64_t>& shape) const;
    void check_finite(const std::string& name, const std::vector<float>& values) const;
    void check_finite(const std::string& name, DType dtype, const std::vector<std::uint16_t>& values) const;
    [[noreturn]] void not_finite(const std::string& name) const;
    [[noreturn]] void fail(const std::string& what) const;

    std::filesystem::path path_;
    std::string data_;
    std::size_t data_start_ = 0;
    std::map<std::string, Entry> tensors_;
};

}  // namespace kolv_inference::cross_encoder
