// CrossEncoder: a native cross-encoder that loads a standard model folder (config.json,
// model.safetensors, and vocab.txt or sentencepiece.bpe.model) and scores query/passage pairs with
// the model's raw logits. No Python and no deep-learning framework: the matrix products go through
// single-precision BLAS on the CPU.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolv_inference/cross_encoder/config.hpp"
#include "kolv_inference/cross_encoder/tokenizer.hpp"

namespace kolv_inference::cross_encoder {

class CrossEncoder {
public:
    // Pairs longer than this are truncated, whatever the model allows beyond it.
    static constexpr std::size_t kMaxLength = 512;
    static constexpr std::size_t kBatchSize = 32;

    // Loads the folder; InvalidArgumentError naming the file (and the tensor) for anything missing,
    // malformed or of the wrong shape. With `use_fp16` the weight matrices stay in 16-bit floating
    // point in memory (F16, or BF16 when the file holds BF16) and are widened per product;
    // activations are single precision either way.
    static CrossEncoder load(const std::filesystem::path& model_path, bool use_fp16 = true);

    CrossEncoder(CrossEncoder&&) noexcept;
    CrossEncoder& operator=(CrossEncoder&&) noexcept;
    ~CrossEncoder();

    // One raw logit per pair, in pair order. Pairs are encoded (each query once), truncated longest
    // first to `max_length()`, sorted by length and scored in batches padded to their longest pair.
    std::vector<double> compute_score(const std::vector<TextPair>& pairs) const;
    // The same for pairs already encoded.
    std::vector<double> score_encoded(const std::vector<EncodedPair>& pairs) const;

    // The pair as the model reads it: special tokens, segments, truncation.
    EncodedPair encode_pair(std::string_view query, std::string_view passage) const;

    const ModelConfig& config() const noexcept;
    std::size_t max_length() const noexcept;
    // Bytes the weights take in memory.
    std::size_t weight_bytes() const noexcept;

private:
    struct Impl;
    explicit CrossEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kolv_inference::cross_encoder
