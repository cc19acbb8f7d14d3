// WordPiece tokenizer of BERT-style models: text clean-up, optional lower-casing and accent
// stripping, splitting at white space, punctuation and Chinese characters, then greedy
// longest-match sub-words ("##" marks a continuation).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kolv_inference/cross_encoder/tokenizer.hpp"

namespace kolv_inference::cross_encoder {

struct WordPieceOptions {
    bool lower_case = true;
    // Unset: follows `lower_case`.
    std::optional<bool> strip_accents;
    bool tokenize_chinese_chars = true;
    std::string unk_token = "[UNK]";
    std::string cls_token = "[CLS]";
    std::string sep_token = "[SEP]";
    std::string pad_token = "[PAD]";
};

class WordPieceTokenizer : public Tokenizer {
public:
    // `vocab` in id order (a repeated token takes its last id); InvalidArgumentError when a special
    // token is missing from it.
    WordPieceTokenizer(std::vector<std::string> vocab, WordPieceOptions options);
    // vocab.txt of the folder, and the options of tokenizer_config.json when it is there;
    // InvalidArgumentError naming the file that cannot be read or holds a bad value.
    static WordPieceTokenizer load(const std::filesystem::path& folder);

    // The sub-word tokens of a text, [UNK] for a word the vocabulary cannot spell.
    std::vector<std::string> tokenize(std::string_view text) const;
    TokenId pad_id() const noexcept override { return pad_id_; }
    // The last line's token keeps the highest id.
    std::size_t id_limit() const noexcept override { return vocab_.size(); }
    std::size_t pair_special_count() const noexcept override { return 3; }
    // [CLS] first [SEP] second [SEP]; segment 0 up to the first [SEP], 1 after it.
    EncodedPair build_pair(const std::vector<TokenId>& first, const std::vector<TokenId>& second) const override;
    std::size_t vocab_size() const noexcept { return vocab_.size(); }

protected:
    std::vector<TokenId> encode_read_part(std::string_view text, std::size_t limit) const override;

private:
    // Takes one token; false to stop.
    using TokenSink = std::function<bool(const std::string&)>;

    // `source` names the vocabulary file in errors.
    WordPieceTokenizer(std::vector<std::string> vocab, WordPieceOptions options, std::string source);
    TokenId id_of(const std::string& token) const;
    class RunSplitter;

    void basic_tokens(std::string_view text, const TokenSink& take) const;
    void word_pieces(const std::string& word, std::vector<std::string>& out) const;

    std::vector<std::string> vocab_;
    std::unordered_map<std::string, TokenId> ids_;
    WordPieceOptions options_;
    std::string source_;
    TokenId unk_id_, cls_id_, sep_id_, pad_id_;
};

}  // namespace kolv_inference::cross_encoder
