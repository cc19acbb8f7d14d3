/*
 * Checks the WordPiece tokenizer over a small fixed vocabulary. It covers normalising case,
 * accents, control and white-space characters, splitting at punctuation and around Chinese
 * characters, and greedy longest-match subword lookup. It also covers id encoding, the pair
 * layout, duplicate vocabulary entries and rejected vocabularies. Finally it checks that encoding
 * with a token limit reads only a bounded prefix of the text yet yields the same leading ids as
 * encoding all of it.
 */
#include "kolv_inference/cross_encoder/wordpiece_tokenizer.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"

namespace {

using kolv_inference::cross_encoder::WordPieceOptions;
using kolv_inference::cross_encoder::WordPieceTokenizer;
using Tokens = std::vector<std::string>;

// Ids are positions in this list: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, hello 7, world 8, "," 16,
// cats 21, cat 23.
const std::vector<std::string> kVocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "un", "##aff", "##able", "hello",
                                         "world", "cafe", "café", "Héllo", "naive", "don", "t", "'", ",", "!",
                                         "$", "我", "爱", "cats", "##s", "cat", "€", "."};

// Leaving strip unset lets accent stripping follow lower_case, as the "Café NAÏVE" case shows.
WordPieceOptions options(bool lower, std::optional<bool> strip = std::nullopt, bool chinese = true) {
    WordPieceOptions o;
    o.lower_case = lower;
    o.strip_accents = strip;
    o.tokenize_chinese_chars = chinese;
    return o;
}

TEST(WordPieceTokenizer, Tokenizes) {
    struct Case {
        const char* text;
        WordPieceOptions options;
        Tokens tokens;
    };
    const Case cases[] = {
        {"Hello, WORLD!", options(true), {"hello", ",", "world", "!"}},
        // Lower-casing strips accents unless the configuration says otherwise.
        {"Café NAÏVE", options(true), {"cafe", "naive"}},
        {"Café", options(true, false), {"café"}},
        {"Héllo", options(false), {"Héllo"}},
        {"Héllo", options(false, true), {"[UNK]"}},
        // Chinese characters stand alone; other scripts stay in their word.
        {"我爱cats", options(true), {"我", "爱", "cats"}},
        {"我爱", options(true, std::nullopt, false), {"[UNK]"}},
        // Punctuation, ASCII symbols included, splits words.
        {"don't $cat.", options(true), {"don", "'", "t", "$", "cat", "."}},
        // A currency sign is no punctuation: the word cannot be spelt, so all of it is unknown.
        {"cat€", options(true), {"[UNK]"}},
        // Greedy longest match, "##" for continuations; a word it cannot spell is one [UNK].
        {"unaffable catss", options(true), {"un", "##aff", "##able", "cats", "##s"}},
        {"xyzzy cats", options(true), {"[UNK]", "cats"}},
        // Control characters vanish, every kind of white space separates.
        {"ca\x01t\u200b\tcats\u3000hello\u00a0world", options(true), {"cat", "cats", "hello", "world"}},
        {"  \n ", options(true), {}},
        {"", options(true), {}},
    };
    for (const Case& c : cases) {
        // A fresh tokenizer per case, since the options are given at construction.
        const WordPieceTokenizer tokenizer(kVocab, c.options);
        EXPECT_EQ(tokenizer.tokenize(c.text), c.tokens) << c.text;
    }
}

TEST(WordPieceTokenizer, AWordOfMoreThanAHundredCharactersIsUnknown) {
    const WordPieceTokenizer tokenizer(kVocab, options(true));
    std::string word = "un";
    while (word.size() < 101) word += "s";
    EXPECT_EQ(tokenizer.tokenize(word + " cat"), (Tokens{"[UNK]", "cat"}));
}

TEST(WordPieceTokenizer, EncodesIdsAndPairs) {
    const WordPieceTokenizer tokenizer(kVocab, options(true));
    // "Hello" is lower-cased to id 7; "zzz" cannot be spelt and becomes [UNK], 1.
    EXPECT_EQ(tokenizer.encode("Hello zzz"), (std::vector<int>{7, 1}));
    const auto pair = tokenizer.build_pair({7}, {8, 16});
    // [CLS] 2 opens the pair and [SEP] 3 closes each part. The first part, with its [CLS] and
    // [SEP], has type 0 and the second part type 1.
    EXPECT_EQ(pair.input_ids, (std::vector<int>{2, 7, 3, 8, 16, 3}));
    EXPECT_EQ(pair.token_type_ids, (std::vector<int>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(tokenizer.pad_id(), 0);
}

TEST(WordPieceTokenizer, ARepeatedTokenTakesItsLastId) {
    std::vector<std::string> vocab = kVocab;
    vocab.push_back("cat");
    const WordPieceTokenizer tokenizer(vocab, options(true));
    // "cat" now stands at index kVocab.size() as well as at 23, and the later index is used.
    // id_limit counts list entries, the duplicate included.
    EXPECT_EQ(tokenizer.encode("cat cats"), (std::vector<int>{static_cast<int>(kVocab.size()), 21}));
    EXPECT_EQ(tokenizer.id_limit(), vocab.size());
}

TEST(WordPieceTokenizer, EncodesTheFirstTokensOfALongTextAlone) {
    const WordPieceTokenizer tokenizer(kVocab, options(true));
    std::string text;
    while (text.size() < 20000) text += "Hello, world! unaffable catss \x01 我爱cats don't xyzzy ";
    const std::vector<int> all = tokenizer.encode(text);
    for (const std::size_t limit : {0u, 1u, 2u, 3u, 17u, 509u, 100000u}) {
        // For each limit the bounded encoding must equal the first min(limit, total) ids of the
        // whole text; 100000 exceeds the total.
        const std::vector<int> prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size())));
        EXPECT_EQ(tokenizer.encode(text, limit), prefix) << limit;
    }
}

// A text is read for at most 16 bytes per wanted token, however few tokens that part yields.
TEST(WordPieceTokenizer, ReadsAsFarAsTheWantedTokensAllow) {
    const WordPieceTokenizer tokenizer(kVocab, options(true));
    std::string words;
    while (words.size() < (1 << 20)) words += "Hello, world! unaffable catss ";
    // Texts whose read part yields few or no tokens: one long word, and a megabyte of blanks,
    // control characters or letters before "cats". The bounded encoding must not look past
    // read_limit to find more.
    const std::string texts[] = {words, std::string(1 << 20, 'a'), std::string(1 << 20, ' ') + "cats",
                                 std::string(1 << 20, '\x01') + " cats", std::string(1 << 20, 'a') + " cats"};
    for (const std::string& text : texts) {
        for (const std::size_t limit : {0u, 1u, 5u, 509u}) {
            // The expected ids come from encoding only the first read_limit(limit) bytes, then
            // keeping at most limit of them.
            std::vector<int> read = tokenizer.encode(text.substr(0, WordPieceTokenizer::read_limit(limit)));
            read.resize(std::min(read.size(), limit));
            EXPECT_EQ(tokenizer.encode(text, limit), read) << text.substr(0, 8) << " " << limit;
        }
    }
}

TEST(WordPieceTokenizer, AVocabularyWithoutTheSpecialTokensIsRejected) {
    // A two-entry vocabulary with none of the special tokens.
    EXPECT_THROW(WordPieceTokenizer({"a", "b"}, options(true)), kolv_core::InvalidArgumentError);
}

}  // namespace
