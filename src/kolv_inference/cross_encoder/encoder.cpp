/*
 * Runs a BERT or XLM-RoBERTa encoder on the CPU. The constructor loads every weight by its
 * checkpoint name into matrices and vectors. `forward` embeds a padded batch, passes it through
 * each layer, then classifies from each sequence's first token. Every stage works in the caller's
 * Workspace, whose buffers are resized per batch: `hidden` carries the token states from `embed`
 * through the layers to `classify`, and the other buffers hold one stage's results. Products run
 * through `cblas_sgemm` on row-major single-precision data.
 */
#include "kolv_inference/cross_encoder/encoder.hpp"

#include <algorithm>
#include <cmath>

#include <cblas.h>

#include "kolv_core/errors.hpp"

namespace kolv_inference::cross_encoder {

namespace {

// y[n x out] = x[n x in] * w^T + bias, w stored [out x in] as checkpoints write it.
void linear(const float* x, std::size_t n, const Matrix& w, const std::vector<float>& bias, float* y,
            std::vector<float>& scratch) {
    const std::size_t out = w.rows();
    const std::size_t in = w.cols();
    // The bias is copied into each output row first, so the product with beta 1 adds onto it
    // instead of overwriting it.
    for (std::size_t i = 0; i < n; ++i) std::copy(bias.begin(), bias.end(), y + i * out);
    // BLAS takes single precision, so the weights come through `widened`, which is given `scratch`
    // to work in.
    const float* weights = w.widened(scratch);
    // With `CblasTrans` on the [out x in] weights, each output is a dot product of an input row
    // with a weight row. The sizes fit `int` because the configuration caps them at 32 bits.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(out),
                static_cast<int>(in), 1.0f, x, static_cast<int>(in), weights, static_cast<int>(in), 1.0f, y,
                static_cast<int>(out));
}

void layer_norm(float* rows, std::size_t n, std::size_t width, const std::vector<float>& weight,
                const std::vector<float>& bias, double eps) {
    for (std::size_t r = 0; r < n; ++r) {
        float* x = rows + r * width;
        double mean = 0;
        // Mean and variance are summed in double, and the variance divides by the width. Example:
        // row [1, 3] has mean 2 and variance 1, and normalises to about [-1, 1] before weight and
        // bias.
        for (std::size_t j = 0; j < width; ++j) mean += x[j];
        mean /= static_cast<double>(width);
        double variance = 0;
        for (std::size_t j = 0; j < width; ++j) variance += (x[j] - mean) * (x[j] - mean);
        variance /= static_cast<double>(width);
        const double inverse = 1.0 / std::sqrt(variance + eps);
        for (std::size_t j = 0; j < width; ++j) {
            x[j] = static_cast<float>((x[j] - mean) * inverse) * weight[j] + bias[j];
        }
    }
}

void activate(std::vector<float>& values, Activation activation) {
    switch (activation) {
        case Activation::Gelu:
            // Exact GELU using the error function; the constant is 1 over the square root of 2.
            for (float& v : values) v = 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f));
            break;
        case Activation::GeluTanh:
            // Tanh approximation of GELU; the constant is the square root of 2 over pi.
            for (float& v : values) v = 0.5f * v * (1.0f + std::tanh(0.79788456080286536f * (v + 0.044715f * v * v * v)));
            break;
        case Activation::Relu:
            for (float& v : values) v = std::max(v, 0.0f);
            break;
    }
}

// Softmax of each of `n` rows of `width` scores, in place.
void softmax_rows(float* scores, std::size_t n, std::size_t width) {
    for (std::size_t r = 0; r < n; ++r) {
        float* row = scores + r * width;
        // Subtracting the row maximum keeps `exp` from overflowing without changing the result.
        // For example, [1, 2] becomes [e^-1, 1] and then about [0.269, 0.731].
        const float top = *std::max_element(row, row + width);
        float sum = 0;
        for (std::size_t j = 0; j < width; ++j) {
            row[j] = std::exp(row[j] - top);
            sum += row[j];
        }
        const float inverse = 1.0f / sum;
        for (std::size_t j = 0; j < width; ++j) row[j] *= inverse;
    }
}

