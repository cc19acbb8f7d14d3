// Rerankers: the default similarity against a plain dot-product loop (goal: within 2x of it), and
// the cross-encoder runtime's pairs per second at 128 tokens on a 6-layer, 384-wide model of random
// weights, with its achieved FLOP rate against single-core sgemm in this program (goal: >= 30%).
// OpenBLAS runs on one thread so both sides of each comparison use one core. Also the load of that
// model with the share of its check that no weight is NaN or infinite, and a scoring call of 100
// passages with a 1 MB query, which is encoded once.
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <cblas.h>

#include "kolv_inference/cross_encoder/cross_encoder.hpp"
#include "kolv_inference/cross_encoder/random_model.hpp"
#include "kolv_inference/cross_encoder/tensor.hpp"
#include "kolv_retrieval/reranker/similarity_based_reranker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kolv_inference::cross_encoder::CrossEncoder;

constexpr std::size_t kPairs = 256;

std::vector<std::vector<double>> random_vectors(std::size_t count, std::size_t dims, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> out(count, std::vector<double>(dims));
    for (auto& v : out) {
        for (double& x : v) x = normal(random);
    }
    return out;
}

double plain_dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

// Nanoseconds per pair of `score` over all pairs, best of a few timed rounds.
template <class Score>
double ns_per_pair(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b, Score score) {
    double best = 1e300;
    for (int round = 0; round < 20; ++round) {
        const auto start = Clock::now();
        for (int repeat = 0; repeat < 20; ++repeat) {
            for (std::size_t i = 0; i < a.size(); ++i) benchmark::DoNotOptimize(score(a[i], b[i]));
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        best = std::min(best, ns / (20.0 * static_cast<double>(a.size())));
    }
    return best;
}

void BM_DefaultCosinePerPair(benchmark::State& state) {
    const auto dims = static_cast<std::size_t>(state.range(0));
    const auto a = random_vectors(kPairs, dims, 1);
    const auto b = random_vectors(kPairs, dims, 2);
    const auto& similarity = kolv_retrieval::reranker::SimilarityBasedReranker::default_similarity();
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPairs; ++i) benchmark::DoNotOptimize(similarity(a[i], b[i]));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPairs));
    const double cosine = ns_per_pair(a, b, similarity);
    const double dot = ns_per_pair(a, b, plain_dot);
    state.counters["cosine_ns"] = cosine;
    state.counters["plain_dot_ns"] = dot;
    state.counters["ratio"] = cosine / dot;
    state.counters["goal_ratio_max"] = 2.0;
}
BENCHMARK(BM_DefaultCosinePerPair)->Arg(384)->Arg(768);

// Single-core sgemm on the feed-forward shape of one batch: its FLOP rate is the limit.
double sgemm_flops_per_second() {
    const int m = 32 * 128, n = 1536, k = 384;
    std::vector<float> a(static_cast<std::size_t>(m) * k, 0.5f), b(static_cast<std::size_t>(n) * k, 0.25f),
        c(static_cast<std::size_t>(m) * n);
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return 2.0 * m * n * k / best;
}

// "a b c ...": one token per letter, so the pair's length is exact.
std::string letters(std::size_t count, std::size_t shift) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += static_cast<char>('a' + (i + shift) % 26);
    }
    return text;
}

std::filesystem::path bench_folder(const char* name) {
    return std::filesystem::temp_directory_path() / ("kolv_bench_" + std::string(name) + "_" + std::to_string(::getpid()));
}

// The 6-layer, 384-wide model of the benchmarks, written to `folder`.
void write_bench_model(const std::filesystem::path& folder) {
    kolv_inference::cross_encoder::RandomModelOptions options;
    options.layers = 6;
    options.hidden = 384;
    options.heads = 12;
    options.intermediate = 1536;
    options.max_position = 512;
    kolv_inference::cross_encoder::write_random_model(folder, options);
}

