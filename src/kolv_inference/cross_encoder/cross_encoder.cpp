/*
 * Loads a cross-encoder folder into a private Impl and scores query/passage pairs with it. The
 * Impl holds the configuration, tokenizer, encoder and effective maximum length. Loading runs in a
 * fixed order: folder check, config.json, the tokenizer chosen by model type, a check that its ids
 * fit the vocabulary, the maximum length, then the weights. Scoring sorts encoded pairs by length,
 * packs groups of `kBatchSize` into padded `Batch`es and runs the encoder's forward pass. Each
 * logit is then written back to its pair's original index.
 */
#include "kolv_inference/cross_encoder/cross_encoder.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/encoder.hpp"
#include "kolv_inference/cross_encoder/model_file.hpp"
#include "kolv_inference/cross_encoder/safetensors.hpp"
#include "kolv_inference/cross_encoder/sentencepiece_tokenizer.hpp"
#include "kolv_inference/cross_encoder/wordpiece_tokenizer.hpp"

namespace kolv_inference::cross_encoder {

struct CrossEncoder::Impl {
    ModelConfig config;
    std::unique_ptr<Tokenizer> tokenizer;
    std::unique_ptr<Encoder> encoder;
    std::size_t max_length = 0;
};

namespace {

// With the error_code overload a filesystem failure does not throw on its own; it simply reads as
// not a folder.
void require_folder(const std::filesystem::path& model_path) {
    std::error_code error;
    if (!std::filesystem::is_directory(model_path, error)) {
        throw kolv_core::InvalidArgumentError("The model path " + model_path.string() + " is not a folder.", nullptr);
    }
}

// Names the file both for the SentencePiece loader and for the vocabulary error; the WordPiece
// loader takes the folder instead.
std::filesystem::path vocabulary_file(const std::filesystem::path& folder, const ModelConfig& config) {
    return folder / (config.model_type == ModelType::Bert ? "vocab.txt" : "sentencepiece.bpe.model");
}

std::unique_ptr<Tokenizer> load_tokenizer(const std::filesystem::path& folder, const ModelConfig& config) {
    if (config.model_type == ModelType::Bert) {
        return std::make_unique<WordPieceTokenizer>(WordPieceTokenizer::load(folder));
    }
    return std::make_unique<SentencePieceTokenizer>(vocabulary_file(folder, config));
}

// Every id the tokenizer gives must have a row in the embedding table.
void check_vocabulary_fits(const std::filesystem::path& folder, const ModelConfig& config, const Tokenizer& tokenizer) {
    // `id_limit` is one past the largest id. With 'vocab_size' 30522, a limit of 30522 passes and
    // 30523 is refused as running to 30522.
    if (tokenizer.id_limit() <= config.vocab_size) return;
    throw kolv_core::InvalidArgumentError("Bad vocabulary " + vocabulary_file(folder, config).string() + ": its ids run to " +
                                              std::to_string(tokenizer.id_limit() - 1) + ", past the model's 'vocab_size' " +
                                              std::to_string(config.vocab_size) + ".",
                                          nullptr);
}

// The tokenizer's own limit from tokenizer_config.json; a pair needs its special tokens and one
// token of each text. Configurations without a limit write a huge number, often as a float.
std::size_t tokenizer_limit(const std::filesystem::path& folder, const Tokenizer& tokenizer) {
    const nlohmann::json config = read_tokenizer_config(folder);
    if (!config.contains("model_max_length") || config["model_max_length"].is_null()) return CrossEncoder::kMaxLength;
    const nlohmann::json& value = config["model_max_length"];
    const std::string file = (folder / "tokenizer_config.json").string();
    if (!value.is_number()) {
        throw kolv_core::InvalidArgumentError(
            "Bad tokenizer configuration " + file + ": 'model_max_length' must be a number.", nullptr);
    }
    const std::size_t needed = tokenizer.pair_special_count() + 2;
    // Any value below `needed` fails here, negatives included, so the conversions below never see
    // one.
    if (!(value.get<double>() >= static_cast<double>(needed))) {
        throw kolv_core::InvalidArgumentError("Bad tokenizer configuration " + file + ": 'model_max_length' " +
                                                  value.dump() + " leaves no room for a pair (at least " +
                                                  std::to_string(needed) + " tokens).",
                                              nullptr);
    }
    // Clamping before converting keeps a huge value such as 1e30 from being cast to a size. A
    // float below the cap is truncated, e.g. 256.9 becomes 256.
    if (value.get<double>() >= static_cast<double>(CrossEncoder::kMaxLength)) return CrossEncoder::kMaxLength;
    return value.is_number_float() ? static_cast<std::size_t>(value.get<double>()) : value.get<std::size_t>();
}

// XLM-RoBERTa counts positions from just past the padding id; BERT from zero.
std::size_t first_position(const ModelConfig& config) {
    return config.model_type == ModelType::XLMRoberta ? static_cast<std::size_t>(config.pad_token_id) + 1 : 0;
}

std::size_t max_length_of(const std::filesystem::path& folder, const ModelConfig& config, const Tokenizer& tokenizer) {
    // `read_config` required 'max_position_embeddings' to exceed this offset, so the subtraction
    // cannot wrap. For example, 514 positions with padding id 1 leave 512.
    const std::size_t positions = config.max_position_embeddings - first_position(config);
    return std::min({CrossEncoder::kMaxLength, positions, tokenizer_limit(folder, tokenizer)});
}

Batch make_batch(const std::vector<const EncodedPair*>& pairs, TokenId pad_id, const ModelConfig& config) {
    Batch batch;
    batch.size = pairs.size();
    // The batch pads to its longest member: with members of 7 and 4 tokens, every row is 7 cells
    // long.
    for (const EncodedPair* pair : pairs) batch.length = std::max(batch.length, pair->input_ids.size());
    const std::size_t cells = batch.size * batch.length;
    batch.input_ids.assign(cells, pad_id);
    batch.token_type_ids.assign(cells, 0);
    batch.mask.assign(cells, 0);
    const bool roberta = config.model_type == ModelType::XLMRoberta;
    const auto start = static_cast<TokenId>(first_position(config));
    // Padding cells in XLM-RoBERTa get the padding id as their position. BERT overwrites every
    // cell below, so its padding positions keep counting.
    batch.position_ids.assign(cells, roberta ? static_cast<TokenId>(config.pad_token_id) : 0);
    for (std::size_t b = 0; b < batch.size; ++b) {
        const EncodedPair& pair = *pairs[b];
        for (std::size_t i = 0; i < batch.length; ++i) {
            const std::size_t cell = b * batch.length + i;
            const bool real = i < pair.input_ids.size();
            if (real) {
                batch.input_ids[cell] = pair.input_ids[i];
                batch.token_type_ids[cell] = pair.token_type_ids[i];
                batch.mask[cell] = 1;
            }
            // Example: in BERT with length 6, a 4-token pair gets positions 0 to 5. In XLM-RoBERTa
            // with padding id 1, it gets 2, 3, 4, 5, then 1, 1. Real tokens always fill the front
            // of each row, which the encoder relies on when it counts them from the mask.
            if (real || !roberta) batch.position_ids[cell] = start + static_cast<TokenId>(i);
        }
    }
    return batch;
}

}  // namespace

// These special members are defined here, where Impl is complete, because a `std::unique_ptr` to
// an incomplete type needs that.
CrossEncoder::CrossEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CrossEncoder::CrossEncoder(CrossEncoder&&) noexcept = default;
CrossEncoder& CrossEncoder::operator=(CrossEncoder&&) noexcept = default;
CrossEncoder::~CrossEncoder() = default;

CrossEncoder CrossEncoder::load(const std::filesystem::path& model_path, bool use_fp16) {
    require_folder(model_path);
    auto impl = std::make_unique<Impl>();
    // The model type read here decides which tokenizer loads. The tokenizer must exist before
    // `max_length_of` asks it for its pair special count.
    impl->config = read_config(model_path / "config.json");
    impl->tokenizer = load_tokenizer(model_path, impl->config);
    check_vocabulary_fits(model_path, impl->config, *impl->tokenizer);
    impl->max_length = max_length_of(model_path, impl->config, *impl->tokenizer);
    // The weights file object lives only until `load` returns; the encoder keeps the matrices and
    // vectors read from it.
    const SafetensorsFile weights(model_path / "model.safetensors");
    impl->encoder = std::make_unique<Encoder>(impl->config, weights, use_fp16);
    return CrossEncoder(std::move(impl));
}

const ModelConfig& CrossEncoder::config() const noexcept {
    return impl_->config;
}

std::size_t CrossEncoder::max_length() const noexcept {
    return impl_->max_length;
}

std::size_t CrossEncoder::weight_bytes() const noexcept {
    return impl_->encoder->weight_bytes();
}

EncodedPair CrossEncoder::encode_pair(std::string_view query, std::string_view passage) const {
    return impl_->tokenizer->encode_pair(query, passage, impl_->max_length);
}

std::vector<double> CrossEncoder::compute_score(const std::vector<TextPair>& pairs) const {
    return score_encoded(impl_->tokenizer->encode_pairs(pairs, impl_->max_length));
}

std::vector<double> CrossEncoder::score_encoded(const std::vector<EncodedPair>& pairs) const {
    // Longest first, so each batch pads to lengths close to its own.
    std::vector<std::size_t> order(pairs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort is stable, so pairs of equal length keep their input order: lengths 5, 9, 5 give
    // the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return pairs[a].input_ids.size() > pairs[b].input_ids.size();
    });
    std::vector<double> scores(pairs.size());
    // One workspace serves every batch, so its buffers are reused across the loop.
    Workspace workspace;
    for (std::size_t first = 0; first < order.size(); first += kBatchSize) {
        const std::size_t last = std::min(order.size(), first + kBatchSize);
        std::vector<const EncodedPair*> members;
        for (std::size_t i = first; i < last; ++i) {
            const EncodedPair& pair = pairs[order[i]];
            // Pairs are checked batch by batch, so an invalid pair in a later batch throws after
            // earlier batches have already run.
            if (pair.input_ids.empty() || pair.input_ids.size() != pair.token_type_ids.size() ||
                pair.input_ids.size() > impl_->max_length) {
                throw kolv_core::InvalidArgumentError("An encoded pair is empty, uneven or longer than " +
                                                          std::to_string(impl_->max_length) + " tokens.",
                                                      nullptr);
            }
            members.push_back(&pair);
        }
        const Batch batch = make_batch(members, impl_->tokenizer->pad_id(), impl_->config);
        const std::vector<float> logits = impl_->encoder->forward(batch, workspace);
        // Each row yields one logit, as the configuration allows only one label. `i - first` is
        // the row within the batch and `order[i]` is the pair's place in the input.
        for (std::size_t i = first; i < last; ++i) scores[order[i]] = logits[i - first];
    }
    return scores;
}

}  // namespace kolv_inference::cross_encoder
