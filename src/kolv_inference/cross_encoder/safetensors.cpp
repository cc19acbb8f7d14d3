/*
 * Loads a safetensors file into memory, validates it, and hands out its tensors by name as float
 * vectors or matrices. The constructor reads the 8-byte little-endian header length, then the JSON
 * header, then exactly the data bytes that the entries reach. It refuses files that stop short or
 * run past that point. read_entry checks each entry on its own, and check_no_overlap checks the
 * ranges against each other. matrix and vector look tensors up through entry, which checks dtype
 * and shape, then convert between F32 and 16-bit storage and reject non-finite values. Every
 * failure goes through fail as an InvalidArgumentError naming the file.
 */
#include "kolv_inference/cross_encoder/safetensors.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/model_file.hpp"

namespace kolv_inference::cross_encoder {

namespace {

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string text = "[";
    // Renders a shape for messages, e.g. {3, 4} as "[3, 4]".
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::size_t element_size(DType dtype) {
    // F16 and BF16 both take 2 bytes; callers pass only parsed dtypes.
    return dtype == DType::F32 ? 4 : 2;
}

bool parse_dtype(const std::string& name, DType& dtype) {
    // An unrecognised name returns false and leaves dtype as it was, so callers must consult the
    // result.
    if (name == "F32") dtype = DType::F32;
    else if (name == "F16") dtype = DType::F16;
    else if (name == "BF16") dtype = DType::BF16;
    else return false;
    return true;
}

// The product of the dimensions, false when it overflows.
bool element_count(const std::vector<std::uint64_t>& shape, std::uint64_t& count) {
    // An empty shape counts as one element, and any zero dimension makes the count zero.
    count = 1;
    for (const std::uint64_t dim : shape) {
        if (__builtin_mul_overflow(count, dim, &count)) return false;
    }
    return true;
}

// Copies `bytes` bytes; an empty tensor may sit in an empty vector, whose data may be null.
void copy_bytes(void* to, const char* from, std::size_t bytes) {
    if (bytes != 0) std::memcpy(to, from, bytes);
}

}  // namespace

// The file is read as far as its header's tensors reach, and refused where it goes on past them.
SafetensorsFile::SafetensorsFile(std::filesystem::path path) : path_(std::move(path)) {
    ModelFileReader file(path_, "weights file");
    // Every read appends to data_, so data_ holds the file from byte 0 and the offsets below index
    // into it directly.
    file.read(8, data_);
    if (data_.size() < 8) fail("it is too short for a header");
    std::uint64_t header_size = 0;
    // Builds the length from byte 7 down to byte 0, so byte 0 is least significant: bytes 2C 01 00
    // 00 00 00 00 00 give 300.
    for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | static_cast<unsigned char>(data_[static_cast<std::size_t>(i)]);
    // Checking the length before reading keeps a corrupt length from driving a huge read.
    if (header_size > kMaxHeaderBytes) {
        fail("its header of " + std::to_string(header_size) + " bytes is larger than " + std::to_string(kMaxHeaderBytes));
    }
    file.read(static_cast<std::size_t>(header_size), data_);
    // A short read leaves fewer bytes than 8 + header_size, meaning the file ended inside its
    // header.
    if (data_.size() < 8 + header_size) fail("its header runs past the end of the file");
    data_start_ = 8 + static_cast<std::size_t>(header_size);

    nlohmann::json header;
    try {
        header = nlohmann::json::parse(data_.begin() + 8, data_.begin() + static_cast<std::ptrdiff_t>(data_start_));
    } catch (const nlohmann::json::exception& error) {
        fail(std::string("its header is not JSON: ") + error.what());
    }
    if (!header.is_object()) fail("its header is not a JSON object");
    std::size_t data_end = 0;
    for (const auto& [name, info] : header.items()) {
        // __metadata__ holds file metadata, not a tensor.
        if (name == "__metadata__") continue;
        const Entry& entry = tensors_.emplace(name, read_entry(name, info)).first->second;
        // data_end becomes the furthest end of any entry, which is exactly how many data bytes to
        // read next.
        data_end = std::max(data_end, entry.end);
    }
    file.read(data_end, data_);
    for (const auto& [name, entry] : tensors_) {
        // data_.size() - data_start_ counts the data bytes actually read, so an entry ending
        // beyond it means the file ended early.
        if (entry.end > data_.size() - data_start_) fail("the data of tensor '" + name + "' lies outside the file");
    }
    // Having read exactly data_end bytes, any byte still left means trailing data the header does
    // not describe.
    if (!file.at_end()) {
        fail("it holds bytes past its tensors' data, which ends at byte " + std::to_string(data_start_ + data_end));
    }
    // Overlap is checked only once every entry has been parsed, since it compares all ranges
    // together.
    check_no_overlap();
}

SafetensorsFile::Entry SafetensorsFile::read_entry(const std::string& name, const nlohmann::json& info) const {
    // Each key is checked with contains before it is indexed, so a missing field gives this
    // message instead of a JSON exception.
    if (!info.is_object() || !info.contains("dtype") || !info.contains("shape") || !info.contains("data_offsets") ||
        !info["dtype"].is_string() || !info["shape"].is_array() || !info["data_offsets"].is_array() ||
        info["data_offsets"].size() != 2) {
        fail("the header entry of tensor '" + name + "' is malformed");
    }
    Entry entry{};
    entry.dtype_name = info["dtype"].get<std::string>();
    // An unknown dtype is not an error yet; entry refuses it only if that tensor is requested.
    entry.known = parse_dtype(entry.dtype_name, entry.dtype);
    for (const auto& dim : info["shape"]) {
        // is_number_unsigned rejects negative and fractional dimensions.
        if (!dim.is_number_unsigned()) fail("tensor '" + name + "' has a malformed shape");
        entry.shape.push_back(dim.get<std::uint64_t>());
    }
    const auto& offsets = info["data_offsets"];
    if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) fail("tensor '" + name + "' has malformed data offsets");
    const std::uint64_t begin = offsets[0].get<std::uint64_t>();
    const std::uint64_t end = offsets[1].get<std::uint64_t>();
    // begin <= end makes end - begin a valid size, and bounding end by SIZE_MAX - data_start_
    // keeps data_start_ + end from overflowing later.
    if (begin > end || end > SIZE_MAX - data_start_) fail("the data of tensor '" + name + "' lies outside the file");
    entry.begin = static_cast<std::size_t>(begin);
    entry.end = static_cast<std::size_t>(end);
    // Tensors of other types are kept so that asking for one names its dtype; tensors never asked
    // for may be of any type.
    if (entry.known) {
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
        // For example, F16 [1024, 768] has 786432 elements and 1572864 bytes, which must equal end
        // - begin exactly.
        if (!element_count(entry.shape, count) || __builtin_mul_overflow(count, element_size(entry.dtype), &bytes)) {
            fail("tensor '" + name + "' has shape " + shape_text(entry.shape) + ", too large to address");
        }
        if (entry.end - entry.begin != bytes) {
            fail("the data of tensor '" + name + "' does not match its shape " + shape_text(entry.shape));
        }
    }
    return entry;
}

