#include "kolv_inference/cross_encoder/wordpiece_tokenizer.hpp"

#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_inference::cross_encoder {

namespace {

constexpr std::size_t kMaxWordChars = 100;
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool is_chinese(char32_t cp) noexcept {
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
    return c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_CF || c == UTF8PROC_CATEGORY_CS ||
           c == UTF8PROC_CATEGORY_CO || c == UTF8PROC_CATEGORY_CN;
}

bool is_space(char32_t cp) noexcept {
    return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || category(cp) == UTF8PROC_CATEGORY_ZS;
}

// ASCII symbols such as '$' and '^' split words too, though Unicode does not class them as punctuation.
bool is_punctuation(char32_t cp) noexcept {
    if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) || (cp >= 123 && cp <= 126)) {
        return true;
    }
    const auto c = category(cp);
    return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

void append_utf8(char32_t cp, std::string& out) {
    utf8proc_uint8_t buffer[4];
    const auto size = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
}

// The code points of a text, cleaned: control characters and invalid bytes dropped, white space
// made a blank, Chinese characters set apart by blanks.
std::u32string cleaned(std::string_view text, bool split_chinese) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = kolv_core::utils::decode_utf8(text, pos);
        if (cp == 0 || cp == 0xFFFD || cp == kInvalid || is_control(cp)) continue;
        if (is_space(cp)) {
            out.push_back(U' ');
        } else if (split_chinese && is_chinese(cp)) {
            out.append({U' ', cp, U' '});
        } else {
            out.push_back(cp);
        }
    }
    return out;
}

// Canonical decomposition without the non-spacing marks: "é" becomes "e".
void append_without_accents(char32_t cp, std::u32string& out) {
    utf8proc_int32_t decomposed[8];
    int last_boundclass = 0;
    const auto count = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), decomposed, 8,
                                               UTF8PROC_DECOMPOSE, &last_boundclass);
    if (count < 0 || count > 8) {
        out.push_back(cp);
        return;
    }
    for (utf8proc_ssize_t i = 0; i < count; ++i) {
        if (category(static_cast<char32_t>(decomposed[i])) != UTF8PROC_CATEGORY_MN) {
            out.push_back(static_cast<char32_t>(decomposed[i]));
        }
    }
}

std::string token_option(const nlohmann::json& config, const char* key, const std::string& fallback) {
    if (!config.contains(key)) return fallback;
    const auto& value = config[key];
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.contains("content") && value["content"].is_string()) {
        return value["content"].get<std::string>();
    }
    return fallback;
}

WordPieceOptions read_options(const std::filesystem::path& file) {
    WordPieceOptions options;
    std::ifstream in(file);
    if (!in) return options;
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& error) {
        throw kolv_core::InvalidArgumentError("Bad tokenizer configuration " + file.string() + ": " + error.what(),
                                              nullptr);
    }
    if (!config.is_object()) return options;
    if (config.contains("do_lower_case") && config["do_lower_case"].is_boolean()) {
        options.lower_case = config["do_lower_case"].get<bool>();
    }
    if (config.contains("strip_accents") && config["strip_accents"].is_boolean()) {
        options.strip_accents = config["strip_accents"].get<bool>();
    }
    if (config.contains("tokenize_chinese_chars") && config["tokenize_chinese_chars"].is_boolean()) {
        options.tokenize_chinese_chars = config["tokenize_chinese_chars"].get<bool>();
    }
    options.unk_token = token_option(config, "unk_token", options.unk_token);
    options.cls_token = token_option(config, "cls_token", options.cls_token);
    options.sep_token = token_option(config, "sep_token", options.sep_token);
    options.pad_token = token_option(config, "pad_token", options.pad_token);
    return options;
}

