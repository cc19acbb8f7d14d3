// The transformer of a cross-encoder for sequence classification: embeddings, encoder layers with
// masked self-attention and a GELU feed-forward, and the classification head. Matrix products go
// through single-precision BLAS.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kolv_inference/cross_encoder/config.hpp"
#include "kolv_inference/cross_encoder/safetensors.hpp"
#include "kolv_inference/cross_encoder/tensor.hpp"
#include "kolv_inference/cross_encoder/tokenizer.hpp"

namespace kolv_inference::cross_encoder {

// Sequences padded to one length: row-major [size x length] ids, segments, positions and a mask
// that is 1 for real tokens and 0 for padding.
struct Batch {
    std::size_t size = 0;
    std::size_t length = 0;
    std::vector<TokenId> input_ids;
    std::vector<TokenId> token_type_ids;
    std::vector<TokenId> position_ids;
    std::vector<unsigned char> mask;
};

// Buffers of a forward pass, kept across the layers and batches of one scoring call so that large
// arrays are neither reallocated nor cleared each time.
struct Workspace {
    std::vector<float> hidden, qkv, context, projected, inner, scores, widened;
};

class Encoder {
public:
    // Reads every weight the configuration calls for, under the names sequence-classification
    // checkpoints use; with `use_fp16` the matrices stay 16-bit in memory.
    Encoder(const ModelConfig& config, const SafetensorsFile& weights, bool use_fp16);

    // One raw logit per sequence of the batch. InvalidArgumentError for an id outside the tables.
    std::vector<float> forward(const Batch& batch, Workspace& workspace) const;

    const ModelConfig& config() const noexcept { return config_; }
    // Bytes the weights take in memory.
    std::size_t weight_bytes() const noexcept;

private:
    struct Layer {
        Matrix qkv;  // query, key and value projections stacked: [3H, H]
        std::vector<float> qkv_bias;
        Matrix attention_output;
        std::vector<float> attention_output_bias, attention_norm_weight, attention_norm_bias;
        Matrix intermediate;
        std::vector<float> intermediate_bias;
        Matrix output;
        std::vector<float> output_bias, output_norm_weight, output_norm_bias;
    };

    void embed(const Batch& batch, std::vector<float>& hidden) const;
    void run_layer(const Layer& layer, const Batch& batch, Workspace& workspace) const;
    void attend(const Batch& batch, Workspace& workspace) const;
    std::vector<float> classify(const Batch& batch, Workspace& workspace) const;

    ModelConfig config_;
    Matrix word_embeddings, position_embeddings, token_type_embeddings;
    std::vector<float> embedding_norm_weight, embedding_norm_bias;
    std::vector<Layer> layers_;
    Matrix head_dense;  // BERT's pooler, or the dense layer of XLM-RoBERTa's classification head
    std::vector<float> head_dense_bias;
    Matrix head_out;
    std::vector<float> head_out_bias;
};

}  // namespace kolv_inference::cross_encoder
