/*
 * Tests read_config, which parses a cross-encoder's JSON configuration and reports a bad one as an
 * InvalidArgumentError whose message names the file and the key. The first test overwrites one key
 * of a valid configuration per case, writes it to a scratch file and compares the whole message;
 * the second puts a folder, then a JSON array, where the file should be.
 */
#include "kolv_inference/cross_encoder/config.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kolv_core/errors.hpp"

namespace {

namespace fs = std::filesystem;
using kolv_inference::cross_encoder::read_config;

// The smallest configuration these tests hold valid; the last check of the first test loads it
// with no error.
nlohmann::json valid_config() {
    return {{"model_type", "bert"},       {"vocab_size", 30},          {"hidden_size", 8},
            {"num_hidden_layers", 1},     {"num_attention_heads", 2},  {"intermediate_size", 16},
            {"max_position_embeddings", 16}, {"layer_norm_eps", 1e-12}, {"pad_token_id", 0},
            {"num_labels", 1}};
}

fs::path scratch_file() {
    // The process id in the name keeps concurrent test runs from sharing the file.
    return fs::temp_directory_path() / ("kolv_config_" + std::to_string(::getpid()) + ".json");
}

std::string config_error(const fs::path& file) {
    try {
        read_config(file);
    } catch (const kolv_core::InvalidArgumentError& error) {
        return error.what();
    }
    return "no error";
}

TEST(ReadConfig, EveryBadValueIsTheRuntimesErrorNamingTheFileAndTheKey) {
    const fs::path file = scratch_file();
    const std::string prefix = "Bad model configuration " + file.string() + ": ";
    struct Case {
        const char* key;
        nlohmann::json value;
        std::string error;
    };
    // The integer limit 2147483647 is the largest 32-bit signed value: 2^62 and 2^64 − 1 exceed
    // it, and 2.5 is not an integer. Two id2label entries count as two labels, just as num_labels
    // 2 does, and zero is not a positive layer_norm_eps.
    const Case cases[] = {
        {"model_type", 5, "'model_type' must be a text."},
        {"pad_token_id", "x", "'pad_token_id' must be an integer of at most 2147483647."},
        {"layer_norm_eps", "x", "'layer_norm_eps' must be a number."},
        {"layer_norm_eps", -1e-5, "'layer_norm_eps' must be a positive number."},
        {"layer_norm_eps", 0, "'layer_norm_eps' must be a positive number."},
        {"hidden_act", nlohmann::json::array(), "'hidden_act' must be a text."},
        {"num_labels", -1, "it has -1 labels; a cross-encoder scores with one."},
        {"num_labels", 2, "it has 2 labels; a cross-encoder scores with one."},
        {"num_labels", "1", "'num_labels' must be an integer."},
        {"id2label", {{"0", "A"}, {"1", "B"}}, "it has 2 labels; a cross-encoder scores with one."},
        {"id2label", "x", "'id2label' must be a JSON object."},
        {"vocab_size", 4611686018427387904LL, "'vocab_size' must be a positive integer of at most 2147483647."},
        {"hidden_size", 18446744073709551615ULL, "'hidden_size' must be a positive integer of at most 2147483647."},
        {"max_position_embeddings", 2.5, "'max_position_embeddings' must be a positive integer of at most 2147483647."},
        {"max_position_embeddings", 4, "'max_position_embeddings' is too small."},
    };
    for (const Case& c : cases) {
        nlohmann::json config = valid_config();
        config[c.key] = c.value;
        // The temporary stream truncates the file and closes at the end of the statement, so the
        // bytes are on disk before read_config opens it.
        std::ofstream(file) << config.dump();
        // The key and value are printed on failure to show which case differs.
        EXPECT_EQ(config_error(file), prefix + c.error) << c.key << " " << c.value.dump();
    }
    std::ofstream(file) << valid_config().dump();
    EXPECT_EQ(config_error(file), "no error");
    fs::remove(file);
}

TEST(ReadConfig, AFolderOrAnotherJSONValueInPlaceOfTheFileIsNamed) {
    const fs::path file = scratch_file();
    // A folder at the path is reported as a read failure, not as a bad configuration.
    fs::create_directories(file);
    EXPECT_EQ(config_error(file), "Cannot read the model configuration " + file.string() + ": it is a folder.");
    fs::remove_all(file);
    // A JSON array parses but is not an object.
    std::ofstream(file) << "[1, 2]";
    EXPECT_EQ(config_error(file), "Bad model configuration " + file.string() + ": it is not a JSON object.");
    fs::remove(file);
}

}  // namespace
