/*
 * Tests the cross-encoder, which loads a BERT or XLM-RoBERTa classifier from a folder of
 * config.json, tokenizer files and model.safetensors and gives each query–passage pair one score.
 * The test builds tiny models of its own: random_weights draws the weights, write_safetensors and
 * write_config store them, and Reference recomputes each score in plain double precision from ids
 * the test builds itself, for comparison within 1e-4. BERT cases use a 20-word WordPiece
 * vocabulary; the XLM-RoBERTa suite trains one SentencePiece model and shares its folder and
 * processor among its tests. The rest break one file at a time and check the load's message.
 */
#include "kolv_inference/cross_encoder/cross_encoder.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sentencepiece_processor.h>

#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/random_model.hpp"

namespace {

namespace fs = std::filesystem;
using kolv_inference::cross_encoder::CrossEncoder;
using kolv_inference::cross_encoder::TextPair;

// ---- A tiny model of the test's own: shape, weights, and the files that hold them. ----

struct Shape {
    // true selects the XLM-RoBERTa layout throughout: one token type, positions starting at 2, and
    // the classifier.dense/out_proj head in place of BERT's pooler.
    bool roberta = false;
    // vocab is filled in from the vocabulary size; hidden 8 over 2 heads gives each head 4
    // columns.
    std::size_t vocab = 0, hidden = 8, heads = 2, inner = 16, layers = 2, positions = 40;
    // One segment type for XLM-RoBERTa, two for BERT's query and passage.
    std::size_t types() const { return roberta ? 1 : 2; }
    // With 40 positions XLM-RoBERTa can thus take 38 tokens, the max_length its test expects.
    std::size_t first_position() const { return roberta ? 2 : 0; }  // padding id 1, plus one
};

using Weights = std::map<std::string, std::pair<std::vector<std::size_t>, std::vector<double>>>;

// Weights carry at most eight significant bits, so F32, F16 and BF16 hold them exactly and every file type must give the same scores.
Weights random_weights(const Shape& s, std::uint32_t seed) {
    std::mt19937 random(seed);
    // Steps lie in [-255, 255], eight bits of magnitude; the scales are powers of two (1 down to
    // 0.125), so scale × step / 256 keeps those eight bits.
    std::uniform_int_distribution<int> step(-255, 255);
    Weights w;
    // count is the product of the shape. For centre 1, as the LayerNorm weights use, step / 16 is
    // integer division to -15..15, e.g. step 200 gives 12 and the value 1 + 12/128 = 1.09375.
    const auto add = [&](const std::string& name, std::vector<std::size_t> shape, double scale, double centre = 0) {
        std::size_t count = 1;
        for (auto d : shape) count *= d;
        std::vector<double> values(count);
        // Around a centre of 1, steps of 1/128 keep every value within eight significant bits.
        for (double& v : values) v = centre != 0 ? centre + (step(random) / 16) / 128.0 : scale * step(random) / 256.0;
        w[name] = {shape, values};
    };
    const std::string p = s.roberta ? "roberta." : "bert.";
    // The loader finds tensors by these names; linear weights are stored [out, in], which is why
    // the shape check on classifier.weight expects [1, 8].
    add(p + "embeddings.word_embeddings.weight", {s.vocab, s.hidden}, 1.0);
    add(p + "embeddings.position_embeddings.weight", {s.positions, s.hidden}, 0.5);
    add(p + "embeddings.token_type_embeddings.weight", {s.types(), s.hidden}, 0.5);
    add(p + "embeddings.LayerNorm.weight", {s.hidden}, 0.125, 1.0);
    add(p + "embeddings.LayerNorm.bias", {s.hidden}, 0.125);
    for (std::size_t i = 0; i < s.layers; ++i) {
        const std::string at = p + "encoder.layer." + std::to_string(i) + ".";
        for (const char* part : {"query", "key", "value"}) {
            add(at + "attention.self." + part + ".weight", {s.hidden, s.hidden}, 0.5);
            add(at + "attention.self." + part + ".bias", {s.hidden}, 0.125);
        }
        add(at + "attention.output.dense.weight", {s.hidden, s.hidden}, 0.5);
        add(at + "attention.output.dense.bias", {s.hidden}, 0.125);
        add(at + "attention.output.LayerNorm.weight", {s.hidden}, 0.125, 1.0);
        add(at + "attention.output.LayerNorm.bias", {s.hidden}, 0.125);
        add(at + "intermediate.dense.weight", {s.inner, s.hidden}, 0.5);
        add(at + "intermediate.dense.bias", {s.inner}, 0.125);
        add(at + "output.dense.weight", {s.hidden, s.inner}, 0.25);
        add(at + "output.dense.bias", {s.hidden}, 0.125);
        add(at + "output.LayerNorm.weight", {s.hidden}, 0.125, 1.0);
        add(at + "output.LayerNorm.bias", {s.hidden}, 0.125);
    }
    // XLM-RoBERTa's head is dense + tanh then out_proj, BERT's is the pooler dense + tanh then
    // classifier; Reference picks the same names.
    if (s.roberta) {
        add("classifier.dense.weight", {s.hidden, s.hidden}, 0.5);
        add("classifier.dense.bias", {s.hidden}, 0.125);
        add("classifier.out_proj.weight", {1, s.hidden}, 1.0);
        add("classifier.out_proj.bias", {1}, 0.125);
    } else {
        add("bert.pooler.dense.weight", {s.hidden, s.hidden}, 0.5);
        add("bert.pooler.dense.bias", {s.hidden}, 0.125);
        add("classifier.weight", {1, s.hidden}, 1.0);
        add("classifier.bias", {1}, 0.125);
    }
    return w;
}

// The bits of a value that the 16-bit types hold exactly.
std::uint16_t exact_bits(double value, const std::string& dtype) {
    // BF16 is the float's top 16 bits, exact here since the values carry at most eight significant
    // bits. For F16 the sign is kept, the exponent re-biased from 127 to 15 and the top 10 of 23
    // mantissa bits kept, with no rounding; e.g. 1.0 has float bits 0x3F800000 and becomes 0x3C00
    // in F16 and 0x3F80 in BF16. Values must lie in F16's normal range.
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    if (dtype == "BF16") return static_cast<std::uint16_t>(bits >> 16);
    // NaN and the infinities get their own F16 patterns so the non-finite tests can write 16-bit
    // files.
    if (std::isnan(value)) return 0x7E00;
    if (std::isinf(value)) return value > 0 ? 0x7C00 : 0xFC00;
    // Zero would re-bias to a negative exponent, so it keeps only its sign.
    if ((bits & 0x7FFFFFFFu) == 0) return static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127;
    return static_cast<std::uint16_t>(((bits >> 16) & 0x8000u) | ((exponent + 15) << 10) | ((bits & 0x7FFFFFu) >> 13));
}

// The test's own writer, in reverse name order so nothing depends on the file's order.
void write_safetensors(const fs::path& file, const Weights& weights, const std::string& dtype,
                       const std::map<std::string, std::vector<std::size_t>>& shape_overrides = {},
                       const std::map<std::string, std::string>& dtype_overrides = {}) {
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (auto it = weights.rbegin(); it != weights.rend(); ++it) {
        const auto& [name, tensor] = *it;
        // Offsets count from the start of the data block; each tensor ends where the next begins.
        const std::size_t begin = data.size();
        for (const double v : tensor.second) {
            if (dtype == "F32") {
                const float f = static_cast<float>(v);
                data.append(reinterpret_cast<const char*>(&f), 4);
            } else {
                const std::uint16_t h = exact_bits(v, dtype);
                data.append(reinterpret_cast<const char*>(&h), 2);
            }
        }
        // Overrides change only the header, so the bytes no longer match what it claims: a wrong
        // shape, or F32 bytes labelled as another type.
        const auto shape = shape_overrides.count(name) ? shape_overrides.at(name) : tensor.first;
        const auto type = dtype_overrides.count(name) ? dtype_overrides.at(name) : dtype;
        header[name] = {{"dtype", type}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
    }
    header["__metadata__"] = {{"format", "pt"}};
    kolv_inference::cross_encoder::write_safetensors_file(file, header.dump(), data);
}

void write_config(const fs::path& folder, const Shape& s) {
    // pad_token_id 1 matches the XLM-RoBERTa position offset, one id2label entry means one label,
    // and layer_norm_eps 1e-5 is the epsilon Reference uses.
    nlohmann::json config = {{"model_type", s.roberta ? "xlm-roberta" : "bert"},
                             {"vocab_size", s.vocab},
                             {"hidden_size", s.hidden},
                             {"num_hidden_layers", s.layers},
                             {"num_attention_heads", s.heads},
                             {"intermediate_size", s.inner},
                             {"hidden_act", "gelu"},
                             {"max_position_embeddings", s.positions},
                             {"type_vocab_size", s.types()},
                             {"layer_norm_eps", 1e-5},
                             {"pad_token_id", s.roberta ? 1 : 0},
                             {"id2label", {{"0", "LABEL_0"}}}};
    std::ofstream(folder / "config.json") << config.dump();
}

fs::path fresh_folder(const std::string& name) {
    // The name and process id make the folder unique to the test and the run; leftovers of an
    // earlier run are removed first.
    const fs::path folder = fs::temp_directory_path() / ("kolv_cross_encoder_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// ---- The reference: a plain scalar forward pass in double precision over one unpadded pair. ----

class Reference {
public:
    Reference(Shape shape, Weights weights) : s_(shape), w_(std::move(weights)) {}

    // Takes the ids and types of one whole pair with its special tokens. Each token's row is the
    // sum of its word, position and type embeddings; after LayerNorm and every encoder layer, only
    // the first token's row goes through the dense + tanh head and the final linear map, whose
    // single output is the score.
    double score(const std::vector<int>& ids, const std::vector<int>& types) const {
        const std::size_t n = ids.size();
        const std::string p = s_.roberta ? "roberta." : "bert.";
        Rows x(n, std::vector<double>(s_.hidden));
        for (std::size_t t = 0; t < n; ++t) {
            for (std::size_t j = 0; j < s_.hidden; ++j) {
                // Positions are offset by first_position, so XLM-RoBERTa's first token reads row
                // 2.
                x[t][j] = at(p + "embeddings.word_embeddings.weight", ids[t], j) +
                          at(p + "embeddings.position_embeddings.weight", s_.first_position() + t, j) +
                          at(p + "embeddings.token_type_embeddings.weight", types[t], j);
            }
        }
        x = norm(x, p + "embeddings.LayerNorm");
        for (std::size_t i = 0; i < s_.layers; ++i) x = layer(x, p + "encoder.layer." + std::to_string(i) + ".");
        Rows first = {x[0]};
        const std::string dense = s_.roberta ? "classifier.dense" : "bert.pooler.dense";
        const std::string out = s_.roberta ? "classifier.out_proj" : "classifier";
        Rows pooled = linear(first, dense);
        for (double& v : pooled[0]) v = std::tanh(v);
        return linear(pooled, out)[0][0];
    }

private:
    using Rows = std::vector<std::vector<double>>;

    double at(const std::string& name, std::size_t row, std::size_t col) const {
        const auto& [shape, values] = w_.at(name);
        // Row-major: the flat index is row × column count + column.
        return values[row * shape[1] + col];
    }
    const std::vector<double>& vec(const std::string& name) const { return w_.at(name).second; }

    // y = x·Wᵀ + b with W stored [out, in]; e.g. the intermediate weight [16, 8] maps 8 columns to
    // 16.
    Rows linear(const Rows& x, const std::string& name) const {
        const auto& [shape, values] = w_.at(name + ".weight");
        const auto& bias = vec(name + ".bias");
        Rows y(x.size(), std::vector<double>(shape[0]));
        for (std::size_t r = 0; r < x.size(); ++r) {
            for (std::size_t o = 0; o < shape[0]; ++o) {
                double sum = bias[o];
                for (std::size_t i = 0; i < shape[1]; ++i) sum += x[r][i] * values[o * shape[1] + i];
                y[r][o] = sum;
            }
        }
        return y;
    }

    // Population variance (divided by n) and a fixed epsilon of 1e-5, the value write_config
    // states.
    Rows norm(Rows x, const std::string& name) const {
        for (auto& row : x) {
            double mean = 0, var = 0;
            for (double v : row) mean += v;
            mean /= static_cast<double>(row.size());
            for (double v : row) var += (v - mean) * (v - mean);
            var /= static_cast<double>(row.size());
            for (std::size_t j = 0; j < row.size(); ++j) {
                row[j] = (row[j] - mean) / std::sqrt(var + 1e-5) * vec(name + ".weight")[j] + vec(name + ".bias")[j];
            }
        }
        return x;
    }

    // Multi-head self-attention with no mask, since the pair is unpadded: head h uses columns h·d
    // to (h+1)·d, so with hidden 8 and 2 heads, head 1 uses columns 4–7 and divides its dot
    // products by sqrt(4) = 2. Each sublayer adds its input back before its LayerNorm.
    Rows layer(const Rows& x, const std::string& at) const {
        const std::size_t n = x.size(), d = s_.hidden / s_.heads;
        const Rows q = linear(x, at + "attention.self.query"), k = linear(x, at + "attention.self.key"),
                   v = linear(x, at + "attention.self.value");
        Rows context(n, std::vector<double>(s_.hidden, 0.0));
        for (std::size_t h = 0; h < s_.heads; ++h) {
            for (std::size_t i = 0; i < n; ++i) {
                std::vector<double> weights(n);
                // top starts far below any real score; subtracting the row's maximum before exp
                // keeps every term at most 1 without changing the softmax.
                double top = -1e300, sum = 0;
                for (std::size_t j = 0; j < n; ++j) {
                    double dot = 0;
                    for (std::size_t c = h * d; c < (h + 1) * d; ++c) dot += q[i][c] * k[j][c];
                    weights[j] = dot / std::sqrt(static_cast<double>(d));
                    top = std::max(top, weights[j]);
                }
                for (double& wj : weights) sum += (wj = std::exp(wj - top));
                for (std::size_t j = 0; j < n; ++j) {
                    for (std::size_t c = h * d; c < (h + 1) * d; ++c) context[i][c] += weights[j] / sum * v[j][c];
                }
            }
        }
        Rows attended = linear(context, at + "attention.output.dense");
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < s_.hidden; ++j) attended[i][j] += x[i][j];
        }
        const Rows y = norm(attended, at + "attention.output.LayerNorm");
        Rows inner = linear(y, at + "intermediate.dense");
        for (auto& row : inner) {
            // GELU in its exact erf form, matching the "gelu" that write_config declares.
            for (double& u : row) u = 0.5 * u * (1.0 + std::erf(u / std::sqrt(2.0)));
        }
        Rows out = linear(inner, at + "output.dense");
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < s_.hidden; ++j) out[i][j] += y[i][j];
        }
        return norm(out, at + "output.LayerNorm");
    }

