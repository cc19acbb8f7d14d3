// The safetensors reader on arbitrary files: it refuses them with InvalidArgumentError, or every
// tensor of a readable type can be read at the shape its header declares (one dimension as a
// vector, two as a matrix, 16-bit or widened) and holds that many elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cross_encoder_models.hpp"
#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/safetensors.hpp"

namespace {

namespace ce = kolv_inference::cross_encoder;

const std::filesystem::path& scratch_file() {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kolv_fuzz_safetensors_" + std::to_string(::getpid()));
    return file;
}

// The header as the reader's input declares it; the reader has accepted the file, so it parses.
nlohmann::json header_of(const std::string& file) {
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(file[static_cast<std::size_t>(i)]);
    return nlohmann::json::parse(file.substr(8, size));
}

void read_each_tensor(const ce::SafetensorsFile& weights, const nlohmann::json& header) {
    for (const auto& [name, info] : header.items()) {
        if (name == "__metadata__") continue;
        const std::string dtype = info["dtype"].get<std::string>();
        if (dtype != "F32" && dtype != "F16" && dtype != "BF16") continue;
        const auto& shape = info["shape"];
        if (shape.size() == 1) {
            const auto size = shape[0].get<std::uint64_t>();
            if (weights.vector(name, size).size() != size) std::abort();
        } else if (shape.size() == 2) {
            const auto rows = shape[0].get<std::uint64_t>();
            const auto cols = shape[1].get<std::uint64_t>();
            for (const bool keep_16bit : {false, true}) {
                const ce::Matrix matrix = weights.matrix(name, rows, cols, keep_16bit);
                std::vector<float> scratch;
                const float* values = matrix.widened(scratch);
                volatile float sum = 0;
                for (std::uint64_t i = 0; i < rows * cols; ++i) sum = sum + values[i];
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    kolv_fuzz::write_file(scratch_file(), file);
    try {
        const ce::SafetensorsFile weights(scratch_file());
        read_each_tensor(weights, header_of(file));
    } catch (const kolv_core::InvalidArgumentError&) {
    }
    return 0;
}
