// The model configuration of a cross-encoder folder (config.json).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace kolv_inference::cross_encoder {

// BERT-style encoders read WordPiece ids; XLM-RoBERTa-style ones read SentencePiece ids.
enum class ModelType { Bert, XLMRoberta };
enum class Activation { Gelu, GeluTanh, Relu };

struct ModelConfig {
    ModelType model_type = ModelType::Bert;
    std::size_t vocab_size = 0;
    std::size_t hidden_size = 0;
    std::size_t num_hidden_layers = 0;
    std::size_t num_attention_heads = 0;
    std::size_t intermediate_size = 0;
    std::size_t max_position_embeddings = 0;
    std::size_t type_vocab_size = 0;
    std::int64_t pad_token_id = 0;
    std::size_t num_labels = 1;
    double layer_norm_eps = 1e-12;
    Activation hidden_act = Activation::Gelu;
};

// Reads config.json; InvalidArgumentError naming the file and the key for a missing value, one of
// the wrong type or out of range (sizes are positive and fit 32 bits, the norm epsilon is positive),
// and for a model type, activation or label count (only one) this runtime does not serve.
ModelConfig read_config(const std::filesystem::path& file);

}  // namespace kolv_inference::cross_encoder