void BM_CrossEncoderPairsAt128Tokens(benchmark::State& state) {
    openblas_set_num_threads(1);
    const bool fp16 = state.range(0) != 0;
    const auto folder = bench_folder("cross_encoder");
    write_bench_model(folder);
    const CrossEncoder model = CrossEncoder::load(folder, fp16);
    std::filesystem::remove_all(folder);

    // 20 + 105 letters and three special tokens: 128 tokens a pair.
    std::vector<kolv_inference::cross_encoder::TextPair> pairs;
    for (std::size_t i = 0; i < 32; ++i) pairs.emplace_back(letters(20, i), letters(105, i + 3));
    if (model.encode_pair(pairs[0].first, pairs[0].second).input_ids.size() != 128) {
        state.SkipWithError("pairs are not 128 tokens long");
        return;
    }
    const auto start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(model.compute_score(pairs));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const double tokens = 128, hidden = 384, inner = 1536, layers = 6;
    const double flops_per_pair = layers * tokens * (2 * hidden * (4 * hidden + 2 * inner) + 4 * tokens * hidden);
    const double pairs_done = static_cast<double>(state.iterations()) * static_cast<double>(pairs.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(pairs_done));
    state.counters["pairs_per_second"] = benchmark::Counter(pairs_done, benchmark::Counter::kIsRate);
    const double model_flops = pairs_done * flops_per_pair / seconds;
    const double sgemm_flops = sgemm_flops_per_second();
    state.counters["model_flops"] = model_flops;
    state.counters["sgemm_flops"] = sgemm_flops;
    state.counters["ratio"] = model_flops / sgemm_flops;
    state.counters["goal_ratio_min"] = 0.3;
    state.counters["weight_mib"] = static_cast<double>(model.weight_bytes()) / (1 << 20);
}
BENCHMARK(BM_CrossEncoderPairsAt128Tokens)->Arg(0)->Arg(1)->ArgName("fp16")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The load of the model (F32 file), and what the finiteness check alone takes over as many weights.
void BM_CrossEncoderLoad(benchmark::State& state) {
    const bool fp16 = state.range(0) != 0;
    const auto folder = bench_folder("cross_encoder_load");
    write_bench_model(folder);
    std::size_t weights = 0;
    for (auto _ : state) weights = CrossEncoder::load(folder, fp16).weight_bytes() / (fp16 ? 2 : 4);
    std::filesystem::remove_all(folder);
    const std::vector<float> values(weights, 0.5f);
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(kolv_inference::cross_encoder::all_finite(values.data(), values.size()));
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["weights_millions"] = static_cast<double>(weights) / 1e6;
    state.counters["finite_check_ms"] = best;
}
BENCHMARK(BM_CrossEncoderLoad)->Arg(0)->Arg(1)->ArgName("fp16")->Unit(benchmark::kMillisecond)->Iterations(5);

// One scoring call of 100 passages with a 1 MB query on a small model, so that encoding dominates:
// words of 99 letters and a sign the vocabulary lacks (each word one [UNK] after a long search),
// or one word without blanks.
void BM_CrossEncoderScoreWith1MBQuery(benchmark::State& state) {
    const auto folder = bench_folder("cross_encoder_query");
    kolv_inference::cross_encoder::write_random_model(folder, {});
    const CrossEncoder model = CrossEncoder::load(folder, false);
    std::filesystem::remove_all(folder);
    const std::string unit = state.range(0) == 0 ? std::string(99, 'a') + "\xe2\x82\xac " : std::string("catspurr");
    std::string query;
    while (query.size() < (1 << 20)) query += unit;
    std::vector<kolv_inference::cross_encoder::TextPair> pairs;
    for (int i = 0; i < 100; ++i) pairs.emplace_back(query, "cats purr when content " + std::to_string(i));
    for (auto _ : state) benchmark::DoNotOptimize(model.compute_score(pairs));
    state.SetLabel(state.range(0) == 0 ? "words of 99 letters and a sign" : "one word without blanks");
}
BENCHMARK(BM_CrossEncoderScoreWith1MBQuery)->Arg(0)->Arg(1)->ArgName("kind")->Unit(benchmark::kMillisecond);

}  // namespace
