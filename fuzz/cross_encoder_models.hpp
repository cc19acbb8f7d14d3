// A SentencePiece model for the cross-encoder fuzzers, trained once at start-up the way the tests
// train theirs: nothing is downloaded and no binary model is shipped.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <sentencepiece_trainer.h>

namespace kolv_fuzz {

// The model file; the folder is removed when the process exits.
inline const std::filesystem::path& sentencepiece_model() {
    static const std::filesystem::path model = [] {
        const auto folder = std::filesystem::temp_directory_path() / ("kolv_fuzz_spm_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::ofstream corpus(folder / "corpus.txt");
        for (int i = 0; i < 20; ++i) {
            corpus << "cats purr when they are content and dogs bark at the moon\n"
                   << "green tea is steeped at seventy degrees for three minutes\n"
                   << "why do cats purr? because the larynx vibrates quickly. Überall 猫 ça va\n";
        }
        corpus.close();
        const auto status = sentencepiece::SentencePieceTrainer::Train(
            "--input=" + (folder / "corpus.txt").string() + " --model_prefix=" + (folder / "spm").string() +
            " --vocab_size=80 --model_type=unigram --character_coverage=1.0 --hard_vocab_limit=false"
            " --minloglevel=2");
        if (!status.ok()) std::abort();
        static const std::filesystem::path remove_at_exit = folder;
        std::atexit([] { std::filesystem::remove_all(remove_at_exit); });
        return folder / "spm.model";
    }();
    return model;
}

}  // namespace kolv_fuzz
