/*
 * Tests tokenizer logic that sits above any concrete vocabulary: how a pair's two token lists are
 * trimmed to a budget, how far into a text a tokenizer reads for a wanted number of tokens, and
 * how a batch of query–passage pairs is encoded. A recording subclass plays the vocabulary, so the
 * test sees exactly which texts the batch path encodes. It also compares each batched pair with
 * encode_pair run on that pair alone.
 */
#include "kolv_inference/cross_encoder/tokenizer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kolv_inference::cross_encoder::EncodedPair;
using kolv_inference::cross_encoder::TextPair;
using kolv_inference::cross_encoder::TokenId;
using kolv_inference::cross_encoder::Tokenizer;
using kolv_inference::cross_encoder::truncate_longest_first;

TEST(TruncateLongestFirst, CutsTheLongerTextFirstAndTheSecondOnATie) {
    struct Case {
        std::size_t first, second, budget, kept_first, kept_second;
    };
    // Each case gives both sizes, the budget and the sizes kept. Take 6, 6 and 7: the tie cuts the
    // second (6, 5), then the longer first (5, 5), the second again (5, 4), then the first, ending
    // at 4 and 3.
    const Case cases[] = {
        {3, 2, 10, 3, 2}, {3, 9, 6, 3, 3}, {9, 3, 6, 3, 3}, {6, 6, 6, 3, 3},
        {6, 6, 7, 4, 3},  {1, 20, 4, 1, 3}, {5, 5, 0, 0, 0}, {0, 7, 2, 0, 2},
    };
    for (const Case& c : cases) {
        std::vector<int> a(c.first, 1), b(c.second, 2);
        truncate_longest_first(a, b, c.budget);
        EXPECT_EQ(a.size(), c.kept_first) << c.first << "," << c.second << "," << c.budget;
        EXPECT_EQ(b.size(), c.kept_second) << c.first << "," << c.second << "," << c.budget;
    }
}

TEST(TokenizerReadPart, IsSixteenBytesPerTokenAndEndsBeforeACharacter) {
    // Both expectations fit 16 bytes for each wanted token plus eight: 16 × 8 = 128 and 16 × (509
    // + 8) = 8272. kAllTokens reads without limit.
    EXPECT_EQ(Tokenizer::read_limit(0), 128u);
    EXPECT_EQ(Tokenizer::read_limit(509), 16u * 517u);
    EXPECT_EQ(Tokenizer::read_limit(Tokenizer::kAllTokens), SIZE_MAX);
    const std::string ascii(1000, 'a');
    EXPECT_EQ(Tokenizer::read_part(ascii, 0), ascii.substr(0, 128));
    EXPECT_EQ(Tokenizer::read_part(ascii, 100), ascii);
    EXPECT_EQ(Tokenizer::read_part(ascii, Tokenizer::kAllTokens), ascii);
    // 127 bytes, then a character of three: the limit falls inside it.
    const std::string split = std::string(127, 'a') + "\xe7\x8c\xab" + "b";
    EXPECT_EQ(Tokenizer::read_part(split, 0), split.substr(0, 127));
    const std::string invalid(200, '\x80');  // continuation bytes alone: at most three are stepped over
    // From the 128-byte limit the cut steps back over no more than three continuation bytes,
    // leaving 125.
    EXPECT_EQ(Tokenizer::read_part(invalid, 0).size(), 125u);
}

// Splits at blanks, a word's id is its length; records every text it encodes.
class RecordingTokenizer : public Tokenizer {
public:
    // Every text handed to encode_read_part, in call order, so the test can see how often each
    // query is encoded.
    mutable std::vector<std::string> encoded;

    TokenId pad_id() const noexcept override { return 0; }
    std::size_t id_limit() const noexcept override { return 1000; }
    // Three tokens are reserved in the length budget, so each text is read for max_length − 3
    // tokens, which is what read_query below assumes.
    std::size_t pair_special_count() const noexcept override { return 3; }
    // Lays out the first list, one 0 separator of type 0, then the second list with type 1.
    EncodedPair build_pair(const std::vector<TokenId>& first, const std::vector<TokenId>& second) const override {
        EncodedPair pair;
        pair.input_ids = first;
        pair.input_ids.push_back(0);
        pair.token_type_ids.assign(pair.input_ids.size(), 0);
        pair.input_ids.insert(pair.input_ids.end(), second.begin(), second.end());
        pair.token_type_ids.resize(pair.input_ids.size(), 1);
        return pair;
    }

protected:
    std::vector<TokenId> encode_read_part(std::string_view text, std::size_t limit) const override {
        encoded.emplace_back(text);
        std::vector<TokenId> ids;
        // Stops once limit ids are collected. start may equal the size, so an empty text still
        // makes one pass and yields nothing.
        for (std::size_t start = 0; start <= text.size() && ids.size() < limit;) {
            std::size_t end = text.find(' ', start);
            if (end == std::string_view::npos) end = text.size();
            // A run of blanks gives empty words, which add no id.
            if (end > start) ids.push_back(static_cast<TokenId>(end - start));
            start = end + 1;
        }
        return ids;
    }
};

// A scoring call encodes each query once, however many passages it pairs with, and every pair
// comes out as encode_pair makes it alone.
TEST(TokenizerEncodePairs, EncodesEachQueryOnceAndEachPairAsAlone) {
    // 20000 characters lie past what read_part keeps for every max_length tried (at 600 it keeps
    // 16 × 605 = 9680 bytes). So this query and the one with " more" appended read the same
    // prefix.
    const std::string long_query = std::string(20000, 'q') + " tail";
    const std::vector<TextPair> pairs = {
        {"a bb ccc", "dddd e"}, {"a bb ccc", "ff ggg hhhh iiiii j"}, {"x", "y"}, {"a bb ccc", ""},
        {long_query, "p"},      {long_query + " more", "pp"},         {"", "only passage words here"},
    };
    for (const std::size_t max_length : {5u, 8u, 12u, 600u}) {
        const RecordingTokenizer tokenizer;
        const std::vector<EncodedPair> together = tokenizer.encode_pairs(pairs, max_length);
        ASSERT_EQ(together.size(), pairs.size());
        // Four queries and seven passages; the two long queries differ only past what a pair reads.
        const std::string read_query(Tokenizer::read_part(long_query, max_length - 3));
        // Repeated queries are encoded once, and so are the two long queries with the same read
        // prefix. The empty passage of the fourth pair and the empty query of the last pair are
        // each recorded.
        EXPECT_EQ(tokenizer.encoded, (std::vector<std::string>{"a bb ccc", "dddd e", "ff ggg hhhh iiiii j", "x", "y",
                                                               "", read_query, "p", "pp", "",
                                                               "only passage words here"}))
            << max_length;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const EncodedPair alone = tokenizer.encode_pair(pairs[i].first, pairs[i].second, max_length);
            EXPECT_EQ(together[i].input_ids, alone.input_ids) << max_length << " " << i;
            EXPECT_EQ(together[i].token_type_ids, alone.token_type_ids) << max_length << " " << i;
        }
    }
}

}  // namespace
