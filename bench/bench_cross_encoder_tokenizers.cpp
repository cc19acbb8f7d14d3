// The cross-encoder's tokenizers on 1 MB passages: words with blanks, one blank-free word of
// letters, 1 MB of 0xFF bytes and of CJK characters the vocabulary lacks, 1 MB of blanks, and 1 MB
// of '!'. "pair" is the runtime's path (query and passage read only as far as a 512-token pair can
// keep); "whole" encodes all of a 256 KB passage for comparison (SentencePiece's merging of unknown
// characters makes it quadratic in the text's length). SentencePiece runs with a small model and
// with the same model plus one piece of 300 '!': the pair's cost must not grow with the piece.
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "kolv_inference/cross_encoder/random_model.hpp"
#include "kolv_inference/cross_encoder/sentencepiece_tokenizer.hpp"
#include "kolv_inference/cross_encoder/wordpiece_tokenizer.hpp"

namespace {

namespace fs = std::filesystem;
using kolv_inference::cross_encoder::SentencePieceTokenizer;
using kolv_inference::cross_encoder::Tokenizer;
using kolv_inference::cross_encoder::WordPieceTokenizer;

constexpr std::size_t kMaxLength = 512;
const char* const kQuery = "why do cats purr when they are content";

fs::path scratch_folder() {
    const fs::path folder = fs::temp_directory_path() / ("kolv_bench_tokenizers_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    return folder;
}

const WordPieceTokenizer& wordpiece() {
    static const std::unique_ptr<WordPieceTokenizer> tokenizer = [] {
        const fs::path folder = scratch_folder() / "bert";
        kolv_inference::cross_encoder::RandomModelOptions options;
        options.words = {"cats", "purr", "when", "they", "are", "content", "green", "tea"};
        kolv_inference::cross_encoder::write_random_model(folder, options);
        auto loaded = std::make_unique<WordPieceTokenizer>(WordPieceTokenizer::load(folder));
        fs::remove_all(folder);
        return loaded;
    }();
    return *tokenizer;
}

// A unigram model of a few hundred pieces trained on a small English corpus.
const SentencePieceTokenizer& sentencepiece() {
    static const std::unique_ptr<SentencePieceTokenizer> tokenizer = [] {
        const fs::path folder = scratch_folder() / "spm";
        const char* sentences[] = {"cats purr when they are content and dogs bark at the moon",
                                   "green tea is steeped at seventy degrees for three minutes",
                                   "why do cats purr? because the larynx vibrates quickly",
                                   "a retrieval pipeline reranks the passages it found for a query",
                                   "the quick brown fox jumps over the lazy dog near the river bank"};
        std::vector<std::string> lines;
        for (int i = 0; i < 200; ++i) lines.push_back(sentences[i % 5] + std::string(" ") + std::to_string(i));
        auto loaded = std::make_unique<SentencePieceTokenizer>(
            kolv_inference::cross_encoder::train_sentencepiece_model(folder, lines, 300));
        fs::remove_all(folder);
        return loaded;
    }();
    return *tokenizer;
}

// The same corpus and the one long piece.
const SentencePieceTokenizer& long_piece_sentencepiece() {
    static const std::unique_ptr<SentencePieceTokenizer> tokenizer = [] {
        const fs::path folder = scratch_folder() / "spm_long";
        std::vector<std::string> lines;
        for (int i = 0; i < 200; ++i) lines.push_back("cats purr when they are content " + std::to_string(i));
        auto loaded = std::make_unique<SentencePieceTokenizer>(
            kolv_inference::cross_encoder::train_sentencepiece_model(folder, lines, 300, {std::string(300, '!')}));
        fs::remove_all(folder);
        return loaded;
    }();
    return *tokenizer;
}

const Tokenizer& tokenizer(std::int64_t which) {
    if (which == 0) return wordpiece();
    if (which == 1) return sentencepiece();
    return long_piece_sentencepiece();
}

std::string passage(std::int64_t kind, std::size_t bytes) {
    const char* unit = kind == 0 ? "cats purr when content, green tea steeped. "
                       : kind == 1 ? "catspurrwhencontentgreenteasteeped"
                       : kind == 2 ? "\xff\xff\xff\xff"
                       : kind == 3 ? "猫咪呼噜"
                       : kind == 4 ? "    "
                                   : "!!!!";
    std::string text;
    while (text.size() < bytes) text += unit;
    text.resize(bytes);
    return text;
}

void label(benchmark::State& state) {
    const char* kinds[] = {"words", "blank-free letters", "0xFF bytes", "CJK", "blanks", "'!'"};
    const char* tokenizers[] = {"WordPiece, ", "SentencePiece, ", "SentencePiece with a 300-byte piece, "};
    state.SetLabel(std::string(tokenizers[state.range(0)]) + kinds[state.range(1)]);
}

void BM_PairOf1MBPassage(benchmark::State& state) {
    const Tokenizer& t = tokenizer(state.range(0));
    const std::string text = passage(state.range(1), 1 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(t.encode_pair(kQuery, text, kMaxLength));
    label(state);
}
BENCHMARK(BM_PairOf1MBPassage)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4, 5}})
    ->ArgNames({"tokenizer", "kind"})
    ->Unit(benchmark::kMillisecond);

void BM_Whole256KBPassage(benchmark::State& state) {
    const Tokenizer& t = tokenizer(state.range(0));
    const std::string text = passage(state.range(1), 1 << 18);
    for (auto _ : state) benchmark::DoNotOptimize(t.encode(text));
    label(state);
}
BENCHMARK(BM_Whole256KBPassage)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"tokenizer", "kind"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