// Real tokens come first in every padded sequence.
std::size_t real_length(const Batch& batch, std::size_t b) {
    std::size_t n = 0;
    while (n < batch.length && batch.mask[b * batch.length + n]) ++n;
    return n;
}

void check_id(TokenId id, std::size_t table_rows, const char* what) {
    // Refuses negative ids and ids at or past the table size: with 2 segment rows, segment id 2
    // fails.
    if (id < 0 || static_cast<std::size_t>(id) >= table_rows) {
        throw kolv_core::InvalidArgumentError(std::string("The ") + what + " id " + std::to_string(id) +
                                                  " lies outside the model's table of " + std::to_string(table_rows) +
                                                  ".",
                                              nullptr);
    }
}

}  // namespace

Encoder::Encoder(const ModelConfig& config, const SafetensorsFile& weights, bool use_fp16) : config_(config) {
    // Checkpoint names differ only by this prefix for the embeddings and layers; the heads are
    // named separately below.
    const std::string prefix = config.model_type == ModelType::Bert ? "bert." : "roberta.";
    const std::size_t hidden = config.hidden_size;
    const std::size_t inner = config.intermediate_size;
    const auto matrix = [&](const std::string& name, std::size_t rows, std::size_t cols) {
        return weights.matrix(name, rows, cols, use_fp16);
    };
    const auto vector = [&](const std::string& name, std::size_t size) { return weights.vector(name, size); };

    const std::string embeddings = prefix + "embeddings.";
    // Matrices are shaped [out x in], as checkpoints store them and as `linear` expects. The
    // file's reader is given the expected shape.
    word_embeddings = matrix(embeddings + "word_embeddings.weight", config.vocab_size, hidden);
    position_embeddings = matrix(embeddings + "position_embeddings.weight", config.max_position_embeddings, hidden);
    token_type_embeddings = matrix(embeddings + "token_type_embeddings.weight", config.type_vocab_size, hidden);
    embedding_norm_weight = vector(embeddings + "LayerNorm.weight", hidden);
    embedding_norm_bias = vector(embeddings + "LayerNorm.bias", hidden);

    for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
        const std::string at = prefix + "encoder.layer." + std::to_string(i) + ".";
        Layer layer;
        const Matrix query = matrix(at + "attention.self.query.weight", hidden, hidden);
        const Matrix key = matrix(at + "attention.self.key.weight", hidden, hidden);
        const Matrix value = matrix(at + "attention.self.value.weight", hidden, hidden);
        // Query, key and value stack into one [3·hidden x hidden] matrix, so a single product
        // gives each token a row of q, then k, then v. `attend` reads the key at +width and the
        // value at +2·width, so this order must hold.
        layer.qkv = Matrix::stack({&query, &key, &value});
        // The biases are concatenated in the same order to match the stacked rows.
        for (const char* part : {"query", "key", "value"}) {
            const auto bias = vector(at + "attention.self." + part + ".bias", hidden);
            layer.qkv_bias.insert(layer.qkv_bias.end(), bias.begin(), bias.end());
        }
        layer.attention_output = matrix(at + "attention.output.dense.weight", hidden, hidden);
        layer.attention_output_bias = vector(at + "attention.output.dense.bias", hidden);
        layer.attention_norm_weight = vector(at + "attention.output.LayerNorm.weight", hidden);
        layer.attention_norm_bias = vector(at + "attention.output.LayerNorm.bias", hidden);
        layer.intermediate = matrix(at + "intermediate.dense.weight", inner, hidden);
        layer.intermediate_bias = vector(at + "intermediate.dense.bias", inner);
        layer.output = matrix(at + "output.dense.weight", hidden, inner);
        layer.output_bias = vector(at + "output.dense.bias", hidden);
        layer.output_norm_weight = vector(at + "output.LayerNorm.weight", hidden);
        layer.output_norm_bias = vector(at + "output.LayerNorm.bias", hidden);
        layers_.push_back(std::move(layer));
    }

    // BERT scores through its pooler and classifier, and XLM-RoBERTa through the classifier's
    // dense and out_proj layers. `classify` runs both the same way: dense, tanh, then one output
    // per label.
    if (config.model_type == ModelType::Bert) {
        head_dense = matrix("bert.pooler.dense.weight", hidden, hidden);
        head_dense_bias = vector("bert.pooler.dense.bias", hidden);
        head_out = matrix("classifier.weight", config.num_labels, hidden);
        head_out_bias = vector("classifier.bias", config.num_labels);
    } else {
        head_dense = matrix("classifier.dense.weight", hidden, hidden);
        head_dense_bias = vector("classifier.dense.bias", hidden);
        head_out = matrix("classifier.out_proj.weight", config.num_labels, hidden);
        head_out_bias = vector("classifier.out_proj.bias", config.num_labels);
    }
}