    Shape s_;
    Weights w_;
};

// ---- BERT with a WordPiece vocabulary ----

const std::vector<std::string> kBertVocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "cats", "purr",
                                             "when", "content", "dogs", "bark", "tea", "is", "green", "why",
                                             "do", "the", "a", "loud", "cat"};

// Linear search returning the first match; a word not in the list maps to 1, [UNK].
int bert_id(const std::string& word) {
    for (std::size_t i = 0; i < kBertVocab.size(); ++i) {
        if (kBertVocab[i] == word) return static_cast<int>(i);
    }
    return 1;
}

// The pair's ids by whitespace splitting: the test's texts use whole vocabulary words only.
void bert_pair(const std::string& query, const std::string& passage, std::vector<int>& ids, std::vector<int>& types) {
    // [CLS] (2) opens with type 0, and each text closes with a [SEP] (3) of its own type. E.g.
    // ("tea", "tea is green") gives ids 2 11 3 11 12 13 3 and types 0 0 0 1 1 1 1. Nothing is
    // truncated or lower-cased, so it suits only pairs that fit.
    ids = {2};
    types = {0};
    const auto add = [&](const std::string& text, int type) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            ids.push_back(bert_id(text.substr(start, end - start)));
            types.push_back(type);
            start = end + 1;
        }
        ids.push_back(3);
        types.push_back(type);
    };
    add(query, 0);
    add(passage, 1);
}

