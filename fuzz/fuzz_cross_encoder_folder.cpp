// Model loading over folders written from the input: config.json, tokenizer_config.json, vocab.txt
// and the safetensors header come from it, the weights file gets as many data bytes as its header's
// ranges ask for (up to 4 MB), and XLM-RoBERTa folders get the SentencePiece model trained at
// start-up. Loading refuses a folder with InvalidArgumentError, or the model scores every pair.
//
// Input: the parts separated by lines "=====": config, tokenizer configuration ("-": none),
// vocabulary, safetensors header, query, passage.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cross_encoder_models.hpp"
#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/cross_encoder.hpp"
#include "kolv_inference/cross_encoder/random_model.hpp"

namespace {

namespace ce = kolv_inference::cross_encoder;
namespace fs = std::filesystem;

constexpr std::uint64_t kMaxData = 4 << 20;

const fs::path& scratch_folder() {
    static const fs::path folder = [] {
        const fs::path path = fs::temp_directory_path() / ("kolv_fuzz_folder_" + std::to_string(::getpid()));
        fs::create_directories(path);
        static const fs::path remove_at_exit = path;
        std::atexit([] { fs::remove_all(remove_at_exit); });
        return path;
    }();
    return folder;
}

std::vector<std::string> parts_of(const std::string& input) {
    static const std::string separator = "\n=====\n";
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 5) {
        const std::size_t end = input.find(separator, start);
        if (end == std::string::npos) break;
        parts.push_back(input.substr(start, end - start));
        start = end + separator.size();
    }
    parts.push_back(input.substr(start));
    parts.resize(6);
    return parts;
}

// The end of the furthest byte range the header declares, as far as it can be read.
std::uint64_t data_size(const std::string& header) {
    const nlohmann::json parsed = nlohmann::json::parse(header, nullptr, false);
    std::uint64_t size = 0;
    if (!parsed.is_object()) return 0;
    for (const auto& [name, info] : parsed.items()) {
        if (!info.is_object() || !info.contains("data_offsets") || !info["data_offsets"].is_array()) continue;
        for (const auto& offset : info["data_offsets"]) {
            if (offset.is_number_unsigned()) size = std::max(size, offset.get<std::uint64_t>());
        }
    }
    return std::min(size, kMaxData);
}

// Weights of 0x3C bytes: small finite values as F32, F16 and BF16.
void write_weights(const fs::path& file, const std::string& header) {
    kolv_fuzz::write_file(file, ce::safetensors_bytes(header, std::string(data_size(header), '\x3c')));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kolv_fuzz::sentencepiece_model_bytes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> parts = parts_of(std::string(reinterpret_cast<const char*>(data), size));
    const fs::path& folder = scratch_folder();
    std::error_code ignored;  // a file left over is overwritten below
    fs::remove(folder / "tokenizer_config.json", ignored);
    kolv_fuzz::write_file(folder / "config.json", parts[0]);
    if (parts[1] != "-") kolv_fuzz::write_file(folder / "tokenizer_config.json", parts[1]);
    kolv_fuzz::write_file(folder / "vocab.txt", parts[2]);
    write_weights(folder / "model.safetensors", parts[3]);
    kolv_fuzz::write_file(folder / "sentencepiece.bpe.model", kolv_fuzz::sentencepiece_model_bytes());

    std::optional<ce::CrossEncoder> model;
    try {
        model.emplace(ce::CrossEncoder::load(folder, parts[4].size() % 2 == 0));
    } catch (const kolv_core::InvalidArgumentError&) {
        return 0;
    }
    // A model that loads scores any texts: an error here escapes and ends the run.
    if (model->compute_score({{parts[4], parts[5]}, {parts[5], parts[4]}}).size() != 2) std::abort();
    return 0;
}