std::size_t Encoder::weight_bytes() const noexcept {
    // Counts only the matrices; bias and norm vectors are left out.
    std::size_t bytes = word_embeddings.bytes() + position_embeddings.bytes() + token_type_embeddings.bytes() +
                        head_dense.bytes() + head_out.bytes();
    for (const Layer& layer : layers_) {
        bytes += layer.qkv.bytes() + layer.attention_output.bytes() + layer.intermediate.bytes() + layer.output.bytes();
    }
    return bytes;
}

std::vector<float> Encoder::forward(const Batch& batch, Workspace& workspace) const {
    // `embed` overwrites `workspace.hidden`, so nothing from an earlier batch carries over.
    embed(batch, workspace.hidden);
    for (const Layer& layer : layers_) run_layer(layer, batch, workspace);
    return classify(batch, workspace);
}

void Encoder::embed(const Batch& batch, std::vector<float>& hidden) const {
    const std::size_t width = config_.hidden_size;
    const std::size_t tokens = batch.size * batch.length;
    hidden.resize(tokens * width);
    // Each row starts at zero and then sums the token's word, position and segment rows, padding
    // cells included.
    std::fill(hidden.begin(), hidden.end(), 0.0f);
    for (std::size_t t = 0; t < tokens; ++t) {
        // `score_encoded` checks only lengths, so each id is checked here before its row is read.
        check_id(batch.input_ids[t], word_embeddings.rows(), "token");
        check_id(batch.position_ids[t], position_embeddings.rows(), "position");
        check_id(batch.token_type_ids[t], token_type_embeddings.rows(), "segment");
        float* row = hidden.data() + t * width;
        word_embeddings.add_row_to(static_cast<std::size_t>(batch.input_ids[t]), row);
        position_embeddings.add_row_to(static_cast<std::size_t>(batch.position_ids[t]), row);
        token_type_embeddings.add_row_to(static_cast<std::size_t>(batch.token_type_ids[t]), row);
    }
    layer_norm(hidden.data(), tokens, width, embedding_norm_weight, embedding_norm_bias, config_.layer_norm_eps);
}

void Encoder::run_layer(const Layer& layer, const Batch& batch, Workspace& ws) const {
    const std::size_t width = config_.hidden_size;
    const std::size_t tokens = batch.size * batch.length;
    std::vector<float>& hidden = ws.hidden;

    // Each token gets 3·width values: its query, key and value side by side.
    ws.qkv.resize(tokens * 3 * width);
    linear(hidden.data(), tokens, layer.qkv, layer.qkv_bias, ws.qkv.data(), ws.widened);
    ws.context.resize(tokens * width);
    // `context` is sized before `attend` writes into it at each head's offset.
    attend(batch, ws);

    ws.projected.resize(tokens * width);
    linear(ws.context.data(), tokens, layer.attention_output, layer.attention_output_bias, ws.projected.data(),
           ws.widened);
    // A residual add then normalisation follows attention, and again the feed-forward part;
    // `projected` serves both sums.
    for (std::size_t i = 0; i < hidden.size(); ++i) hidden[i] += ws.projected[i];
    layer_norm(hidden.data(), tokens, width, layer.attention_norm_weight, layer.attention_norm_bias,
               config_.layer_norm_eps);

    ws.inner.resize(tokens * config_.intermediate_size);
    linear(hidden.data(), tokens, layer.intermediate, layer.intermediate_bias, ws.inner.data(), ws.widened);
    activate(ws.inner, config_.hidden_act);
    linear(ws.inner.data(), tokens, layer.output, layer.output_bias, ws.projected.data(), ws.widened);
    for (std::size_t i = 0; i < hidden.size(); ++i) hidden[i] += ws.projected[i];
    layer_norm(hidden.data(), tokens, width, layer.output_norm_weight, layer.output_norm_bias, config_.layer_norm_eps);
}

