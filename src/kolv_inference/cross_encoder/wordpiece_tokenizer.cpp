/*
 * BERT-style WordPiece tokenization from a vocab.txt of one token per line and the options in
 * tokenizer_config.json. basic_tokens makes one streaming pass that cleans the text, folds case
 * and accents, and hands words to a sink through RunSplitter. word_pieces splits each word by
 * greedy longest match, marking continuation pieces with "##". encode_read_part maps the pieces to
 * ids and stops the pass once enough ids are gathered. build_pair puts the first text in segment 0
 * and the second in segment 1.
 */
#include "kolv_inference/cross_encoder/wordpiece_tokenizer.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"
#include "kolv_inference/cross_encoder/model_file.hpp"

namespace kolv_inference::cross_encoder {

namespace {

// A word of more code points than this becomes a single unknown token, both in RunSplitter and in
// word_pieces.
constexpr std::size_t kMaxWordChars = 100;
// Lies outside the Unicode range; basic_tokens drops any decoded value equal to it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool is_chinese(char32_t cp) noexcept {
    // The CJK ideograph blocks and the compatibility ideographs. Kana and Hangul lie outside these
    // ranges and stay inside words.
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
           (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

utf8proc_category_t category(char32_t cp) noexcept {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

// Tabs and line breaks count as white space, not as control characters.
bool is_control(char32_t cp) noexcept {
    if (cp == '\t' || cp == '\n' || cp == '\r') return false;
    const auto c = category(cp);
    // Besides Cc, format, surrogate, private-use and unassigned code points count as control too,
    // so they are dropped.
    return c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_CF || c == UTF8PROC_CATEGORY_CS ||
           c == UTF8PROC_CATEGORY_CO || c == UTF8PROC_CATEGORY_CN;
}

// ASCII symbols such as '$' and '^' split words too, though Unicode does not class them as punctuation.
bool is_punctuation(char32_t cp) noexcept {
    // Every printable ASCII character that is neither a letter, a digit nor a space.
    if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) || (cp >= 123 && cp <= 126)) {
        return true;
    }
    const auto c = category(cp);
    // In utf8proc's category order, connector through other punctuation (Pc, Pd, Ps, Pe, Pi, Pf,
    // Po) are consecutive.
    return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

void append_utf8(char32_t cp, std::string& out) {
    utf8proc_uint8_t buffer[4];
    const auto size = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
}

// Canonical decomposition without the non-spacing marks: "é" becomes "e".
void append_without_accents(char32_t cp, std::u32string& out) {
    utf8proc_int32_t decomposed[8];
    int last_boundclass = 0;
    const auto count = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), decomposed, 8,
                                               UTF8PROC_DECOMPOSE, &last_boundclass);
    // An error, or a decomposition longer than the buffer, keeps the character as it is, accents
    // included.
    if (count < 0 || count > 8) {
        out.push_back(cp);
        return;
    }
    for (utf8proc_ssize_t i = 0; i < count; ++i) {
        // Mn is the non-spacing mark category; spacing and enclosing marks are kept.
        if (category(static_cast<char32_t>(decomposed[i])) != UTF8PROC_CATEGORY_MN) {
            out.push_back(static_cast<char32_t>(decomposed[i]));
        }
    }
}

[[noreturn]] void bad_option(const std::filesystem::path& file, const char* key, const char* kind) {
    throw kolv_core::InvalidArgumentError(
        "Bad tokenizer configuration " + file.string() + ": '" + key + "' must be " + kind + ".", nullptr);
}

// A special token: its text, or an added-token object with its "content".
std::string token_option(const nlohmann::json& config, const std::filesystem::path& file, const char* key,
                         const std::string& fallback) {
    // An absent or null key gives the default.
    if (!config.contains(key) || config[key].is_null()) return fallback;
    const auto& value = config[key];
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.contains("content") && value["content"].is_string()) {
        return value["content"].get<std::string>();
    }
    // Any other value, such as a number or an object without a text "content", is refused.
    bad_option(file, key, "a text or an object with a text \"content\"");
}

std::optional<bool> flag_option(const nlohmann::json& config, const std::filesystem::path& file, const char* key) {
    if (!config.contains(key) || config[key].is_null()) return std::nullopt;
    // An absent or null key gives nullopt, so the caller chooses the default.
    if (!config[key].is_boolean()) bad_option(file, key, "true or false");
    return config[key].get<bool>();
}

