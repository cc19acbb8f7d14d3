/*
 * Generates a small BERT sequence-classification model folder from seeded random numbers, and
 * provides helpers that train SentencePiece models and frame safetensors bytes. write_random_model
 * first writes the vocabulary and configurations. It then has WeightMaker draw every tensor in a
 * fixed order from one mt19937, so with a given standard library the same seed and options
 * reproduce the same weights. write_weights lays the tensors out back to back as F32 and records
 * each one's byte offsets in an ordered JSON header. safetensors_bytes then prefixes that header
 * with its length.
 */
#include "kolv_inference/cross_encoder/random_model.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>
#include <sentencepiece_trainer.h>

#include "kolv_core/errors.hpp"

namespace kolv_inference::cross_encoder {

namespace {

// One tensor awaiting writing: its safetensors key, its dimensions, and its row-major F32 values,
// whose count is the product of the shape.
struct NamedTensor {
    std::string name;
    std::vector<std::size_t> shape;
    std::vector<float> values;
};

class WeightMaker {
public:
    explicit WeightMaker(std::uint32_t seed) : random_(seed) {}

    // Uniform in [-limit, limit], so a product keeps its inputs' scale.
    void add(std::string name, std::vector<std::size_t> shape, float limit, float centre = 0.0f) {
        // The element count is the product of the dimensions; for example [2, 32] gives 64.
        std::size_t count = 1;
        for (const std::size_t dim : shape) count *= dim;
        // centre shifts the range, so LayerNorm gains drawn with centre 1 and limit 0.1 fall in
        // [0.9, 1.1].
        std::uniform_real_distribution<float> uniform(centre - limit, centre + limit);
        std::vector<float> values(count);
        // Every tensor draws in element order from the one shared generator, so inserting a tensor
        // changes the values of all tensors added after it.
        for (float& v : values) v = uniform(random_);
        tensors.push_back({std::move(name), std::move(shape), std::move(values)});
    }

    std::vector<NamedTensor> tensors;

private:
    std::mt19937 random_;
};

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    // One check after writing covers both a failed open and a failed write, because a stream that
    // failed to open stays failed.
    if (!out) throw kolv_core::RuntimeError("Cannot write " + file.string() + ".", nullptr);
}

void write_weights(const std::filesystem::path& file, const std::vector<NamedTensor>& tensors) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    std::string data;
    for (const NamedTensor& tensor : tensors) {
        // Each tensor starts where the previous one ended, so ranges are contiguous and never
        // overlap. For example, a [2, 32] tensor placed after 128 bytes occupies [128, 384).
        const std::size_t offset = data.size();
        data.append(reinterpret_cast<const char*>(tensor.values.data()), tensor.values.size() * sizeof(float));
        // ordered_json keeps insertion order, so the header lists tensors in the order they were
        // added.
        header[tensor.name] = {{"dtype", "F32"}, {"shape", tensor.shape}, {"data_offsets", {offset, data.size()}}};
    }
    std::string text = header.dump();
    while (text.size() % 8 != 0) text.push_back(' ');
    write_safetensors_file(file, text, data);
}

std::vector<std::string> vocabulary(const std::vector<std::string>& words) {
    // Ids follow list order, so [PAD] gets id 0, matching pad_token_id in config.json. The 5
    // specials and 11 marks put 'a' at id 16, and the caller's words begin at id 88.
    std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    for (const char* marks = ".,;:!?'\"()-"; *marks; ++marks) vocab.emplace_back(1, *marks);
    for (char c = 'a'; c <= 'z'; ++c) vocab.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) vocab.emplace_back(1, c);
    for (char c = 'a'; c <= 'z'; ++c) vocab.push_back(std::string("##") + c);
    for (char c = '0'; c <= '9'; ++c) vocab.push_back(std::string("##") + c);
    vocab.insert(vocab.end(), words.begin(), words.end());
    return vocab;
}

}  // namespace

