#include "kolv_inference/cross_encoder/safetensors.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "kolv_core/errors.hpp"

namespace kolv_inference::cross_encoder {

namespace {

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::size_t element_size(DType dtype) {
    return dtype == DType::F32 ? 4 : 2;
}

bool parse_dtype(const std::string& name, DType& dtype) {
    if (name == "F32") dtype = DType::F32;
    else if (name == "F16") dtype = DType::F16;
    else if (name == "BF16") dtype = DType::BF16;
    else return false;
    return true;
}

std::vector<char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw kolv_core::InvalidArgumentError("Cannot open the weights file " + path.string() + ".", nullptr);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

SafetensorsFile::SafetensorsFile(std::filesystem::path path) : path_(std::move(path)), data_(read_file(path_)) {
    if (data_.size() < 8) fail("it is too short for a header");
    std::uint64_t header_size = 0;
    for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | static_cast<unsigned char>(data_[i]);
    if (header_size > data_.size() - 8) fail("its header runs past the end of the file");
    data_start_ = 8 + static_cast<std::size_t>(header_size);

    nlohmann::json header;
    try {
        header = nlohmann::json::parse(data_.begin() + 8, data_.begin() + static_cast<std::ptrdiff_t>(data_start_));
    } catch (const nlohmann::json::exception& error) {
        fail(std::string("its header is not JSON: ") + error.what());
    }
    if (!header.is_object()) fail("its header is not a JSON object");
    const std::size_t data_size = data_.size() - data_start_;
    for (const auto& [name, info] : header.items()) {
        if (name == "__metadata__") continue;
        Entry entry{};
        if (!info.is_object() || !info.contains("dtype") || !info.contains("shape") || !info.contains("data_offsets") ||
            !info["dtype"].is_string() || !info["shape"].is_array() || !info["data_offsets"].is_array() ||
            info["data_offsets"].size() != 2) {
            fail("the header entry of tensor '" + name + "' is malformed");
        }
        entry.dtype_name = info["dtype"].get<std::string>();
        const bool known = parse_dtype(entry.dtype_name, entry.dtype);
        std::size_t count = 1;
        for (const auto& dim : info["shape"]) {
            if (!dim.is_number_unsigned()) fail("tensor '" + name + "' has a malformed shape");
            entry.shape.push_back(dim.get<std::int64_t>());
            count *= static_cast<std::size_t>(entry.shape.back());
        }
        const auto& offsets = info["data_offsets"];
        if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) {
            fail("tensor '" + name + "' has malformed data offsets");
        }
        entry.begin = offsets[0].get<std::size_t>();
        entry.end = offsets[1].get<std::size_t>();
        if (entry.begin > entry.end || entry.end > data_size) fail("the data of tensor '" + name + "' lies outside the file");
        if (!known) {
            // Kept so that asking for it names its dtype; tensors never asked for may be of any type.
            entry.dtype = DType::F32;
            entry.begin = entry.end = SIZE_MAX;
        } else if (entry.end - entry.begin != count * element_size(entry.dtype)) {
            fail("the data of tensor '" + name + "' does not match its shape " + shape_text(entry.shape));
        }
        tensors_.emplace(name, std::move(entry));
    }
}

void SafetensorsFile::fail(const std::string& what) const {
    throw kolv_core::InvalidArgumentError("Malformed weights file " + path_.string() + ": " + what + ".", nullptr);
}

const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name,
                                                     const std::vector<std::int64_t>& shape) const {
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) fail("tensor '" + name + "' is missing");
    const Entry& entry = found->second;
    if (entry.begin == SIZE_MAX) {
        fail("tensor '" + name + "' is of type " + entry.dtype_name + ", not F32, F16 or BF16");
    }
    if (entry.shape != shape) {
        fail("tensor '" + name + "' has shape " + shape_text(entry.shape) + ", expected " + shape_text(shape));
    }
    return entry;
}

Matrix SafetensorsFile::matrix(const std::string& name, std::size_t rows, std::size_t cols, bool keep_16bit) const {
    const Entry& e = entry(name, {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)});
    const char* bytes = data_.data() + data_start_ + e.begin;
    const std::size_t count = rows * cols;
    if (e.dtype == DType::F32) {
        std::vector<float> values(count);
        std::memcpy(values.data(), bytes, count * sizeof(float));
        if (!keep_16bit) return Matrix(rows, cols, std::move(values));
        std::vector<std::uint16_t> half(count);
        for (std::size_t i = 0; i < count; ++i) half[i] = f32_to_f16(values[i]);
        return Matrix(rows, cols, DType::F16, std::move(half));
    }
    std::vector<std::uint16_t> half(count);
    std::memcpy(half.data(), bytes, count * sizeof(std::uint16_t));
    Matrix stored(rows, cols, e.dtype, std::move(half));
    if (keep_16bit) return stored;
    std::vector<float> scratch;
    stored.widened(scratch);
    return Matrix(rows, cols, std::move(scratch));
}

std::vector<float> SafetensorsFile::vector(const std::string& name, std::size_t size) const {
    const Entry& e = entry(name, {static_cast<std::int64_t>(size)});
    const char* bytes = data_.data() + data_start_ + e.begin;
    std::vector<float> values(size);
    if (e.dtype == DType::F32) {
        std::memcpy(values.data(), bytes, size * sizeof(float));
        return values;
    }
    std::vector<std::uint16_t> half(size);
    std::memcpy(half.data(), bytes, size * sizeof(std::uint16_t));
    for (std::size_t i = 0; i < size; ++i) values[i] = e.dtype == DType::F16 ? f16_to_f32(half[i]) : bf16_to_f32(half[i]);
    return values;
}

}  // namespace kolv_inference::cross_encoder
