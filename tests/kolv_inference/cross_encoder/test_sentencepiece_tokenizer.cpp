#include "kolv_inference/cross_encoder/sentencepiece_tokenizer.hpp"

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_inference/cross_encoder/random_model.hpp"

namespace {

namespace fs = std::filesystem;
using kolv_inference::cross_encoder::SentencePieceTokenizer;
using kolv_inference::cross_encoder::TokenId;

class SentencePieceTokenizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(fs::temp_directory_path() / ("kolv_spm_" + std::to_string(::getpid())));
        std::vector<std::string> lines;
        for (int i = 0; i < 20; ++i) {
            lines.insert(lines.end(), {"cats purr when they are content and dogs bark at the moon",
                                       "green tea is steeped at seventy degrees for three minutes"});
        }
        tokenizer_ = new SentencePieceTokenizer(kolv_inference::cross_encoder::train_sentencepiece_model(*folder_, lines, 50));
        // The same corpus, with one piece of 300 bytes besides.
        long_piece_tokenizer_ = new SentencePieceTokenizer(kolv_inference::cross_encoder::train_sentencepiece_model(
            *folder_ / "long_piece", lines, 50, {std::string(300, '!')}));
    }
    static void TearDownTestSuite() {
        delete tokenizer_;
        delete long_piece_tokenizer_;
        fs::remove_all(*folder_);
        delete folder_;
    }

    static std::vector<TokenId> first(const std::vector<TokenId>& ids, std::size_t count) {
        return std::vector<TokenId>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(count, ids.size())));
    }

    static fs::path* folder_;
    static SentencePieceTokenizer* tokenizer_;
    static SentencePieceTokenizer* long_piece_tokenizer_;
};

fs::path* SentencePieceTokenizerTest::folder_ = nullptr;
SentencePieceTokenizer* SentencePieceTokenizerTest::tokenizer_ = nullptr;
SentencePieceTokenizer* SentencePieceTokenizerTest::long_piece_tokenizer_ = nullptr;

// Pieces never cross a blank, so a text cut before a blank starts with the whole text's pieces.
TEST_F(SentencePieceTokenizerTest, TheFirstPiecesOfALongTextAreThoseOfTheWholeText) {
    const char* words[] = {"cats", "purr", "when", "content", "zebra", "猫", "tea,", "  ", "\t", "degrees!", "\xff"};
    std::mt19937 random(3);
    for (int round = 0; round < 20; ++round) {
        std::string text;
        while (text.size() < 4000) {
            text += words[random() % std::size(words)];
            if (random() % 4 != 0) text += ' ';
        }
        const std::vector<TokenId> all = tokenizer_->encode(text);
        for (const std::size_t limit : {1u, 2u, 7u, 50u, 300u, 508u, 5000u}) {
            EXPECT_EQ(tokenizer_->encode(text, limit), first(all, limit)) << round << " " << limit;
        }
        EXPECT_TRUE(tokenizer_->encode(text, 0).empty());
    }
}

// A word longer than the read limit is read that far only: its first pieces stay those of the
// whole word where the vocabulary spells it.
TEST_F(SentencePieceTokenizerTest, AVeryLongWordIsReadOnlyAsFarAsTheWantedPiecesNeed) {
    std::string word;
    while (word.size() < 100000) word += "catspurrwhencontent";
    const std::vector<TokenId> all = tokenizer_->encode(word);
    for (const std::size_t limit : {1u, 10u, 508u}) {
        EXPECT_EQ(tokenizer_->encode(word, limit), first(all, limit)) << limit;
        EXPECT_EQ(tokenizer_->encode("tea " + word, limit), first(tokenizer_->encode("tea " + word), limit));
    }
    // Characters the vocabulary lacks merge into one unknown piece, however many.
    const std::string unknown(100000, '\xff');
    EXPECT_EQ(tokenizer_->encode(unknown + " tea", 508), first(tokenizer_->encode(unknown.substr(0, 1000)), 508));
}

// What is read of a text depends on the wanted tokens alone, not on the model's longest piece: a
// model with a piece of 300 bytes reads as far as one of a few bytes, and a text that yields no
// tokens is read no further.
TEST_F(SentencePieceTokenizerTest, ReadsAsFarAsTheWantedTokensAllowWhateverTheModel) {
    std::string words;
    while (words.size() < (1 << 20)) words += "cats purr when content, green tea ";
    const std::string texts[] = {std::string(1 << 20, '\xff'), std::string(1 << 20, '!'), words,
                                 std::string(1 << 20, ' ') + "cats", std::string(1 << 20, '\x01') + " cats"};
    for (const SentencePieceTokenizer* tokenizer : {tokenizer_, long_piece_tokenizer_}) {
        for (const std::string& text : texts) {
            for (const std::size_t limit : {1u, 508u}) {
                const std::string read = text.substr(0, SentencePieceTokenizer::read_limit(limit));
                EXPECT_EQ(tokenizer->encode(text, limit), first(tokenizer->encode(read), limit))
                    << text.substr(0, 8) << " " << limit;
            }
        }
    }
    // The blank mark, then the long piece twice.
    EXPECT_EQ(long_piece_tokenizer_->tokenize(std::string(600, '!')),
              (std::vector<std::string>{"\xe2\x96\x81", std::string(300, '!'), std::string(300, '!')}));
}

TEST_F(SentencePieceTokenizerTest, AFolderInPlaceOfTheModelIsNamed) {
    const fs::path model = *folder_ / "sentencepiece.bpe.model";
    fs::create_directories(model);
    try {
        SentencePieceTokenizer tokenizer(model);
        ADD_FAILURE() << "no error";
    } catch (const kolv_core::InvalidArgumentError& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot read the SentencePiece model " + model.string() + ": it is a folder.");
    }
    fs::remove_all(model);
}

}  // namespace