fs::path bert_folder(const std::string& name, const Shape& shape, const Weights& weights, const std::string& dtype) {
    const fs::path folder = fresh_folder(name);
    // One token per line, its id being the line's index.
    std::ofstream vocab(folder / "vocab.txt");
    for (const auto& token : kBertVocab) vocab << token << "\n";
    // Closing flushes the file before the loader reads it.
    vocab.close();
    std::ofstream(folder / "tokenizer_config.json") << R"({"do_lower_case": true})";
    write_config(folder, shape);
    write_safetensors(folder / "model.safetensors", weights, dtype);
    return folder;
}

Shape bert_shape() {
    Shape s;
    s.vocab = kBertVocab.size();
    return s;
}

// The fourth passage holds "and", which is not in the vocabulary and so goes through [UNK]; at 19
// tokens with its query it still fits in 40 positions.
const std::vector<TextPair> kPairs = {
    {"why do cats purr", "cats purr when content"},
    {"why do cats purr", "dogs bark"},
    {"tea", "tea is green"},
    {"cats", "the cat is a loud cat when the dogs bark and the tea is green"},
    {"dogs bark", "dogs"},
};

TEST(CrossEncoderBert, AgreesWithTheReferenceForEveryWeightTypeAndPrecision) {
    const Shape shape = bert_shape();
    const Weights weights = random_weights(shape, 11);
    const Reference reference(shape, weights);
    // The same weights are saved in each file type and loaded with and without use_fp16; since
    // every weight is exact in all three types, all six models must match Reference.
    for (const char* dtype : {"F32", "F16", "BF16"}) {
        const fs::path folder = bert_folder(std::string("bert_") + dtype, shape, weights, dtype);
        for (const bool fp16 : {false, true}) {
            const CrossEncoder model = CrossEncoder::load(folder, fp16);
            const std::vector<double> scores = model.compute_score(kPairs);
            ASSERT_EQ(scores.size(), kPairs.size());
            for (std::size_t i = 0; i < kPairs.size(); ++i) {
                std::vector<int> ids, types;
                bert_pair(kPairs[i].first, kPairs[i].second, ids, types);
                EXPECT_NEAR(scores[i], reference.score(ids, types), 1e-4) << dtype << " fp16=" << fp16 << " pair " << i;
            }
        }
        fs::remove_all(folder);
    }
}