// Each byte belongs to one tensor at most: a file whose tensors share bytes is not a safetensors file.
void SafetensorsFile::check_no_overlap() const {
    std::vector<std::pair<const std::string*, const Entry*>> ranges;
    for (const auto& [name, entry] : tensors_) {
        // Empty ranges are skipped because they own no bytes and may sit at any offset.
        if (entry.begin != entry.end) ranges.emplace_back(&name, &entry);
    }
    // Once the ranges are sorted by begin, checking neighbours is enough: if none overlap, the
    // ends also increase. For example, [0, 8) and [4, 12) fail because 4 < 8.
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.second->begin < b.second->begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].second->begin < ranges[i - 1].second->end) {
            fail("the data of tensors '" + *ranges[i - 1].first + "' and '" + *ranges[i].first + "' overlap");
        }
    }
}

void SafetensorsFile::fail(const std::string& what) const {
    throw kolv_core::InvalidArgumentError("Malformed weights file " + path_.string() + ": " + what + ".", nullptr);
}

// A NaN or an infinity in any weight would make every score one too.
void SafetensorsFile::check_finite(const std::string& name, const std::vector<float>& values) const {
    if (!all_finite(values.data(), values.size())) not_finite(name);
}

void SafetensorsFile::check_finite(const std::string& name, DType dtype, const std::vector<std::uint16_t>& values) const {
    if (!all_finite(dtype, values.data(), values.size())) not_finite(name);
}

