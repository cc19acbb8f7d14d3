#include "kolv_inference/cross_encoder/model_file.hpp"

#include <fstream>
#include <system_error>

#include "kolv_core/errors.hpp"

namespace kolv_inference::cross_encoder {

std::string read_model_file(const std::filesystem::path& file, const std::string& what) {
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) {
        throw kolv_core::InvalidArgumentError("Cannot read the " + what + " " + file.string() + ": it is a folder.",
                                              nullptr);
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw kolv_core::InvalidArgumentError("Cannot open the " + what + " " + file.string() + ".", nullptr);
    std::string content;
    try {
        char buffer[1 << 16];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) content.append(buffer, static_cast<std::size_t>(in.gcount()));
    } catch (const std::exception&) {
        in.setstate(std::ios::badbit);
    }
    if (in.bad()) throw kolv_core::InvalidArgumentError("Cannot read the " + what + " " + file.string() + ".", nullptr);
    return content;
}

nlohmann::json read_json_object(const std::filesystem::path& file, const std::string& what) {
    const std::string text = read_model_file(file, what);
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw kolv_core::InvalidArgumentError(
            "Bad " + what + " " + file.string() + ": it is not JSON: " + error.what() + ".", nullptr);
    }
    if (!value.is_object()) {
        throw kolv_core::InvalidArgumentError("Bad " + what + " " + file.string() + ": it is not a JSON object.",
                                              nullptr);
    }
    return value;
}

nlohmann::json read_tokenizer_config(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "tokenizer_config.json";
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return nlohmann::json::object();
    return read_json_object(file, "tokenizer configuration");
}

}  // namespace kolv_inference::cross_encoder