std::vector<std::string> read_vocab(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw kolv_core::InvalidArgumentError("Cannot open the vocabulary " + file.string() + ".", nullptr);
    std::vector<std::string> vocab;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        vocab.push_back(std::move(line));
    }
    return vocab;
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, WordPieceOptions options)
    : vocab_(std::move(vocab)), options_(std::move(options)) {
    for (std::size_t i = 0; i < vocab_.size(); ++i) ids_.emplace(vocab_[i], static_cast<TokenId>(i));
    unk_id_ = id_of(options_.unk_token);
    cls_id_ = id_of(options_.cls_token);
    sep_id_ = id_of(options_.sep_token);
    pad_id_ = id_of(options_.pad_token);
}

WordPieceTokenizer WordPieceTokenizer::load(const std::filesystem::path& folder) {
    return WordPieceTokenizer(read_vocab(folder / "vocab.txt"), read_options(folder / "tokenizer_config.json"));
}

TokenId WordPieceTokenizer::id_of(const std::string& token) const {
    const auto found = ids_.find(token);
    if (found == ids_.end()) {
        throw kolv_core::InvalidArgumentError("The vocabulary has no special token '" + token + "'.", nullptr);
    }
    return found->second;
}

std::vector<std::string> WordPieceTokenizer::basic_tokens(std::string_view text) const {
    const bool strip = options_.strip_accents.value_or(options_.lower_case);
    std::vector<std::string> tokens;
    std::u32string word;
    const auto flush_word = [&] {
        // Punctuation splits a word into its runs and stands alone.
        std::string current;
        for (const char32_t cp : word) {
            if (is_punctuation(cp)) {
                if (!current.empty()) tokens.push_back(std::move(current));
                current.clear();
                std::string mark;
                append_utf8(cp, mark);
                tokens.push_back(std::move(mark));
            } else {
                append_utf8(cp, current);
            }
        }
        if (!current.empty()) tokens.push_back(std::move(current));
        word.clear();
    };
    for (char32_t cp : cleaned(text, options_.tokenize_chinese_chars)) {
        if (kolv_core::utils::is_whitespace(cp)) {
            flush_word();
            continue;
        }
        if (options_.lower_case) cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
        if (strip) {
            append_without_accents(cp, word);
        } else {
            word.push_back(cp);
        }
    }
    flush_word();
    return tokens;
}

void WordPieceTokenizer::word_pieces(const std::string& word, std::vector<std::string>& out) const {
    // Byte offsets of the word's code points, so sub-words never split one.
    std::vector<std::size_t> bounds;
    for (std::size_t pos = 0; pos < word.size();) {
        bounds.push_back(pos);
        kolv_core::utils::decode_utf8(word, pos);
    }
    bounds.push_back(word.size());
    if (bounds.size() - 1 > kMaxWordChars) {
        out.push_back(options_.unk_token);
        return;
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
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
    for (const std::string& word : basic_tokens(text)) word_pieces(word, tokens);
    return tokens;
}

std::vector<TokenId> WordPieceTokenizer::encode(std::string_view text) const {
    std::vector<TokenId> ids;
    for (const std::string& token : tokenize(text)) {
        const auto found = ids_.find(token);
        ids.push_back(found == ids_.end() ? unk_id_ : found->second);
    }
    return ids;
}

EncodedPair WordPieceTokenizer::build_pair(const std::vector<TokenId>& first, const std::vector<TokenId>& second) const {
    EncodedPair pair;
    pair.input_ids.reserve(first.size() + second.size() + 3);
    pair.input_ids.push_back(cls_id_);
    pair.input_ids.insert(pair.input_ids.end(), first.begin(), first.end());
    pair.input_ids.push_back(sep_id_);
    pair.token_type_ids.assign(pair.input_ids.size(), 0);
    pair.input_ids.insert(pair.input_ids.end(), second.begin(), second.end());
    pair.input_ids.push_back(sep_id_);
    pair.token_type_ids.resize(pair.input_ids.size(), 1);
    return pair;
}

}  // namespace kolv_inference::cross_encoder
