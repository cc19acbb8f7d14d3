#include "kolv_inference/cross_encoder/tokenizer.hpp"

#include <unordered_map>

#include "kolv_core/utils/hash.hpp"

namespace kolv_inference::cross_encoder {

namespace {

struct TextHash {
    std::size_t operator()(std::string_view text) const noexcept { return kolv_core::utils::hash_text(text); }
};

}  // namespace

void truncate_longest_first(std::vector<TokenId>& first, std::vector<TokenId>& second, std::size_t budget) {
    while (first.size() + second.size() > budget) {
        if (first.size() > second.size()) {
            first.pop_back();
        } else {
            second.pop_back();
        }
    }
}

std::size_t Tokenizer::read_limit(std::size_t limit) noexcept {
    if (limit > SIZE_MAX / kBytesReadPerToken - 8) return SIZE_MAX;
    return kBytesReadPerToken * (limit + 8);
}

std::string_view Tokenizer::read_part(std::string_view text, std::size_t limit) noexcept {
    std::size_t end = read_limit(limit);
    if (text.size() <= end) return text;
    // Back to the start of the character the limit falls in (at most three continuation bytes).
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
    return text.substr(0, end);
}

std::size_t Tokenizer::text_budget(std::size_t max_length) const noexcept {
    const std::size_t specials = pair_special_count();
    return max_length > specials ? max_length - specials : 0;
}

// The cut depends on each length only up to the budget: a text longer than it is cut to it first.
EncodedPair Tokenizer::pair_of(std::vector<TokenId> first, std::string_view passage, std::size_t budget) const {
    std::vector<TokenId> second = encode(passage, budget);
    truncate_longest_first(first, second, budget);
    return build_pair(first, second);
}

EncodedPair Tokenizer::encode_pair(std::string_view query, std::string_view passage, std::size_t max_length) const {
    const std::size_t budget = text_budget(max_length);
    return pair_of(encode(query, budget), passage, budget);
}

std::vector<EncodedPair> Tokenizer::encode_pairs(const std::vector<TextPair>& pairs, std::size_t max_length) const {
    const std::size_t budget = text_budget(max_length);
    // Queries by the part of them that is read: the same ids for every passage they pair with.
    std::unordered_map<std::string_view, std::vector<TokenId>, TextHash> queries;
    std::vector<EncodedPair> encoded;
    encoded.reserve(pairs.size());
    for (const TextPair& pair : pairs) {
        const std::string_view query = read_part(pair.first, budget);
        const auto [found, fresh] = queries.try_emplace(query);
        if (fresh) found->second = encode_read_part(query, budget);
        encoded.push_back(pair_of(found->second, pair.second, budget));
    }
    return encoded;
}

}  // namespace kolv_inference::cross_encoder
