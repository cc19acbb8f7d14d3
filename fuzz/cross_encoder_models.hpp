// A SentencePiece model for the cross-encoder fuzzers, trained once at start-up the way the tests
// train theirs: nothing is downloaded and no binary model is shipped.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "kolv_inference/cross_encoder/random_model.hpp"

namespace kolv_fuzz {

// The model file; the folder is removed when the process exits.
inline const std::filesystem::path& sentencepiece_model() {
    static const std::filesystem::path model = [] {
        const auto folder = std::filesystem::temp_directory_path() / ("kolv_fuzz_spm_" + std::to_string(::getpid()));
        std::vector<std::string> lines;
        for (int i = 0; i < 20; ++i) {
            lines.insert(lines.end(), {"cats purr when they are content and dogs bark at the moon",
                                       "green tea is steeped at seventy degrees for three minutes",
                                       "why do cats purr? because the larynx vibrates quickly. Überall 猫 ça va"});
        }
        const std::filesystem::path trained = kolv_inference::cross_encoder::train_sentencepiece_model(folder, lines, 80);
        static const std::filesystem::path remove_at_exit = folder;
        std::atexit([] { std::filesystem::remove_all(remove_at_exit); });
        return trained;
    }();
    return model;
}

}  // namespace kolv_fuzz