WordPieceOptions read_options(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "tokenizer_config.json";
    const nlohmann::json config = read_tokenizer_config(folder);
    WordPieceOptions options;
    options.lower_case = flag_option(config, file, "do_lower_case").value_or(options.lower_case);
    // Left unset when absent; basic_tokens then strips accents exactly when it lowercases.
    options.strip_accents = flag_option(config, file, "strip_accents");
    options.tokenize_chinese_chars =
        flag_option(config, file, "tokenize_chinese_chars").value_or(options.tokenize_chinese_chars);
    options.unk_token = token_option(config, file, "unk_token", options.unk_token);
    options.cls_token = token_option(config, file, "cls_token", options.cls_token);
    options.sep_token = token_option(config, file, "sep_token", options.sep_token);
    options.pad_token = token_option(config, file, "pad_token", options.pad_token);
    return options;
}

std::vector<std::string> read_vocab(const std::filesystem::path& file) {
    const std::string text = read_model_file(file, "vocabulary", kMaxVocabularyBytes);
    std::vector<std::string> vocab;
    // Every line is one token, and its index is its id. A final newline adds no empty token, since
    // the loop ends at the text's end, but an empty line inside the file is a token of its own. An
    // empty file gives an empty vocabulary, which the constructor refuses because it finds no
    // unknown token.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // CRLF line ends lose their '\r'.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        vocab.push_back(std::move(line));
        start = end + 1;
    }
    return vocab;
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, WordPieceOptions options)
    : WordPieceTokenizer(std::move(vocab), std::move(options), "") {}

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, WordPieceOptions options, std::string source)
    : vocab_(std::move(vocab)), options_(std::move(options)), source_(std::move(source)) {
    // A token listed twice takes its last line's id, as BERT vocabularies are read.
    for (std::size_t i = 0; i < vocab_.size(); ++i) ids_[vocab_[i]] = static_cast<TokenId>(i);
    // Every special token must be in the vocabulary, or id_of throws. The unknown token is checked
    // first, so the error names the first one missing in this order.
    unk_id_ = id_of(options_.unk_token);
    cls_id_ = id_of(options_.cls_token);
    sep_id_ = id_of(options_.sep_token);
    pad_id_ = id_of(options_.pad_token);
}

WordPieceTokenizer WordPieceTokenizer::load(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "vocab.txt";
    // The vocabulary's path becomes `source`, so errors name that file.
    return WordPieceTokenizer(read_vocab(file), read_options(folder), file.string());
}

TokenId WordPieceTokenizer::id_of(const std::string& token) const {
    const auto found = ids_.find(token);
    if (found == ids_.end()) {
        const std::string what = "special token '" + token + "'";
        throw kolv_core::InvalidArgumentError(source_.empty() ? "The vocabulary has no " + what + "."
                                                              : "Bad vocabulary " + source_ + ": it has no " + what + ".",
                                              nullptr);
    }
    return found->second;
}

// Takes the runs of one word's characters between punctuation marks, and the marks alone, as the
// characters come: a run longer than a word may be is taken as soon as it is (one [UNK] whatever
// follows) and the rest of it skipped, so the sink sees a token before the word ends.
class WordPieceTokenizer::RunSplitter {
public:
    // Holds the sink by reference, so the sink must outlive the splitter, as it does in
    // basic_tokens.
    explicit RunSplitter(const TokenSink& take) : take_(take) {}

    // False once the sink wants no more.
    bool add(char32_t cp) {
        // A mark ends the run before it and is taken as a token of its own, even right after an
        // overlong run.
        if (is_punctuation(cp)) {
            if (!end_run()) return false;
            std::string mark;
            append_utf8(cp, mark);
            return take_(mark);
        }
        // After an overlong run is taken, its remaining characters are ignored until the run ends.
        if (overlong_) return true;
        append_utf8(cp, run_);
        // Characters 1 to 100 only collect. The 101st hands the run to the sink at once, and
        // word_pieces then turns it into one unknown token.
        if (++chars_ <= kMaxWordChars) return true;
        overlong_ = true;
        return take_(run_);
    }

    // Ends the current run (at white space, a Chinese character or the end of the text).
    bool end_run() {
        // An overlong run was already taken and an empty one has nothing to give, so the sink
        // never sees an empty word or the same run twice.
        const bool taken = overlong_ || run_.empty();
        const bool more = taken || take_(run_);
        run_.clear();
        chars_ = 0;
        overlong_ = false;
        return more;
    }

private:
    const TokenSink& take_;
    std::string run_;
    std::size_t chars_ = 0;
    bool overlong_ = false;
};

