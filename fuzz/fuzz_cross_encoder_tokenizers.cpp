// Both cross-encoder tokenizers on arbitrary bytes: every id lies within the tokenizer's table, a
// limited encoding reads at most its read limit and is the first `limit` ids of all that part, a
// pair holds at most its maximum length, and pairs encoded together are those encoded alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "cross_encoder_models.hpp"
#include "kolv_inference/cross_encoder/sentencepiece_tokenizer.hpp"
#include "kolv_inference/cross_encoder/wordpiece_tokenizer.hpp"

namespace {

namespace ce = kolv_inference::cross_encoder;

// Builds a 68-entry vocabulary: 10 fixed entries including multibyte words, then 26 single
// letters, 26 "##" continuations and 6 punctuation marks.
std::vector<std::string> wordpiece_vocab() {
    std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "cats", "purr", "café", "über", "猫", "##s"};
    for (char c = 'a'; c <= 'z'; ++c) vocab.emplace_back(1, c);
    for (char c = 'a'; c <= 'z'; ++c) vocab.push_back(std::string("##") + c);
    for (const char* mark : {".", ",", "!", "?", "'", "$"}) vocab.emplace_back(mark);
    return vocab;
}

// Built once and shared by all inputs; the WordPiece tokenizers are indexed by their option bits 0
// to 7.
struct Tokenizers {
    std::unique_ptr<ce::SentencePieceTokenizer> sentencepiece;
    std::vector<std::unique_ptr<ce::WordPieceTokenizer>> wordpiece;  // by option bits
};

const Tokenizers& tokenizers() {
    static const Tokenizers all = [] {
        Tokenizers t;
        t.sentencepiece = std::make_unique<ce::SentencePieceTokenizer>(kolv_fuzz::sentencepiece_model());
        // Bit 1 sets lower_case, bit 2 sets strip_accents to the opposite of lower_case (bits 2
        // gives false/true, bits 3 true/false), and bit 4 sets tokenize_chinese_chars.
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

// Every id must fall in [0, id_limit()).
void check_ids(const std::vector<ce::TokenId>& ids, const ce::Tokenizer& tokenizer) {
    for (const ce::TokenId id : ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= tokenizer.id_limit()) std::abort();
    }
}

}  // namespace

// Builds the shared tokenizers before the first input, so their construction is not counted inside
// any single run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tokenizers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const Tokenizers& all = tokenizers();
    // The order of the reads decides how bytes map to choices; a tokenizer index is read only when
    // WordPiece is chosen, and the passage takes all bytes left.
    const bool use_sentencepiece = input.ConsumeBool();
    const ce::Tokenizer& tokenizer = use_sentencepiece
                                         ? static_cast<const ce::Tokenizer&>(*all.sentencepiece)
                                         : *all.wordpiece[input.ConsumeIntegralInRange<std::size_t>(0, 7)];
    const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(0, 40);
    const std::size_t max_length = input.ConsumeIntegralInRange<std::size_t>(0, 48);
    const std::string query = input.ConsumeRandomLengthString(256);
    const std::string passage = input.ConsumeRemainingBytesAsString();

    // The read part must be a prefix of the passage no longer than read_limit(limit).
    const std::string_view read = ce::Tokenizer::read_part(passage, limit);
    if (read.size() > ce::Tokenizer::read_limit(limit) || passage.compare(0, read.size(), read) != 0) std::abort();
    // Encoding the whole read part gives the reference; with limit 3 and 5 reference ids, the
    // limited encoding must be exactly the first 3, and with limit 0 it must be empty.
    const std::vector<ce::TokenId> all_ids = tokenizer.encode(read);
    check_ids(all_ids, tokenizer);
    const std::vector<ce::TokenId> limited = tokenizer.encode(passage, limit);
    check_ids(limited, tokenizer);
    if (limited.size() != std::min(limit, all_ids.size())) std::abort();
    if (!std::equal(limited.begin(), limited.end(), all_ids.begin())) std::abort();

    // Swapped and identical texts check that batch encoding matches encoding each pair alone.
    const std::vector<ce::TextPair> pairs = {{query, passage}, {passage, query}, {query, query}};
    const std::vector<ce::EncodedPair> together = tokenizer.encode_pairs(pairs, max_length);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const ce::EncodedPair pair = tokenizer.encode_pair(pairs[i].first, pairs[i].second, max_length);
        check_ids(pair.input_ids, tokenizer);
        if (pair.input_ids.size() != pair.token_type_ids.size()) std::abort();
        // Special tokens can exceed a small maximum: with max_length 0, up to pair_special_count()
        // ids are allowed.
        if (pair.input_ids.size() > std::max(max_length, tokenizer.pair_special_count())) std::abort();
        if (pair.input_ids != together[i].input_ids || pair.token_type_ids != together[i].token_type_ids) std::abort();
    }
    return 0;
}
