// SentencePiece tokenizer of XLM-RoBERTa-style models. Ids follow the fairseq layout: <s> 0,
// <pad> 1, </s> 2, <unk> 3, and every other piece at its SentencePiece id plus one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kolv_inference/cross_encoder/tokenizer.hpp"

namespace kolv_inference::cross_encoder {

class SentencePieceTokenizer : public Tokenizer {
public:
    static constexpr TokenId kClsId = 0;
    static constexpr TokenId kPadId = 1;
    static constexpr TokenId kSepId = 2;
    static constexpr TokenId kUnkId = 3;
    static constexpr TokenId kOffset = 1;

    // Loads a SentencePiece model file; InvalidArgumentError naming it when it cannot be read.
    explicit SentencePieceTokenizer(const std::filesystem::path& model_file);
    ~SentencePieceTokenizer() override;
    SentencePieceTokenizer(SentencePieceTokenizer&&) noexcept;

    // The pieces of a text, as SentencePiece writes them.
    std::vector<std::string> tokenize(std::string_view text) const;
    TokenId pad_id() const noexcept override { return kPadId; }
    std::size_t id_limit() const noexcept override;
    std::size_t pair_special_count() const noexcept override { return 4; }
    // <s> first </s></s> second </s>, all in segment 0.
    EncodedPair build_pair(const std::vector<TokenId>& first, const std::vector<TokenId>& second) const override;
    // Model ids in use: the pieces shifted by the offset, and <mask> after them.
    std::size_t vocab_size() const noexcept;

protected:
    // With a limit, the read part is encoded up to the first blank past what the wanted pieces need
    // (pieces never cross a blank, so those before it are the whole part's), twice as far each round
    // while they do not suffice.
    std::vector<TokenId> encode_read_part(std::string_view text, std::size_t limit) const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kolv_inference::cross_encoder