// One pass over the text: clean-up (control characters and invalid bytes dropped, Chinese
// characters set apart), case and accents, then the split at white space and punctuation.
void WordPieceTokenizer::basic_tokens(std::string_view text, const TokenSink& take) const {
    // Unset strip_accents follows lower_case.
    const bool strip = options_.strip_accents.value_or(options_.lower_case);
    RunSplitter runs(take);
    std::u32string chars;
    const auto add = [&](char32_t cp) {
        // Lowercasing comes before the decomposition, one code point at a time.
        if (options_.lower_case) cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
        chars.clear();
        if (strip) {
            append_without_accents(cp, chars);
        } else {
            chars.push_back(cp);
        }
        for (const char32_t c : chars) {
            // Stops at the first character that the sink declines, passing false up.
            if (!runs.add(c)) return false;
        }
        return true;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = kolv_core::utils::decode_utf8(text, pos);
        // NUL, U+FFFD, kInvalid and control characters are dropped without ending the word, so
        // "a\x01b" gives "ab".
        if (cp == 0 || cp == 0xFFFD || cp == kInvalid || is_control(cp)) continue;
        bool more = true;
        if (kolv_core::utils::is_whitespace(cp)) {  // Unicode's spaces (Zs) included
            more = runs.end_run();
        } else if (options_.tokenize_chinese_chars && is_chinese(cp)) {
            // A Chinese character becomes a word of its own: the run before it ends, the character
            // is added, and its own run ends at once.
            more = runs.end_run() && add(cp) && runs.end_run();
        } else {
            more = add(cp);
        }
        // Returning here skips the final end_run, so the sink gets nothing more after declining.
        if (!more) return;
    }
    // Takes the last word; whether the sink wants more no longer matters.
    runs.end_run();
}

void WordPieceTokenizer::word_pieces(const std::string& word, std::vector<std::string>& out) const {
    // Byte offsets of the word's code points, so sub-words never split one.
    std::vector<std::size_t> bounds;
    for (std::size_t pos = 0; pos < word.size();) {
        // A 101st code point makes the whole word one unknown token before any matching.
        if (bounds.size() == kMaxWordChars) {
            out.push_back(options_.unk_token);
            return;
        }
        bounds.push_back(pos);
        kolv_core::utils::decode_utf8(word, pos);
    }
    bounds.push_back(word.size());
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Greedy longest match. From each start, the longest rest of the word is tried first,
    // shrinking one code point at a time, and every piece after the first gets "##". Example:
    // "playing" with "play" and "##ing" in the vocabulary gives "play" and then "##ing".
    while (start + 1 < bounds.size()) {
        std::size_t end = bounds.size() - 1;
        std::string found;
        while (start < end) {
            std::string piece = (start > 0 ? "##" : "") + word.substr(bounds[start], bounds[end] - bounds[start]);
            if (ids_.count(piece) != 0) {
                found = std::move(piece);
                break;
            }
            --end;
        }
        // When no piece matches at some start, the pieces found so far are thrown away and the
        // whole word becomes one unknown token. They are collected apart for this reason.
        if (found.empty()) {
            out.push_back(options_.unk_token);
            return;
        }
        pieces.push_back(std::move(found));
        start = end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
}

std::vector<std::string> WordPieceTokenizer::tokenize(std::string_view text) const {
    std::vector<std::string> tokens;
    basic_tokens(text, [&](const std::string& word) {
        // tokenize reads the whole text; its sink never stops the pass.
        word_pieces(word, tokens);
        return true;
    });
    return tokens;
}

std::vector<TokenId> WordPieceTokenizer::encode_read_part(std::string_view text, std::size_t limit) const {
    std::vector<TokenId> ids;
    if (limit == 0) return ids;
    std::vector<std::string> pieces;
    basic_tokens(text, [&](const std::string& word) {
        word_pieces(word, pieces);
        for (const std::string& piece : pieces) {
            const auto found = ids_.find(piece);
            ids.push_back(found == ids_.end() ? unk_id_ : found->second);
        }
        pieces.clear();
        // Once the limit is reached, the sink stops the pass after this word. That word's pieces
        // may overshoot, and the resize below trims them.
        return ids.size() < limit;
    });
    if (ids.size() > limit) ids.resize(limit);
    return ids;
}

EncodedPair WordPieceTokenizer::build_pair(const std::vector<TokenId>& first, const std::vector<TokenId>& second) const {
    EncodedPair pair;
    // Three special ids per pair: [CLS] first [SEP] second [SEP].
    pair.input_ids.reserve(first.size() + second.size() + 3);
    pair.input_ids.push_back(cls_id_);
    pair.input_ids.insert(pair.input_ids.end(), first.begin(), first.end());
    pair.input_ids.push_back(sep_id_);
    // The zeros cover [CLS], the first text and its [SEP]; the resize then fills segment 1 for the
    // second text and the last [SEP]. Example: two and three tokens give eight ids, four of
    // segment 0 and four of segment 1.
    pair.token_type_ids.assign(pair.input_ids.size(), 0);
    pair.input_ids.insert(pair.input_ids.end(), second.begin(), second.end());
    pair.input_ids.push_back(sep_id_);
    pair.token_type_ids.resize(pair.input_ids.size(), 1);
    return pair;
}

}  // namespace kolv_inference::cross_encoder