TEST(CrossEncoderBert, ScoresDoNotDependOnBatchingOrOrder) {
    const Shape shape = bert_shape();
    const fs::path folder = bert_folder("bert_batches", shape, random_weights(shape, 5), "F32");
    const CrossEncoder model = CrossEncoder::load(folder, false);
    std::vector<TextPair> many;
    // Indices i·7 mod 5 cycle 0, 2, 4, 1, 3, so the 70 pairs repeat the five many times in another
    // order.
    for (int i = 0; i < 70; ++i) many.push_back(kPairs[static_cast<std::size_t>(i * 7) % kPairs.size()]);
    const std::vector<double> alone = model.compute_score(kPairs);
    const std::vector<double> batched = model.compute_score(many);
    for (int i = 0; i < 70; ++i) {
        EXPECT_NEAR(batched[static_cast<std::size_t>(i)], alone[static_cast<std::size_t>(i * 7) % kPairs.size()], 1e-5);
    }
    // No pairs, no scores.
    EXPECT_TRUE(model.compute_score({}).empty());
    fs::remove_all(folder);
}

// A scoring call encodes each query once; its scores are those of the pairs encoded one by one.
TEST(CrossEncoderBert, ScoresOfACallAreThoseOfThePairsEncodedAlone) {
    Shape shape = bert_shape();
    // 16 positions force the 6000-word query to be cut.
    shape.positions = 16;
    const fs::path folder = bert_folder("bert_alone", shape, random_weights(shape, 8), "F32");
    const CrossEncoder model = CrossEncoder::load(folder, false);
    std::string long_query;
    // Alternates "green tea " and "cats purr ", starting with green tea.
    for (int i = 0; i < 3000; ++i) long_query += i % 2 ? "cats purr " : "green tea ";
    std::vector<TextPair> pairs = kPairs;
    for (const TextPair& pair : kPairs) pairs.emplace_back(long_query, pair.second);
    // The first pair again at the end, after the long query, so a query recurs with others
    // between.
    pairs.push_back(kPairs[0]);
    std::vector<kolv_inference::cross_encoder::EncodedPair> alone;
    for (const TextPair& pair : pairs) alone.push_back(model.encode_pair(pair.first, pair.second));
    // Exact equality: encoding within one call must not change a single bit of any score.
    EXPECT_EQ(model.compute_score(pairs), model.score_encoded(alone));
    fs::remove_all(folder);
}

TEST(CrossEncoderBert, SixteenBitWeightsOfAnyValueStayWithinTheStatedTolerance) {
    Shape shape = bert_shape();
    Weights weights = random_weights(shape, 3);
    // Values F16 cannot hold exactly: the rounding of the weights is all that use_fp16 changes.
    std::mt19937 random(9);
    std::uniform_real_distribution<double> jitter(-1e-3, 1e-3);
    for (auto& [name, tensor] : weights) {
        // ±1e-3 of noise breaks the eight-bit exactness, so F16 must round.
        for (double& v : tensor.second) v += jitter(random);
    }
    const fs::path folder = bert_folder("bert_fp16", shape, weights, "F32");
    const Reference reference(shape, weights);
    const CrossEncoder full = CrossEncoder::load(folder, false);
    const CrossEncoder half = CrossEncoder::load(folder, true);
    // Half-precision weights take at most half the bytes, give or take 16.
    EXPECT_LT(half.weight_bytes() * 2, full.weight_bytes() + 16);
    const auto full_scores = full.compute_score(kPairs);
    const auto half_scores = half.compute_score(kPairs);
    for (std::size_t i = 0; i < kPairs.size(); ++i) {
        std::vector<int> ids, types;
        bert_pair(kPairs[i].first, kPairs[i].second, ids, types);
        EXPECT_NEAR(full_scores[i], reference.score(ids, types), 1e-4);
        // Full precision stays within 1e-4 of Reference, half precision within 1e-2 of full.
        EXPECT_NEAR(half_scores[i], full_scores[i], 1e-2);
    }
    fs::remove_all(folder);
}

