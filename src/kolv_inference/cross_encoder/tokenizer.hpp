// Tokenizers of the cross-encoder and the encoding of a query/passage pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolv_inference::cross_encoder {

using TokenId = std::int32_t;

// A query and a passage.
using TextPair = std::pair<std::string, std::string>;

// One encoded pair: the model's special tokens around both texts, and the segment of each token.
struct EncodedPair {
    std::vector<TokenId> input_ids;
    std::vector<TokenId> token_type_ids;
};

class Tokenizer {
public:
    static constexpr std::size_t kAllTokens = SIZE_MAX;
    // Bytes of a text read per wanted token, whatever the model: ordinary text of any script needs
    // fewer, and the cost of a text stays within what its tokens can use.
    static constexpr std::size_t kBytesReadPerToken = 16;

    virtual ~Tokenizer() = default;

    // Bytes of a text read for its first `limit` tokens: 16 x (limit + 8), all for kAllTokens.
    static std::size_t read_limit(std::size_t limit) noexcept;
    // The part of `text` read for its first `limit` tokens: at most `read_limit(limit)` bytes, cut
    // at the start of a UTF-8 character.
    static std::string_view read_part(std::string_view text, std::size_t limit) noexcept;

    // The ids of a text's tokens, without special tokens.
    std::vector<TokenId> encode(std::string_view text) const { return encode(text, kAllTokens); }
    // The ids of the first `limit` tokens of the text's read part (all when it has fewer); only as
    // much of it is read as these tokens need.
    std::vector<TokenId> encode(std::string_view text, std::size_t limit) const {
        return encode_read_part(read_part(text, limit), limit);
    }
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
    // `encode_pair` of every pair, in order, each query encoded once however many passages it pairs
    // with (queries that differ only past what is read of them count as one).
    std::vector<EncodedPair> encode_pairs(const std::vector<TextPair>& pairs, std::size_t max_length) const;

protected:
    // The first `limit` ids of `text`, which is already cut to the read limit.
    virtual std::vector<TokenId> encode_read_part(std::string_view text, std::size_t limit) const = 0;

private:
    std::size_t text_budget(std::size_t max_length) const noexcept;
    EncodedPair pair_of(std::vector<TokenId> first, std::string_view passage, std::size_t budget) const;
};

// Shortens two token lists, longest first, until together they hold at most `budget` tokens.
void truncate_longest_first(std::vector<TokenId>& first, std::vector<TokenId>& second, std::size_t budget);

}  // namespace kolv_inference::cross_encoder
