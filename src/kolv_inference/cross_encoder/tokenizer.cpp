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
    std::vector<TokenId> first = encode(query);
    std::vector<TokenId> second = encode(passage);
    const std::size_t specials = pair_special_count();
    truncate_longest_first(first, second, max_length > specials ? max_length - specials : 0);
    return build_pair(first, second);
}

}  // namespace kolv_inference::cross_encoder
