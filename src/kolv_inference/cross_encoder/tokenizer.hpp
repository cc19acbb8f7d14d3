// Tokenizers of the cross-encoder and the encoding of a query/passage pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kolv_inference::cross_encoder {

using TokenId = std::int32_t;

// One encoded pair: the model's special tokens around both texts, and the segment of each token.
struct EncodedPair {
    std::vector<TokenId> input_ids;
    std::vector<TokenId> token_type_ids;
};

class Tokenizer {
public:
    static constexpr std::size_t kAllTokens = SIZE_MAX;

    virtual ~Tokenizer() = default;
    // The ids of a text's tokens, without special tokens.
    std::vector<TokenId> encode(std::string_view text) const { return encode(text, kAllTokens); }
    // The ids of the first `limit` tokens of the text (all when it has fewer); only as much of the
    // text is read as these tokens need.
    virtual std::vector<TokenId> encode(std::string_view text, std::size_t limit) const = 0;
    virtual TokenId pad_id() const noexcept = 0;
    // One past the largest id that `encode` and `build_pair` give.
    virtual std::size_t id_limit() const noexcept = 0;
    // Number of special tokens a pair carries.
    virtual std::size_t pair_special_count() const noexcept = 0;
    // The model's layout of a pair around the two (already truncated) token lists.
    virtual EncodedPair build_pair(const std::vector<TokenId>& first, const std::vector<TokenId>& second) const = 0;

    // Encodes both texts and, when the pair is longer than `max_length` tokens, drops tokens from the
    // end of the longer text, one at a time (the second on a tie), until it fits. Neither text can
    // keep more tokens than the pair has room for, so each is encoded only that far.
    EncodedPair encode_pair(std::string_view query, std::string_view passage, std::size_t max_length) const;
};

// Shortens two token lists, longest first, until together they hold at most `budget` tokens.
void truncate_longest_first(std::vector<TokenId>& first, std::vector<TokenId>& second, std::size_t budget);

}  // namespace kolv_inference::cross_encoder
