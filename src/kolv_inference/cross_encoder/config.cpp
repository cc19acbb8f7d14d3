#include "kolv_inference/cross_encoder/config.hpp"

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kolv_core/errors.hpp"

namespace kolv_inference::cross_encoder {

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
    throw kolv_core::InvalidArgumentError("Bad model configuration " + file.string() + ": " + what + ".", nullptr);
}

json parse(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw kolv_core::InvalidArgumentError("Cannot open the model configuration " + file.string() + ".", nullptr);
    try {
        json config = json::parse(in);
        if (!config.is_object()) fail(file, "it is not a JSON object");
        return config;
    } catch (const json::exception& error) {
        fail(file, std::string("it is not JSON: ") + error.what());
    }
}

std::size_t positive(const std::filesystem::path& file, const json& config, const char* key) {
    if (!config.contains(key)) fail(file, std::string("'") + key + "' is missing");
    const json& value = config[key];
    if (!value.is_number_integer() || value.get<std::int64_t>() <= 0) {
        fail(file, std::string("'") + key + "' must be a positive integer");
    }
    return value.get<std::size_t>();
}

ModelType model_type_of(const std::filesystem::path& file, const json& config) {
    const std::string type = config.value("model_type", "");
    if (type == "bert") return ModelType::Bert;
    if (type == "xlm-roberta") return ModelType::XLMRoberta;
    fail(file, "'model_type' '" + type + "' is not served (only 'bert' and 'xlm-roberta')");
}

Activation activation_of(const std::filesystem::path& file, const json& config) {
    const std::string act = config.value("hidden_act", "gelu");
    if (act == "gelu") return Activation::Gelu;
    if (act == "gelu_new" || act == "gelu_pytorch_tanh") return Activation::GeluTanh;
    if (act == "relu") return Activation::Relu;
    fail(file, "'hidden_act' '" + act + "' is not served");
}

std::size_t labels_of(const json& config) {
    if (config.contains("id2label") && config["id2label"].is_object()) return config["id2label"].size();
    if (config.contains("num_labels") && config["num_labels"].is_number_unsigned()) {
        return config["num_labels"].get<std::size_t>();
    }
    return 1;
}

}  // namespace

ModelConfig read_config(const std::filesystem::path& file) {
    const json config = parse(file);
    ModelConfig result;
    result.model_type = model_type_of(file, config);
    result.vocab_size = positive(file, config, "vocab_size");
    result.hidden_size = positive(file, config, "hidden_size");
    result.num_hidden_layers = positive(file, config, "num_hidden_layers");
    result.num_attention_heads = positive(file, config, "num_attention_heads");
    result.intermediate_size = positive(file, config, "intermediate_size");
    result.max_position_embeddings = positive(file, config, "max_position_embeddings");
    result.type_vocab_size = config.contains("type_vocab_size") ? positive(file, config, "type_vocab_size") : 2;
    result.pad_token_id = config.value("pad_token_id", result.model_type == ModelType::Bert ? 0 : 1);
    result.layer_norm_eps = config.value("layer_norm_eps", 1e-12);
    result.hidden_act = activation_of(file, config);
    result.num_labels = labels_of(config);
    if (result.hidden_size % result.num_attention_heads != 0) {
        fail(file, "'hidden_size' is not a multiple of 'num_attention_heads'");
    }
    if (result.num_labels != 1) {
        fail(file, "it has " + std::to_string(result.num_labels) + " labels; a cross-encoder scores with one");
    }
    if (result.pad_token_id < 0 || static_cast<std::size_t>(result.pad_token_id) >= result.vocab_size) {
        fail(file, "'pad_token_id' lies outside the vocabulary");
    }
    const std::size_t offset = result.model_type == ModelType::XLMRoberta ? static_cast<std::size_t>(result.pad_token_id) + 1 : 0;
    if (result.max_position_embeddings <= offset + 4) fail(file, "'max_position_embeddings' is too small");
    return result;
}

}  // namespace kolv_inference::cross_encoder