void SafetensorsFile::not_finite(const std::string& name) const {
    fail("tensor '" + name + "' holds a value that is not finite (NaN or infinity)");
}

const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name,
                                                     const std::vector<std::uint64_t>& shape) const {
    // Checks run in a fixed order (missing, unknown type, wrong shape), so the message names the
    // first problem found.
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) fail("tensor '" + name + "' is missing");
    const Entry& entry = found->second;
    if (!entry.known) {
        fail("tensor '" + name + "' is of type " + entry.dtype_name + ", not F32, F16 or BF16");
    }
    if (entry.shape != shape) {
        fail("tensor '" + name + "' has shape " + shape_text(entry.shape) + ", expected " + shape_text(shape));
    }
    return entry;
}

Matrix SafetensorsFile::matrix(const std::string& name, std::size_t rows, std::size_t cols, bool keep_16bit) const {
    const Entry& e = entry(name, {rows, cols});
    const char* bytes = data_.data() + data_start_ + e.begin;
    // rows * cols cannot overflow here, because read_entry already checked this shape's element
    // count and byte size.
    const std::size_t count = rows * cols;
    if (e.dtype == DType::F32) {
        std::vector<float> values(count);
        copy_bytes(values.data(), bytes, count * sizeof(float));
        check_finite(name, values);
        if (!keep_16bit) return Matrix(rows, cols, std::move(values));
        std::vector<std::uint16_t> half(count);
        for (std::size_t i = 0; i < count; ++i) half[i] = f32_to_f16(values[i]);
        // The check follows the conversion, because finite F32 values above the F16 maximum of
        // 65504, such as 70000, become infinite in F16.
        if (!all_finite(DType::F16, half.data(), count)) {
            fail("tensor '" + name + "' holds a value beyond 16-bit floating point's range; load it without use_fp16");
        }
        return Matrix(rows, cols, DType::F16, std::move(half));
    }
    // The 16-bit path: F16 or BF16 data is copied as it is stored.
    std::vector<std::uint16_t> half(count);
    copy_bytes(half.data(), bytes, count * sizeof(std::uint16_t));
    check_finite(name, e.dtype, half);
    Matrix stored(rows, cols, e.dtype, std::move(half));
    // With keep_16bit the stored dtype is kept, so BF16 data stays BF16 rather than becoming F16.
    if (keep_16bit) return stored;
    std::vector<float> scratch;
    stored.widened(scratch);
    return Matrix(rows, cols, std::move(scratch));
}

std::vector<float> SafetensorsFile::vector(const std::string& name, std::size_t size) const {
    const Entry& e = entry(name, {size});
    const char* bytes = data_.data() + data_start_ + e.begin;
    std::vector<float> values(size);
    if (e.dtype == DType::F32) {
        copy_bytes(values.data(), bytes, size * sizeof(float));
        check_finite(name, values);
        return values;
    }
    std::vector<std::uint16_t> half(size);
    copy_bytes(half.data(), bytes, size * sizeof(std::uint16_t));
    check_finite(name, e.dtype, half);
    // Each value is widened according to the tensor's own 16-bit format, so the returned vector is
    // F32 whatever the file stored.
    for (std::size_t i = 0; i < size; ++i) values[i] = e.dtype == DType::F16 ? f16_to_f32(half[i]) : bf16_to_f32(half[i]);
    return values;
}

}  // namespace kolv_inference::cross_encoder