TEST(CrossEncoderBert, EncodesPairsWithSegmentsAndTruncatesLongestFirst) {
    Shape shape = bert_shape();
    shape.positions = 12;  // pairs of at most 12 tokens
    const fs::path folder = bert_folder("bert_truncation", shape, random_weights(shape, 2), "F32");
    const CrossEncoder model = CrossEncoder::load(folder, false);
    EXPECT_EQ(model.max_length(), 12u);
    struct Case {
        const char* query;
        const char* passage;
        std::vector<int> ids;
        std::vector<int> types;
    };
    // 12 positions minus 3 special tokens leave 9 places for words. Case two has 11 words, so the
    // passage alone drops from 9 to 7. In case three both have 6: the tie cuts the passage to 5,
    // the query is then longer and drops to 5, the new tie cuts the passage to 4, giving 5 + 4 =
    // 9.
    const Case cases[] = {
        {"cats purr", "tea", {2, 5, 6, 3, 11, 3}, {0, 0, 0, 0, 1, 1}},
        // 9 words for 9 places: the passage (longer) loses its tail first.
        {"cats purr", "the cat is a loud cat when dogs bark", {2, 5, 6, 3, 16, 19, 12, 17, 18, 19, 7, 3},
         {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
        // Both long: they are cut to an even share, the second losing on a tie.
        {"why do cats purr when content", "the cat is a loud cat", {2, 14, 15, 5, 6, 7, 3, 16, 19, 12, 17, 3},
         {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        const auto pair = model.encode_pair(c.query, c.passage);
        EXPECT_EQ(std::vector<int>(pair.input_ids.begin(), pair.input_ids.end()), c.ids) << c.passage;
        EXPECT_EQ(std::vector<int>(pair.token_type_ids.begin(), pair.token_type_ids.end()), c.types) << c.passage;
    }
    // A truncated pair still scores like the reference over the kept tokens.
    std::vector<int> ids(cases[2].ids), types(cases[2].types);
    // A new Reference from the same seed 2 has the same weights as the stored model.
    const auto scores = model.compute_score({{cases[2].query, cases[2].passage}});
    EXPECT_NEAR(scores[0], Reference(shape, random_weights(shape, 2)).score(ids, types), 1e-4);
    fs::remove_all(folder);
}

// Only InvalidArgumentError is caught; any other exception escapes and fails the test.
std::string load_error(const fs::path& folder, bool use_fp16 = false) {
    try {
        CrossEncoder::load(folder, use_fp16);
    } catch (const kolv_core::InvalidArgumentError& error) {
        return error.what();
    }
    return "no error";
}

// ---- XLM-RoBERTa with a SentencePiece model trained here ----

class CrossEncoderXLMRoberta : public ::testing::Test {
protected:
    // Runs once for the suite on 20 copies of three sentences; the trained model is renamed to
    // sentencepiece.bpe.model, the name the loader reads.
    static void SetUpTestSuite() {
        folder_ = new fs::path(fresh_folder("xlmr"));
        std::vector<std::string> lines;
        for (int i = 0; i < 20; ++i) {
            lines.insert(lines.end(), {"cats purr when they are content and dogs bark at the moon",
                                       "green tea is steeped at seventy degrees for three minutes",
                                       "why do cats purr? because the larynx vibrates quickly"});
        }
        fs::rename(kolv_inference::cross_encoder::train_sentencepiece_model(*folder_, lines, 60),
                   *folder_ / "sentencepiece.bpe.model");
        // A processor of the test's own, loaded from the same file, gives expected ids apart from
        // the loader.
        processor_ = new sentencepiece::SentencePieceProcessor();
        ASSERT_TRUE(processor_->Load((*folder_ / "sentencepiece.bpe.model").string()).ok());
    }
    static void TearDownTestSuite() {
        fs::remove_all(*folder_);
        delete folder_;
        delete processor_;
    }

    // The fairseq layout, built from the library's own ids: <s> query </s></s> passage </s>.
    static std::vector<int> pair_ids(const std::string& query, const std::string& passage) {
        std::vector<int> ids = {0};
        const auto add = [&](const std::string& text) {
            std::vector<int> pieces;
            processor_->Encode(text, &pieces);
            // SentencePiece id 0 becomes 3, the unknown id, and every other piece shifts up by one
            // past the special ids.
            for (int id : pieces) ids.push_back(id == 0 ? 3 : id + 1);
        };
        add(query);
        ids.insert(ids.end(), {2, 2});
        add(passage);
        ids.push_back(2);
        return ids;
    }

    static Shape shape() {
        Shape s;
        s.roberta = true;
        // Two rows beyond the piece count; with the piece count alone the shifted ids run past the
        // table, as the vocabulary case shows.
        s.vocab = static_cast<std::size_t>(processor_->GetPieceSize()) + 2;
        return s;
    }

    static fs::path* folder_;
    static sentencepiece::SentencePieceProcessor* processor_;
};

fs::path* CrossEncoderXLMRoberta::folder_ = nullptr;
sentencepiece::SentencePieceProcessor* CrossEncoderXLMRoberta::processor_ = nullptr;

TEST_F(CrossEncoderXLMRoberta, AgreesWithTheReference) {
    const Weights weights = random_weights(shape(), 17);
    write_config(*folder_, shape());
    const Reference reference(shape(), weights);
    const std::vector<TextPair> pairs = {{"why do cats purr?", "the larynx vibrates quickly"},
                                         {"green tea", "steeped at seventy degrees"},
                                         {"dogs", "bark at the moon, and cats purr when content"},
                                         {"zebra quux", "xyz"}};
    for (const char* dtype : {"F32", "BF16"}) {
        write_safetensors(*folder_ / "model.safetensors", weights, dtype);
        for (const bool fp16 : {false, true}) {
            const CrossEncoder model = CrossEncoder::load(*folder_, fp16);
            // 40 positions less the offset of 2.
            EXPECT_EQ(model.max_length(), shape().positions - 2);
            const auto scores = model.compute_score(pairs);
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                const std::vector<int> ids = pair_ids(pairs[i].first, pairs[i].second);
                const auto encoded = model.encode_pair(pairs[i].first, pairs[i].second);
                EXPECT_EQ(std::vector<int>(encoded.input_ids.begin(), encoded.input_ids.end()), ids);
                // XLM-RoBERTa has one token type, so every type is 0.
                EXPECT_NEAR(scores[i], reference.score(ids, std::vector<int>(ids.size(), 0)), 1e-4)
                    << dtype << " fp16=" << fp16 << " pair " << i;
            }
        }
    }
}

TEST_F(CrossEncoderXLMRoberta, RefusesNonFiniteEmbeddingsAndAnEndlessModelFile) {
    write_config(*folder_, shape());
    Weights weights = random_weights(shape(), 1);
    // Flat index 5 is row 0, column 5 of the word table.
    weights["roberta.embeddings.word_embeddings.weight"].second[5] = std::nan("");
    write_safetensors(*folder_ / "model.safetensors", weights, "BF16");
    EXPECT_EQ(load_error(*folder_), "Malformed weights file " + (*folder_ / "model.safetensors").string() +
                                        ": tensor 'roberta.embeddings.word_embeddings.weight' holds a value that "
                                        "is not finite (NaN or infinity).");
    write_safetensors(*folder_ / "model.safetensors", random_weights(shape(), 1), "F32");
    const fs::path model = *folder_ / "sentencepiece.bpe.model";
    fs::rename(model, *folder_ / "aside");
    // A link to /dev/zero reads without end; the load stops at 64 MiB (67108864 bytes).
    fs::create_symlink("/dev/zero", model);
    EXPECT_EQ(load_error(*folder_),
              "Cannot read the SentencePiece model " + model.string() + ": it is larger than 67108864 bytes.");
    fs::remove(model);
    fs::rename(*folder_ / "aside", model);
    // With the model back in place the folder loads again.
    EXPECT_EQ(load_error(*folder_), "no error");
}

TEST_F(CrossEncoderXLMRoberta, UnknownCharactersMapToTheUnknownId) {
    write_config(*folder_, shape());
    write_safetensors(*folder_ / "model.safetensors", random_weights(shape(), 1), "F32");
    const CrossEncoder model = CrossEncoder::load(*folder_, false);
    // "猫" does not occur in the training sentences.
    const auto encoded = model.encode_pair("猫", "cats");
    EXPECT_EQ(encoded.input_ids.front(), 0);
    EXPECT_NE(std::find(encoded.input_ids.begin(), encoded.input_ids.end(), 3), encoded.input_ids.end());
    EXPECT_EQ(std::vector<int>(encoded.input_ids.begin(), encoded.input_ids.end()), pair_ids("猫", "cats"));
}

TEST_F(CrossEncoderXLMRoberta, RefusesAtLoadABadTokenizerConfigurationAndAVocabularyPastTheTable) {
    write_safetensors(*folder_ / "model.safetensors", random_weights(shape(), 1), "F32");
    const std::string tokenizer_config = (*folder_ / "tokenizer_config.json").string();
    struct Case {
        std::size_t vocab;
        const char* tokenizer_config;
        std::string error;
    };
    // An XLM-RoBERTa pair needs at least 6 tokens: <s>, </s></s> and </s> plus one piece from each
    // text, so 5 is too few. The last case sizes the table to the piece count, while the shifted
    // ids reach that count.
    const Case cases[] = {
        {shape().vocab, "{not json", "Bad tokenizer configuration " + tokenizer_config + ": it is not JSON: "},
        {shape().vocab, R"({"model_max_length": 5})",
         "Bad tokenizer configuration " + tokenizer_config +
             ": 'model_max_length' 5 leaves no room for a pair (at least 6 tokens)."},
        // The pieces shifted by one past the special ids need one row each.
        {shape().vocab - 2, "{}",
         "Bad vocabulary " + (*folder_ / "sentencepiece.bpe.model").string() + ": its ids run to " +
             std::to_string(shape().vocab - 2) + ", past the model's 'vocab_size' " + std::to_string(shape().vocab - 2) +
             "."},
    };
    for (const Case& c : cases) {
        Shape s = shape();
        s.vocab = c.vocab;
        write_config(*folder_, s);
        std::ofstream(*folder_ / "tokenizer_config.json") << c.tokenizer_config;
        const std::string error = load_error(*folder_);
        // Only the prefix is compared, since the parser's own text follows.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.tokenizer_config;
    }
    // The shared folder must not keep this file for the suite's other tests.
    fs::remove(*folder_ / "tokenizer_config.json");
}

TEST_F(CrossEncoderXLMRoberta, EncodesOnlyAsFarAsThePairCanKeepWithTheSameIds) {
    write_config(*folder_, shape());
    write_safetensors(*folder_ / "model.safetensors", random_weights(shape(), 1), "F32");
    const CrossEncoder model = CrossEncoder::load(*folder_, false);
    std::string passage;
    for (int i = 0; i < 4000; ++i) passage += i % 3 ? "cats purr when content " : "green tea at seventy degrees? ";
    const std::vector<int> ids = pair_ids("why do cats purr", passage);
    // The untruncated ids up to max_length − 1, then the closing </s>: the query and separators
    // stay whole, and the passage's kept pieces are the same as in the full encoding.
    std::vector<int> expected(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(model.max_length() - 1));
    expected.push_back(2);
    const auto encoded = model.encode_pair("why do cats purr", passage);
    EXPECT_EQ(std::vector<int>(encoded.input_ids.begin(), encoded.input_ids.end()), expected);
}

// ---- Bad folders: each error names the file and what is wrong. ----

TEST(CrossEncoderLoading, ErrorsNameTheFileAndTheTensor) {
    const Shape shape = bert_shape();
    const Weights weights = random_weights(shape, 4);
    const fs::path folder = bert_folder("bert_errors", shape, weights, "F32");
    const std::string file = (folder / "model.safetensors").string();

    Weights missing = weights;
    // Each block below rewrites one file and checks the first error the load reports.
    missing.erase("bert.encoder.layer.1.output.dense.bias");
    write_safetensors(folder / "model.safetensors", missing, "F32");
    EXPECT_EQ(load_error(folder),
              "Malformed weights file " + file + ": tensor 'bert.encoder.layer.1.output.dense.bias' is missing.");

    // [8, 1] where [1, 8] is wanted.
    write_safetensors(folder / "model.safetensors", weights, "F32", {{"classifier.weight", {shape.hidden, 1}}});
    EXPECT_EQ(load_error(folder), "Malformed weights file " + file +
                                      ": tensor 'classifier.weight' has shape [8, 1], expected [1, 8].");

    // Shape [2] while the data holds the single bias value.
    write_safetensors(folder / "model.safetensors", weights, "F32", {{"classifier.bias", {2}}});
    EXPECT_EQ(load_error(folder), "Malformed weights file " + file +
                                      ": the data of tensor 'classifier.bias' does not match its shape [2].");

    write_safetensors(folder / "model.safetensors", weights, "F32", {}, {{"bert.pooler.dense.bias", "I64"}});
    EXPECT_EQ(load_error(folder), "Malformed weights file " + file +
                                      ": tensor 'bert.pooler.dense.bias' is of type I64, not F32, F16 or BF16.");

    // The stream stops at the embedded NUL, so the file holds one byte, short of the 8-byte length
    // that starts a safetensors header.
    std::ofstream(folder / "model.safetensors", std::ios::binary) << "\x10\x00";
    EXPECT_EQ(load_error(folder), "Malformed weights file " + file + ": it is too short for a header.");

    fs::remove(folder / "model.safetensors");
    EXPECT_EQ(load_error(folder), "Cannot open the weights file " + file + ".");

    // The weights file is gone, yet the configuration's error is the one reported, so the
    // configuration is read first.
    std::ofstream(folder / "config.json") << R"({"model_type": "bert", "vocab_size": 20})";
    EXPECT_EQ(load_error(folder),
              "Bad model configuration " + (folder / "config.json").string() + ": 'hidden_size' is missing.");
    std::ofstream(folder / "config.json") << R"({"model_type": "gpt2"})";
    EXPECT_NE(load_error(folder).find("'model_type' 'gpt2' is not served"), std::string::npos);
    EXPECT_EQ(load_error(folder / "nowhere"), "The model path " + (folder / "nowhere").string() + " is not a folder.");
    fs::remove_all(folder);
}

TEST(CrossEncoderLoading, AFolderInPlaceOfAFileIsNamed) {
    const Shape shape = bert_shape();
    const fs::path folder = bert_folder("bert_folders", shape, random_weights(shape, 4), "F32");
    const struct {
        const char* file;
        const char* what;
    } cases[] = {{"config.json", "model configuration"},
                 {"vocab.txt", "vocabulary"},
                 {"tokenizer_config.json", "tokenizer configuration"},
                 {"model.safetensors", "weights file"}};
    for (const auto& c : cases) {
        const fs::path file = folder / c.file;
        const fs::path aside = folder / "aside";
        // Each file in turn is moved aside, replaced by a folder, and put back.
        fs::rename(file, aside);
        fs::create_directories(file);
        EXPECT_EQ(load_error(folder), std::string("Cannot read the ") + c.what + " " + file.string() + ": it is a folder.");
        fs::remove_all(file);
        fs::rename(aside, file);
    }
    EXPECT_EQ(load_error(folder), "no error");
    fs::remove_all(folder);
}

// A table of 2^62 rows (2^66 bytes at offsets [0, 0] in a file that skips the size checks) once
// loaded and crashed at the first score.
TEST(CrossEncoderLoading, RefusesATableTooLargeToAddress) {
    Shape shape = bert_shape();
    const fs::path folder = bert_folder("bert_huge", shape, random_weights(shape, 4), "F32");
    nlohmann::json config = nlohmann::json::parse(std::ifstream(folder / "config.json"));
    // 2^62 rows are refused while reading the configuration, before any table is built.
    config["vocab_size"] = 4611686018427387904LL;
    std::ofstream(folder / "config.json") << config.dump();
    EXPECT_EQ(load_error(folder), "Bad model configuration " + (folder / "config.json").string() +
                                      ": 'vocab_size' must be a positive integer of at most 2147483647.");
    fs::remove_all(folder);
}

TEST(CrossEncoderLoading, RefusesAtLoadWhatWouldFailOrMisleadEveryScore) {
    const Shape shape = bert_shape();
    const fs::path folder = bert_folder("bert_refusals", shape, random_weights(shape, 4), "F32");
    const std::string vocab = (folder / "vocab.txt").string();
    const std::string tokenizer_config = (folder / "tokenizer_config.json").string();
    std::string words;
    for (const auto& token : kBertVocab) words += token + "\n";
    struct Case {
        std::string vocab;
        const char* tokenizer_config;
        std::string error;
    };
    // A BERT pair needs at least 5 tokens: [CLS], two [SEP] and one token from each text. The last
    // vocabulary has 21 lines, so its ids reach 20 while vocab_size is 20.
    const Case cases[] = {
        {words, "{not json", "Bad tokenizer configuration " + tokenizer_config + ": it is not JSON: "},
        {words, "[]", "Bad tokenizer configuration " + tokenizer_config + ": it is not a JSON object."},
        {words, R"({"model_max_length": 0})",
         "Bad tokenizer configuration " + tokenizer_config +
             ": 'model_max_length' 0 leaves no room for a pair (at least 5 tokens)."},
        {words, R"({"model_max_length": -3})",
         "Bad tokenizer configuration " + tokenizer_config +
             ": 'model_max_length' -3 leaves no room for a pair (at least 5 tokens)."},
        {words, R"({"model_max_length": "512"})",
         "Bad tokenizer configuration " + tokenizer_config + ": 'model_max_length' must be a number."},
        {words, R"({"do_lower_case": "yes"})",
         "Bad tokenizer configuration " + tokenizer_config + ": 'do_lower_case' must be true or false."},
        {words, R"({"unk_token": 3})",
         "Bad tokenizer configuration " + tokenizer_config + ": 'unk_token' must be a text or an object"},
        {"[PAD]\n[CLS]\n[SEP]\ncats\n", "{}", "Bad vocabulary " + vocab + ": it has no special token '[UNK]'."},
        {words + "dogs\n", "{}",
         "Bad vocabulary " + vocab + ": its ids run to 20, past the model's 'vocab_size' 20."},
    };
    for (const Case& c : cases) {
        std::ofstream(folder / "vocab.txt") << c.vocab;
        std::ofstream(folder / "tokenizer_config.json") << c.tokenizer_config;
        const std::string error = load_error(folder);
        // Prefix comparison, as the parser's message follows.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.tokenizer_config << " " << c.vocab.size();
    }
    // Configurations without a limit write a huge number, often as a float; null is no limit either.
    for (const char* unlimited : {R"({"model_max_length": 1e30})", R"({"model_max_length": null})"}) {
        std::ofstream(folder / "vocab.txt") << words;
        std::ofstream(folder / "tokenizer_config.json") << unlimited;
        // Both fall back to the 40 positions of the configuration.
        EXPECT_EQ(CrossEncoder::load(folder, false).max_length(), shape.positions) << unlimited;
    }
    fs::remove_all(folder);
}

// A weight that is NaN or infinite would make every score so: the load names the tensor instead.
TEST(CrossEncoderLoading, RefusesWeightsThatAreNotFinite) {
    const Shape shape = bert_shape();
    const Weights weights = random_weights(shape, 4);
    const fs::path folder = bert_folder("bert_not_finite", shape, weights, "F32");
    const std::string file = (folder / "model.safetensors").string();
    struct Case {
        const char* dtype;
        const char* tensor;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"F32", "bert.encoder.layer.1.intermediate.dense.weight", std::nan("")},
        {"F32", "classifier.bias", -inf},
        {"F16", "bert.embeddings.word_embeddings.weight", inf},
        {"F16", "bert.embeddings.LayerNorm.weight", std::nan("")},
        {"BF16", "bert.pooler.dense.weight", -inf},
        {"BF16", "bert.encoder.layer.0.attention.self.key.bias", std::nan("")},
    };
    for (const Case& c : cases) {
        Weights bad = weights;
        auto& values = bad[c.tensor].second;
        // The middle value of the tensor.
        values[values.size() / 2] = c.value;
        write_safetensors(folder / "model.safetensors", bad, c.dtype);
        for (const bool fp16 : {false, true}) {
            EXPECT_EQ(load_error(folder, fp16), "Malformed weights file " + file + ": tensor '" + c.tensor +
                                                    "' holds a value that is not finite (NaN or infinity).")
                << c.dtype << " " << c.tensor << " fp16=" << fp16;
        }
    }
    // A finite F32 weight beyond F16's range would round to infinity: refused with use_fp16 only.
    Weights large = weights;
    // 1e6 exceeds F16's largest finite value, 65504.
    large["classifier.weight"].second[0] = 1e6;
    write_safetensors(folder / "model.safetensors", large, "F32");
    EXPECT_EQ(load_error(folder, false), "no error");
    EXPECT_EQ(load_error(folder, true), "Malformed weights file " + file +
                                            ": tensor 'classifier.weight' holds a value beyond 16-bit floating "
                                            "point's range; load it without use_fp16.");
    fs::remove_all(folder);
}

// A file that is a link to an endless device is read only as far as its kind needs.
TEST(CrossEncoderLoading, RefusesAFileLargerThanItsKindNeeds) {
    const Shape shape = bert_shape();
    const fs::path folder = bert_folder("bert_endless", shape, random_weights(shape, 4), "F32");
    const struct {
        const char* file;
        std::string error;
    } cases[] = {
        {"config.json", "Cannot read the model configuration %: it is larger than 1048576 bytes."},
        {"tokenizer_config.json", "Cannot read the tokenizer configuration %: it is larger than 1048576 bytes."},
        {"vocab.txt", "Cannot read the vocabulary %: it is larger than 67108864 bytes."},
        {"model.safetensors", "Malformed weights file %: its header is not JSON: "},
    };
    // For the weights file the zeros give a header that is not JSON, so only the message's prefix
    // is fixed.
    for (const auto& c : cases) {
        const fs::path file = folder / c.file;
        const fs::path aside = folder / "aside";
        fs::rename(file, aside);
        fs::create_symlink("/dev/zero", file);
        // The file's path replaces the '%'.
        const std::string error = c.error.substr(0, c.error.find('%')) + file.string() + c.error.substr(c.error.find('%') + 1);
        EXPECT_EQ(load_error(folder).substr(0, error.size()), error);
        fs::remove(file);
        fs::rename(aside, file);
    }
    // Bytes past the last tensor's data belong to no tensor.
    const fs::path weights = folder / "model.safetensors";
    const auto size = fs::file_size(weights);
    // Four bytes beyond the data, which had ended at the old file size.
    std::ofstream(weights, std::ios::app | std::ios::binary) << "tail";
    EXPECT_EQ(load_error(folder), "Malformed weights file " + weights.string() +
                                      ": it holds bytes past its tensors' data, which ends at byte " +
                                      std::to_string(size) + ".");
    fs::remove_all(folder);
}

TEST(CrossEncoderLoading, ARepeatedVocabularyTokenTakesItsLastId) {
    const Shape shape = bert_shape();
    const fs::path folder = bert_folder("bert_repeats", shape, random_weights(shape, 4), "F32");
    std::ofstream vocab(folder / "vocab.txt");
    // "cats" (id 5) again as the last line, in place of "cat".
    for (std::size_t i = 0; i + 1 < kBertVocab.size(); ++i) vocab << kBertVocab[i] << "\n";
    // This replaces "cat" (id 19), so "cats" appears at ids 5 and 19.
    vocab << "cats\n";
    vocab.close();
    const CrossEncoder model = CrossEncoder::load(folder, false);
    const auto pair = model.encode_pair("cats", "tea");
    // "cats" encodes as 19, its later id; "tea" stays 11.
    EXPECT_EQ(std::vector<int>(pair.input_ids.begin(), pair.input_ids.end()), (std::vector<int>{2, 19, 3, 11, 3}));
    fs::remove_all(folder);
}

}  // namespace
