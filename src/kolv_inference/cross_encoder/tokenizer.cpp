#include "kolv_inference/cross_encoder/tokenizer.hpp"

namespace kolv_inference::cross_encoder {

void truncate_longest_first(std::vector<TokenId>& first, std::vector<TokenId>& second, std::size_t budget) {
    while (first.size() + second.size() > budget) {
        if (first.size() > second.size()) {
            first.pop_back();
        } else {
            second.pop_back();
        }
    }
}

EncodedPair Tokenizer::encode_pair(std::string_view query, std::string_view passage, std::size_t max_length) const {
    // The cut depends on each length only up to the budget: a text longer than it is cut to it first.
    const std::size_t specials = pair_special_count();
    const std::size_t budget = max_length > specials ? max_length - specials : 0;
    std::vector<TokenId> first = encode(query, budget);
    std::vector<TokenId> second = encode(passage, budget);
    truncate_longest_first(first, second, budget);
    return build_pair(first, second);
}

}  // namespace kolv_inference::cross_encoder