void write_random_model(const std::filesystem::path& folder, const RandomModelOptions& options) {
    // heads is tested for zero first so that the modulo never divides by zero. Hidden 32 with 4
    // heads gives heads 8 wide, while 5 heads is refused.
    if (options.heads == 0 || options.hidden % options.heads != 0) {
        throw kolv_core::InvalidArgumentError("The width must be a multiple of the number of heads.", nullptr);
    }
    std::filesystem::create_directories(folder);
    const std::vector<std::string> vocab = vocabulary(options.words);
    std::string vocab_text;
    // One token per line; a token's line number is its id.
    for (const std::string& token : vocab) vocab_text += token + "\n";
    write_text(folder / "vocab.txt", vocab_text);
    // do_lower_case matches the vocabulary, which holds only lower-case letters.
    write_text(folder / "tokenizer_config.json", R"({"do_lower_case": true, "model_max_length": 512})");

    // vocab_size counts the whole list including specials, type_vocab_size 2 matches the
    // token-type table below, and the single label gives a classifier with one output row.
    const nlohmann::ordered_json config = {
        {"architectures", {"BertForSequenceClassification"}},
        {"model_type", "bert"},
        {"vocab_size", vocab.size()},
        {"hidden_size", options.hidden},
        {"num_hidden_layers", options.layers},
        {"num_attention_heads", options.heads},
        {"intermediate_size", options.intermediate},
        {"hidden_act", "gelu"},
        {"max_position_embeddings", options.max_position},
        {"type_vocab_size", 2},
        {"layer_norm_eps", 1e-12},
        {"pad_token_id", 0},
        {"id2label", {{"0", "LABEL_0"}}},
    };
    write_text(folder / "config.json", config.dump(2));

    const std::size_t h = options.hidden;
    const std::size_t inner = options.intermediate;
    // Projections draw from ±1.7/sqrt(fan-in). A uniform draw on [-a, a] has variance a²/3, so a
    // sum of n terms keeps about 2.89/3 ≈ 0.96 of the input variance. For hidden 32 the limit is
    // about 0.30.
    const float to_hidden = 1.0f / std::sqrt(static_cast<float>(h));
    const float from_inner = 1.0f / std::sqrt(static_cast<float>(inner));
    WeightMaker weights(options.seed);
    // Keys follow BERT checkpoint naming, and weight matrices are [out, in], as intermediate
    // [inner, h] and output [h, inner] show.
    weights.add("bert.embeddings.word_embeddings.weight", {vocab.size(), h}, 1.0f);
    weights.add("bert.embeddings.position_embeddings.weight", {options.max_position, h}, 0.5f);
    weights.add("bert.embeddings.token_type_embeddings.weight", {2, h}, 0.5f);
    weights.add("bert.embeddings.LayerNorm.weight", {h}, 0.1f, 1.0f);
    weights.add("bert.embeddings.LayerNorm.bias", {h}, 0.1f);
    for (std::size_t i = 0; i < options.layers; ++i) {
        const std::string at = "bert.encoder.layer." + std::to_string(i) + ".";
        for (const char* part : {"query", "key", "value"}) {
            weights.add(at + "attention.self." + part + ".weight", {h, h}, to_hidden * 1.7f);
            weights.add(at + "attention.self." + part + ".bias", {h}, 0.1f);
        }
        weights.add(at + "attention.output.dense.weight", {h, h}, to_hidden * 1.7f);
        weights.add(at + "attention.output.dense.bias", {h}, 0.1f);
        weights.add(at + "attention.output.LayerNorm.weight", {h}, 0.1f, 1.0f);
        weights.add(at + "attention.output.LayerNorm.bias", {h}, 0.1f);
        weights.add(at + "intermediate.dense.weight", {inner, h}, to_hidden * 1.7f);
        weights.add(at + "intermediate.dense.bias", {inner}, 0.1f);
        // The output projection reads the intermediate width, so its fan-in is inner rather than
        // h.
        weights.add(at + "output.dense.weight", {h, inner}, from_inner * 1.7f);
        weights.add(at + "output.dense.bias", {h}, 0.1f);
        weights.add(at + "output.LayerNorm.weight", {h}, 0.1f, 1.0f);
        weights.add(at + "output.LayerNorm.bias", {h}, 0.1f);
    }
    weights.add("bert.pooler.dense.weight", {h, h}, to_hidden * 1.7f);
    weights.add("bert.pooler.dense.bias", {h}, 0.1f);
    // One classifier row yields one logit per sequence, matching the single label in config.json.
    weights.add("classifier.weight", {1, h}, to_hidden * 1.7f);
    weights.add("classifier.bias", {1}, 0.1f);
    write_weights(folder / "model.safetensors", weights.tensors);
}

std::filesystem::path train_sentencepiece_model(const std::filesystem::path& folder,
                                                const std::vector<std::string>& lines, std::size_t vocab_size,
                                                const std::vector<std::string>& user_defined) {
    std::filesystem::create_directories(folder);
    std::string corpus;
    for (const std::string& line : lines) corpus += line + "\n";
    const std::filesystem::path corpus_file = folder / "corpus.txt";
    write_text(corpus_file, corpus);
    std::string symbols;
    // The pieces are joined with commas for the trainer's flag, which is why a piece must not
    // contain one.
    for (const std::string& piece : user_defined) symbols += (symbols.empty() ? "" : ",") + piece;
    const auto status = sentencepiece::SentencePieceTrainer::Train(
        "--input=" + corpus_file.string() + " --model_prefix=" + (folder / "spm").string() +
        " --vocab_size=" + std::to_string(vocab_size) +
        " --model_type=unigram --character_coverage=1.0 --hard_vocab_limit=false --minloglevel=2" +
        (symbols.empty() ? "" : " --user_defined_symbols=" + symbols));
    if (!status.ok()) throw kolv_core::RuntimeError("Cannot train a SentencePiece model: " + status.ToString(), nullptr);
    // From the model_prefix, the trainer writes spm.model beside the corpus.
    return folder / "spm.model";
}

std::string safetensors_bytes(const std::string& header, const std::string& data) {
    std::string bytes;
    bytes.reserve(8 + header.size() + data.size());
    const std::uint64_t size = header.size();
    // The length is written least significant byte first, so a 300-byte header gives 2C 01 00 00
    // 00 00 00 00.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return bytes.append(header).append(data);
}

void write_safetensors_file(const std::filesystem::path& file, const std::string& header, const std::string& data) {
    write_text(file, safetensors_bytes(header, data));
}

}  // namespace kolv_inference::cross_encoder
