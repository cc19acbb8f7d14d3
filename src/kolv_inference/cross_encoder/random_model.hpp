// Writes a BERT-style cross-encoder folder with random weights: a stand-in for a trained model
// where none may be downloaded (examples, benchmarks, end-to-end tests). Its scores mean nothing.
// Also trains small SentencePiece models and frames safetensors files for the same uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kolv_inference::cross_encoder {

struct RandomModelOptions {
    std::size_t layers = 2;
    std::size_t hidden = 32;
    std::size_t heads = 4;
    std::size_t intermediate = 64;
    std::size_t max_position = 128;
    // Whole words of the vocabulary, besides the special tokens, the letters and digits, and their
    // "##" continuations, which spell any lower-case ASCII word.
    std::vector<std::string> words;
    std::uint32_t seed = 7;
};

// Creates the folder if needed and writes config.json, vocab.txt, tokenizer_config.json and
// model.safetensors (F32) into it.
void write_random_model(const std::filesystem::path& folder, const RandomModelOptions& options);

// Trains a unigram SentencePiece model on the lines (one sentence each, written in order to
// corpus.txt in the folder, which is created if needed) and returns the path of its spm.model.
// The vocabulary size is a soft limit, so a small corpus still trains. `user_defined` pieces (no
// commas) are kept whole wherever they occur. Raises RuntimeError when training fails.
std::filesystem::path train_sentencepiece_model(const std::filesystem::path& folder,
                                                const std::vector<std::string>& lines, std::size_t vocab_size,
                                                const std::vector<std::string>& user_defined = {});

// The bytes of a safetensors file as given: the header's length (8 bytes, little-endian), the
// header, then the data bytes.
std::string safetensors_bytes(const std::string& header, const std::string& data);
// Writes those bytes as the file.
void write_safetensors_file(const std::filesystem::path& file, const std::string& header, const std::string& data);

}  // namespace kolv_inference::cross_encoder
