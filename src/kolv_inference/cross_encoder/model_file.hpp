// Reading the files of a model folder. Every failure is the runtime's own InvalidArgumentError
// naming the file, whatever the file system or the JSON library made of it. What is read of each
// file is bounded by what its kind needs, so that a link to an endless device is refused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace kolv_inference::cross_encoder {

// The most bytes of each kind: configurations are small JSON objects, and the largest vocabularies
// and SentencePiece models in use take a few megabytes.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxVocabularyBytes = std::size_t{64} << 20;

// A model file read in bounded steps.
class ModelFileReader {
public:
    // `what` names its role in messages ("weights file", "vocabulary"). InvalidArgumentError when
    // the file is a folder or cannot be opened.
    ModelFileReader(std::filesystem::path file, std::string what);

    // Appends up to `count` bytes to `out`, fewer only where the file ends.
    void read(std::size_t count, std::string& out);
    // True when no byte is left.
    bool at_end();

private:
    [[noreturn]] void unreadable() const;

    std::filesystem::path file_;
    std::string what_;
    std::ifstream in_;
};

// The whole file; InvalidArgumentError when it holds more than `max_bytes`.
std::string read_model_file(const std::filesystem::path& file, const std::string& what, std::size_t max_bytes);

// The file (at most kMaxConfigBytes) as a JSON object; "Bad <what> <file>: ..." when it is not JSON
// or not an object.
nlohmann::json read_json_object(const std::filesystem::path& file, const std::string& what);

// tokenizer_config.json of the folder as a JSON object; an empty object when there is none.
nlohmann::json read_tokenizer_config(const std::filesystem::path& folder);

}  // namespace kolv_inference::cross_encoder
