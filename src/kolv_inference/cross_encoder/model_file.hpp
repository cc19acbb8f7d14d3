// Reading the files of a model folder. Every failure is the runtime's own InvalidArgumentError
// naming the file, whatever the file system or the JSON library made of it.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kolv_inference::cross_encoder {

// The whole file. `what` names its role in messages ("weights file", "vocabulary").
std::string read_model_file(const std::filesystem::path& file, const std::string& what);

// The file as a JSON object; "Bad <what> <file>: ..." when it is not JSON or not an object.
nlohmann::json read_json_object(const std::filesystem::path& file, const std::string& what);

// tokenizer_config.json of the folder as a JSON object; an empty object when there is none.
nlohmann::json read_tokenizer_config(const std::filesystem::path& folder);

}  // namespace kolv_inference::cross_encoder
