// A SentencePiece model for the cross-encoder fuzzers, trained once at start-up the way the tests
// train theirs: nothing is downloaded and no binary model is shipped. Also the fuzzers' one way to
// write a file.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "kolv_inference/cross_encoder/random_model.hpp"

namespace kolv_fuzz {

// Writes `bytes` as the whole file, retrying calls that libFuzzer's timer signal interrupts (the
// standard library's file copy throws on them); aborts on any other failure.
inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) std::abort();
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) std::abort();
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);  // nothing is lost on a local file system if the close is interrupted
}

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

// The model file's bytes, read once.
inline const std::string& sentencepiece_model_bytes() {
    static const std::string bytes = [] {
        std::ifstream in(sentencepiece_model(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

}  // namespace kolv_fuzz
