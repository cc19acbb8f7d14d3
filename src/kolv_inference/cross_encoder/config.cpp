/*
 * Parses a cross-encoder's config.json into a ModelConfig, checking each field as it is read and
 * then checking the fields against one another. Small readers handle required positive sizes and
 * optional texts, integers and numbers with defaults. Any problem throws an InvalidArgumentError
 * through `fail`, which names the file and the key. The model type is read first because the
 * padding id's default depends on it.
 */
#include "kolv_inference/cross_encoder/config.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/model_file.hpp"

namespace kolv_inference::cross_encoder {

namespace {

using nlohmann::json;

// Token ids and positions are 32-bit, and BLAS takes 32-bit sizes.
constexpr std::int64_t kMaxSize = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
    throw kolv_core::InvalidArgumentError("Bad model configuration " + file.string() + ": " + what + ".", nullptr);
}

std::string quoted(const char* key) {
    return std::string("'") + key + "'";
}

// Accepts only JSON integers from 1 to kMaxSize: 0, -3, 2.5 and 2147483648 are all refused. The
// checked value is then returned as a size.
std::size_t positive(const std::filesystem::path& file, const json& config, const char* key) {
    if (!config.contains(key)) fail(file, quoted(key) + " is missing");
    const json& value = config[key];
    // An unsigned value past int64 reads as a negative one.
    if (!value.is_number_integer() || value.get<std::int64_t>() <= 0 || value.get<std::int64_t>() > kMaxSize) {
        fail(file, quoted(key) + " must be a positive integer of at most " + std::to_string(kMaxSize));
    }
    return value.get<std::size_t>();
}

// The value of an optional key of the given kind, or `fallback` when it is absent.
std::string text_or(const std::filesystem::path& file, const json& config, const char* key, const std::string& fallback) {
    if (!config.contains(key)) return fallback;
    if (!config[key].is_string()) fail(file, quoted(key) + " must be a text");
    return config[key].get<std::string>();
}

// Unlike `positive`, this lets negative integers pass; `read_config` checks the padding id's range
// afterwards.
std::int64_t integer_or(const std::filesystem::path& file, const json& config, const char* key, std::int64_t fallback) {
    if (!config.contains(key)) return fallback;
    const json& value = config[key];
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxSize))) {
        fail(file, quoted(key) + " must be an integer of at most " + std::to_string(kMaxSize));
    }
    return value.get<std::int64_t>();
}

double number_or(const std::filesystem::path& file, const json& config, const char* key, double fallback) {
    if (!config.contains(key)) return fallback;
    // Any JSON number is accepted, so an integer such as 1 reads as 1.0.
    if (!config[key].is_number()) fail(file, quoted(key) + " must be a number");
    return config[key].get<double>();
}

ModelType model_type_of(const std::filesystem::path& file, const json& config) {
    // Presence is checked first because `text_or` would otherwise turn a missing key into an empty
    // type and report it as not served.
    if (!config.contains("model_type")) fail(file, "'model_type' is missing");
    const std::string type = text_or(file, config, "model_type", "");
    if (type == "bert") return ModelType::Bert;
    if (type == "xlm-roberta") return ModelType::XLMRoberta;
    fail(file, "'model_type' '" + type + "' is not served (only 'bert' and 'xlm-roberta')");
}

Activation activation_of(const std::filesystem::path& file, const json& config) {
    const std::string act = text_or(file, config, "hidden_act", "gelu");
    if (act == "gelu") return Activation::Gelu;
    // Both names select the tanh approximation of GELU.
    if (act == "gelu_new" || act == "gelu_pytorch_tanh") return Activation::GeluTanh;
    if (act == "relu") return Activation::Relu;
    fail(file, "'hidden_act' '" + act + "' is not served");
}

// The label count of id2label, else of num_labels; both, when given, must be one.
void check_labels(const std::filesystem::path& file, const json& config) {
    const auto refuse = [&](const std::string& count) {
        fail(file, "it has " + count + " labels; a cross-encoder scores with one");
    };
    if (config.contains("id2label")) {
        if (!config["id2label"].is_object()) fail(file, "'id2label' must be a JSON object");
        if (config["id2label"].size() != 1) refuse(std::to_string(config["id2label"].size()));
    }
    if (config.contains("num_labels")) {
        const json& value = config["num_labels"];
        if (!value.is_number_integer()) fail(file, "'num_labels' must be an integer");
        // Compares the JSON value with 1, so 2 is refused with "it has 2 labels". Nothing is
        // stored here: `num_labels` keeps its default of 1.
        if (value != 1) refuse(value.dump());
    }
}

double layer_norm_eps_of(const std::filesystem::path& file, const json& config) {
    const double eps = number_or(file, config, "layer_norm_eps", 1e-12);
    // Refuses zero, negative, infinite and not-a-number values. An absent key means 1e-12.
    if (!std::isfinite(eps) || eps <= 0) fail(file, "'layer_norm_eps' must be a positive number");
    return eps;
}

}  // namespace

ModelConfig read_config(const std::filesystem::path& file) {
    const json config = read_json_object(file, "model configuration");
    ModelConfig result;
    result.model_type = model_type_of(file, config);
    result.vocab_size = positive(file, config, "vocab_size");
    result.hidden_size = positive(file, config, "hidden_size");
    result.num_hidden_layers = positive(file, config, "num_hidden_layers");
    result.num_attention_heads = positive(file, config, "num_attention_heads");
    result.intermediate_size = positive(file, config, "intermediate_size");
    result.max_position_embeddings = positive(file, config, "max_position_embeddings");
    // An absent segment table size defaults to 2; a present one must still be a positive integer.
    result.type_vocab_size = config.contains("type_vocab_size") ? positive(file, config, "type_vocab_size") : 2;
    // The padding id defaults to 0 for BERT and 1 for XLM-RoBERTa, which is why the model type is
    // read before it.
    result.pad_token_id = integer_or(file, config, "pad_token_id", result.model_type == ModelType::Bert ? 0 : 1);
    result.layer_norm_eps = layer_norm_eps_of(file, config);
    result.hidden_act = activation_of(file, config);
    check_labels(file, config);
    // Attention splits the hidden width evenly across heads. For example, 768 over 12 heads gives
    // 64 each, while 768 over 10 is refused.
    if (result.hidden_size % result.num_attention_heads != 0) {
        fail(file, "'hidden_size' is not a multiple of 'num_attention_heads'");
    }
    if (result.pad_token_id < 0 || static_cast<std::size_t>(result.pad_token_id) >= result.vocab_size) {
        fail(file, "'pad_token_id' lies outside the vocabulary");
    }
    // Positions start past the padding id for XLM-RoBERTa; a pair needs its special tokens (three
    // for BERT, four for XLM-RoBERTa) and one token of each text.
    const bool roberta = result.model_type == ModelType::XLMRoberta;
    const std::size_t offset = roberta ? static_cast<std::size_t>(result.pad_token_id) + 1 : 0;
    // Example: XLM-RoBERTa with padding id 1 has offset 2 and needs at least 2 + 4 + 2 = 8
    // positions; BERT needs 3 + 2 = 5.
    if (result.max_position_embeddings < offset + (roberta ? 4 : 3) + 2) {
        fail(file, "'max_position_embeddings' is too small");
    }
    return result;
}

}  // namespace kolv_inference::cross_encoder
