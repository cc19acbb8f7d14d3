/*
 * Opens model files so that every error names the file and its role, reads them in bounded chunks,
 * and builds whole-file and JSON loading on that reader. read_model_file asks for one byte more
 * than its limit, so it catches an oversized file without reading all of it. read_json_object
 * reads under kMaxConfigBytes and also rejects JSON that is not an object. read_tokenizer_config
 * treats an absent file as an empty object.
 */
#include "kolv_inference/cross_encoder/model_file.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_inference::cross_encoder {

ModelFileReader::ModelFileReader(std::filesystem::path file, std::string what)
    : file_(std::move(file)), what_(std::move(what)) {
    // The error_code overload keeps a failed status check from throwing; the path then counts as
    // not a folder and fails at open instead.
    std::error_code error;
    if (std::filesystem::is_directory(file_, error)) {
        throw kolv_core::InvalidArgumentError("Cannot read the " + what_ + " " + file_.string() + ": it is a folder.",
                                              nullptr);
    }
    in_.open(file_, std::ios::binary);
    if (!in_) throw kolv_core::InvalidArgumentError("Cannot open the " + what_ + " " + file_.string() + ".", nullptr);
}

void ModelFileReader::unreadable() const {
    throw kolv_core::InvalidArgumentError("Cannot read the " + what_ + " " + file_.string() + ".", nullptr);
}

void ModelFileReader::read(std::size_t count, std::string& out) {
    try {
        // A 64 KiB stack buffer means a large count never allocates that much up front. The loop
        // ends early once the stream hits end of file, leaving count above zero.
        char buffer[1 << 16];
        while (count > 0 && in_) {
            in_.read(buffer, static_cast<std::streamsize>(std::min(count, sizeof buffer)));
            const auto got = static_cast<std::size_t>(in_.gcount());
            out.append(buffer, got);
            count -= got;
        }
    } catch (const std::exception&) {
        unreadable();
    }
    // Only badbit counts as an error here. Reaching the end sets eofbit and failbit, which is the
    // short read the callers check for themselves.
    if (in_.bad()) unreadable();
}

bool ModelFileReader::at_end() {
    // After a short read eof() is already set. Otherwise peek looks one byte ahead without
    // consuming it, so a file ending exactly at the last read still reports true.
    if (in_.eof()) return true;
    const auto next = in_.peek();
    if (in_.bad()) unreadable();
    return next == std::char_traits<char>::eof();
}

std::string read_model_file(const std::filesystem::path& file, const std::string& what, std::size_t max_bytes) {
    ModelFileReader reader(file, what);
    std::string content;
    // One byte past the bound tells a file that is too large.
    reader.read(max_bytes + 1, content);
    // With max_bytes 1048576, a file of 1048577 bytes or more yields content of 1048577 bytes and
    // is refused, while one of exactly 1048576 bytes passes.
    if (content.size() > max_bytes) {
        throw kolv_core::InvalidArgumentError("Cannot read the " + what + " " + file.string() + ": it is larger than " +
                                                  std::to_string(max_bytes) + " bytes.",
                                              nullptr);
    }
    return content;
}

nlohmann::json read_json_object(const std::filesystem::path& file, const std::string& what) {
    const std::string text = read_model_file(file, what, kMaxConfigBytes);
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
    // A failed existence check also counts as absent and gives the empty object rather than an
    // error.
    if (!std::filesystem::exists(file, error)) return nlohmann::json::object();
    return read_json_object(file, "tokenizer configuration");
}

}  // namespace kolv_inference::cross_encoder