// Scaled dot-product attention per sequence and head. Padding never reaches a real token: only
// the real tokens attend, and only to each other; padded rows keep a zero context.
void Encoder::attend(const Batch& batch, Workspace& ws) const {
    const std::vector<float>& qkv = ws.qkv;
    std::vector<float>& context = ws.context;
    std::vector<float>& scores = ws.scores;
    const std::size_t width = config_.hidden_size;
    const std::size_t heads = config_.num_attention_heads;
    // `read_config` ensures the width divides evenly: 768 over 12 heads gives head_size 64 and a
    // scale of 1/8.
    const std::size_t head_size = width / heads;
    // Rows of `qkv` are 3·width apart, so this stride steps from one token's query to the next
    // token's.
    const int stride = static_cast<int>(3 * width);
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_size));
    for (std::size_t b = 0; b < batch.size; ++b) {
        const int n = static_cast<int>(real_length(batch, b));
        // Only the padded tail is zeroed here; the heads below fully write the real rows.
        std::fill(context.begin() + static_cast<std::ptrdiff_t>((b * batch.length + static_cast<std::size_t>(n)) * width),
                  context.begin() + static_cast<std::ptrdiff_t>((b + 1) * batch.length * width), 0.0f);
        scores.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
        for (std::size_t h = 0; h < heads; ++h) {
            // Head h's slice starts h·head_size into the token's query, and the key and value sit
            // width and 2·width further on.
            const float* query = qkv.data() + b * batch.length * 3 * width + h * head_size;
            const float* key = query + width;
            const float* value = query + 2 * width;
            // scores[n x n] = scale · Q·Kᵀ over the first n tokens only, so padding never serves
            // as a key.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, static_cast<int>(head_size), scale, query,
                        stride, key, stride, 0.0f, scores.data(), n);
            softmax_rows(scores.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
            float* out = context.data() + b * batch.length * width + h * head_size;
            // context[n x head_size] = weights · V, written into this head's columns of each
            // token's row.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, static_cast<int>(head_size), n, 1.0f,
                        scores.data(), n, value, stride, 0.0f, out, static_cast<int>(width));
        }
    }
}

std::vector<float> Encoder::classify(const Batch& batch, Workspace& ws) const {
    const std::vector<float>& hidden = ws.hidden;
    const std::size_t width = config_.hidden_size;
    std::vector<float> first_tokens(batch.size * width);
    for (std::size_t b = 0; b < batch.size; ++b) {
        // Takes each sequence's first token row as its summary; the rest of `hidden` is not used
        // here.
        std::copy_n(hidden.begin() + static_cast<std::ptrdiff_t>(b * batch.length * width), width,
                    first_tokens.begin() + static_cast<std::ptrdiff_t>(b * width));
    }
    std::vector<float> pooled(batch.size * width);
    linear(first_tokens.data(), batch.size, head_dense, head_dense_bias, pooled.data(), ws.widened);
    // The tanh sits between the two dense layers for both head layouts.
    for (float& v : pooled) v = std::tanh(v);
    std::vector<float> logits(batch.size * config_.num_labels);
    // With one label, this yields one logit per sequence, in batch order.
    linear(pooled.data(), batch.size, head_out, head_out_bias, logits.data(), ws.widened);
    return logits;
}

}  // namespace kolv_inference::cross_encoder
