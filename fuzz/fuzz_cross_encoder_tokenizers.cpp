// Both cross-encoder tokenizers on arbitrary bytes: every id lies within the tokenizer's table, a
// limited encoding holds at most `limit` ids, a pair at most its maximum length; SentencePiece's
// limited encoding is the whole text's first ids wherever no word is long enough to be cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <sentencepiece_processor.h>

#include "cross_encoder_models.hpp"
#include "kolv_inference/cross_encoder/sentencepiece_tokenizer.hpp"
#include "kolv_inference/cross_encoder/wordpiece_tokenizer.hpp"

namespace {

namespace ce = kolv_inference::cross_encoder;

std::vector<std::string> wordpiece_vocab() {
    std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "cats", "purr", "café", "über", "猫", "##s"};
    for (char c = 'a'; c <= 'z'; ++c) vocab.emplace_back(1, c);
    for (char c = 'a'; c <= 'z'; ++c) vocab.push_back(std::string("##") + c);
    for (const char* mark : {".", ",", "!", "?", "'", "$"}) vocab.emplace_back(mark);
    return vocab;
}

struct Tokenizers {
    std::unique_ptr<ce::SentencePieceTokenizer> sentencepiece;
    std::vector<std::unique_ptr<ce::WordPieceTokenizer>> wordpiece;  // by option bits
    std::size_t longest_piece = 1;
};

const Tokenizers& tokenizers() {
    static const Tokenizers all = [] {
        Tokenizers t;
        t.sentencepiece = std::make_unique<ce::SentencePieceTokenizer>(kolv_fuzz::sentencepiece_model());
        sentencepiece::SentencePieceProcessor processor;
        if (!processor.Load(kolv_fuzz::sentencepiece_model().string()).ok()) std::abort();
        for (int id = 0; id < processor.GetPieceSize(); ++id) {
            t.longest_piece = std::max(t.longest_piece, processor.IdToPiece(id).size());
        }
        for (int bits = 0; bits < 8; ++bits) {
            ce::WordPieceOptions options;
            options.lower_case = bits & 1;
            if (bits & 2) options.strip_accents = !options.lower_case;
            options.tokenize_chinese_chars = bits & 4;
            t.wordpiece.push_back(std::make_unique<ce::WordPieceTokenizer>(wordpiece_vocab(), options));
        }
        return t;
    }();
    return all;
}

void check_ids(const std::vector<ce::TokenId>& ids, const ce::Tokenizer& tokenizer) {
    for (const ce::TokenId id : ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= tokenizer.id_limit()) std::abort();
    }
}

// True when a word of the text is longer than the limited encoding reads of one.
bool has_word_longer_than(const std::string& text, std::size_t bytes) {
    std::size_t start = 0;
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
        if (pos == text.size() || text[pos] == ' ') {
            if (pos - start > bytes) return true;
            start = pos + 1;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tokenizers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const Tokenizers& all = tokenizers();
    const bool use_sentencepiece = input.ConsumeBool();
    const ce::Tokenizer& tokenizer = use_sentencepiece
                                         ? static_cast<const ce::Tokenizer&>(*all.sentencepiece)
                                         : *all.wordpiece[input.ConsumeIntegralInRange<std::size_t>(0, 7)];
    const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(0, 40);
    const std::size_t max_length = input.ConsumeIntegralInRange<std::size_t>(0, 48);
    const std::string query = input.ConsumeRandomLengthString(256);
    const std::string passage = input.ConsumeRemainingBytesAsString();

    const std::vector<ce::TokenId> all_ids = tokenizer.encode(passage);
    check_ids(all_ids, tokenizer);
    const std::vector<ce::TokenId> limited = tokenizer.encode(passage, limit);
    check_ids(limited, tokenizer);
    if (limited.size() > limit || limited.size() > all_ids.size()) std::abort();
    const std::size_t read_of_a_word = (2 * std::min(limit, passage.size()) + 8) * all.longest_piece;
    const bool exact = !use_sentencepiece || !has_word_longer_than(passage, read_of_a_word);
    if (exact && !std::equal(limited.begin(), limited.end(), all_ids.begin())) std::abort();
    if (exact && limited.size() < std::min(limit, all_ids.size())) std::abort();

    const ce::EncodedPair pair = tokenizer.encode_pair(query, passage, max_length);
    check_ids(pair.input_ids, tokenizer);
    if (pair.input_ids.size() != pair.token_type_ids.size()) std::abort();
    if (pair.input_ids.size() > std::max(max_length, tokenizer.pair_special_count())) std::abort();
    return 0;
}
