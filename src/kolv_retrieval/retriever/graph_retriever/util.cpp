#include "kolv_retrieval/retriever/graph_retriever/util.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/logger_manager.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_retrieval::retriever::graph_retriever {

namespace {

constexpr char LOGGER_NAME[] = "kolv_retrieval.retriever.graph_retriever.util";

// Whitespace as the whole library counts it (kolv_core::utils::is_whitespace); PCRE2's own \s
// leaves out U+001C..U+001F.
constexpr std::string_view WHITESPACE =
    "[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}]";

const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> instance =
        kolv_core::utils::LoggerManager().get_logger(LOGGER_NAME);
    return instance;
}

[[noreturn]] void raise_regex_error(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    pcre2_get_error_message(code, buffer.data(), buffer.size());
    std::string message(reinterpret_cast<const char*>(buffer.data()));
    if (code <= PCRE2_ERROR_UTF8_ERR1 && code >= PCRE2_ERROR_UTF8_ERR21) {
        throw kolv_core::InvalidArgumentError(std::move(message));
    }
    throw kolv_core::RuntimeError(std::move(message));
}

PCRE2_SPTR subject_pointer(std::string_view text) {
    // PCRE2 rejects a null subject even when it is empty.
    return reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
}

struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const noexcept { pcre2_match_context_free(context); }
};

// Every pattern here runs in time linear in the text, so PCRE2's default match limit (10 million
// steps, reached by one match spanning a few megabytes) would only fail valid long texts.
pcre2_match_context* unlimited_match_context() {
    static const std::unique_ptr<pcre2_match_context, MatchContextDeleter> context = [] {
        std::unique_ptr<pcre2_match_context, MatchContextDeleter> created(pcre2_match_context_create(nullptr));
        if (!created) raise_regex_error(PCRE2_ERROR_NOMEMORY);
        pcre2_set_match_limit(created.get(), UINT32_MAX);
        return created;
    }();
    return context.get();
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// A compiled UTF-8 pattern with Unicode classes, read-only once built, so shared by all callers.
class Pattern {
public:
    Pattern(const std::string& text, std::uint32_t options) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(),
                              PCRE2_UTF | PCRE2_UCP | options, &error, &offset, nullptr);
        if (code_ == nullptr) raise_regex_error(error);
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The subject with the first match (every match when `global`) replaced by `replacement`, in
    // which $1.. name groups.
    std::string substitute(std::string_view subject, std::string_view replacement, bool global) const {
        const std::uint32_t options =
            PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | (global ? PCRE2_SUBSTITUTE_GLOBAL : 0u);
        std::string output(subject.size() + subject.size() / 4 + 32, '\0');
        PCRE2_SIZE length = output.size();
        int rc = run_substitute(subject, replacement, options, output, length);
        if (rc == PCRE2_ERROR_NOMEMORY) {  // `length` now holds the size needed
            output.assign(length, '\0');
            rc = run_substitute(subject, replacement, options, output, length);
        }
        if (rc < 0) raise_regex_error(rc);
        output.resize(length);
        return output;
    }

    // The subject with every match replaced by `replace(match)`. The pattern never matches empty.
    template <class Replace>
    std::string substitute_each(std::string_view subject, Replace replace) const {
        const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
            pcre2_match_data_create_from_pattern(code_, nullptr));
        if (!match) raise_regex_error(PCRE2_ERROR_NOMEMORY);
        std::string output;
        output.reserve(subject.size());
        PCRE2_SIZE offset = 0;
        std::uint32_t options = 0;  // the first match checks the UTF-8 of the whole subject
        for (;;) {
            const int rc = pcre2_match(code_, subject_pointer(subject), subject.size(), offset, options,
                                       match.get(), unlimited_match_context());
            if (rc == PCRE2_ERROR_NOMATCH) break;
            if (rc < 0) raise_regex_error(rc);
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
            output.append(subject.substr(offset, ovector[0] - offset));
            output += replace(subject.substr(ovector[0], ovector[1] - ovector[0]));
            offset = ovector[1];
            options = PCRE2_NO_UTF_CHECK;
        }
        output.append(subject.substr(offset));
        return output;
    }

private:
    int run_substitute(std::string_view subject, std::string_view replacement, std::uint32_t options,
                       std::string& output, PCRE2_SIZE& length) const {
        return pcre2_substitute(code_, subject_pointer(subject), subject.size(), 0, options, nullptr,
                                unlimited_match_context(), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(output.data()),
                                &length);
    }

    pcre2_code* code_ = nullptr;
};

// The pattern text with each \s replaced by the library's whitespace class.
std::string with_whitespace(std::string_view pattern) {
    std::string text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i).starts_with("\\s")) {
            text += WHITESPACE;
            ++i;
        } else {
            text += pattern[i];
        }
    }
    return text;
}

// The pattern text with each letter that Unicode case rules relate to characters beyond its own
// two cases given as a class of all of them: i with dotless i and dotted capital I, s with long
// s. PCRE2's caseless matching knows long s but not the two i's.
std::string with_case_equivalents(std::string_view pattern) {
    std::string text;
    for (const char c : pattern) {
        if (c == 'i') {
            text += "[i\\x{130}\\x{131}]";
        } else if (c == 's') {
            text += "[s\\x{17f}]";
        } else {
            text += c;
        }
    }
    return text;
}

// The module's five patterns, compiled once per process.
struct Patterns {
    const Pattern REMOVE_BACKTICKS_PATTERN{"`", 0};
    const Pattern NORMALIZE_WHITESPACE_PATTERN{with_whitespace("\\s+"), 0};
    const Pattern REMOVE_CYPHER_PREFIX_PATTERN{"^cypher", PCRE2_CASELESS};
    const Pattern CYPHER_KEYWORDS_PATTERN{with_case_equivalents("\\b(match|return|count|distinct|as)\\b"),
                                          PCRE2_CASELESS};
    const Pattern FIX_FORMATTING_PATTERN{
        with_whitespace("(\\{)\\s*(\\w+)\\s*:\\s*\"(.*?)\"\\s*(\\})"), 0};
};

const Patterns& patterns() {
    static const Patterns instance;
    return instance;
}

// Upper case of a keyword match. Besides ASCII letters, a match may hold U+017F (long s) and
// U+0131 (dotless i), whose upper cases are S and I, and U+0130 (dotted capital I), its own.
std::string upper_case_keyword(std::string_view word) {
    constexpr std::array<std::pair<std::string_view, char>, 2> UPPER_ASCII{{{"\u017F", 'S'}, {"\u0131", 'I'}}};
    std::string upper;
    upper.reserve(word.size());
    for (std::size_t i = 0; i < word.size();) {
        const auto special = std::find_if(UPPER_ASCII.begin(), UPPER_ASCII.end(),
                                          [&](const auto& entry) { return word.substr(i).starts_with(entry.first); });
        if (special != UPPER_ASCII.end()) {
            upper += special->second;
            i += special->first.size();
            continue;
        }
        const char c = word[i++];
        upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return upper;
}

// End of the last closing brace that follows a double quote and optional whitespace; every
// formatting match ends at such a brace. After whitespace normalisation a whitespace run is one
// blank.
std::size_t end_of_last_value_brace(std::string_view text) {
    for (std::size_t i = text.size(); i-- > 0;) {
        if (text[i] != '}') continue;
        if (i >= 1 && text[i - 1] == '"') return i + 1;
        if (i >= 2 && text[i - 1] == ' ' && text[i - 2] == '"') return i + 1;
    }
    return 0;
}

std::string remove_backticks(std::string_view query) {
    return patterns().REMOVE_BACKTICKS_PATTERN.substitute(query, "", true);
}

std::string normalize_whitespace(std::string_view query) {
    return patterns().NORMALIZE_WHITESPACE_PATTERN.substitute(query, " ", true);
}

std::string remove_cypher_prefix(std::string_view query) {
    return patterns().REMOVE_CYPHER_PREFIX_PATTERN.substitute(query, "", false);
}

std::string upper_case_keywords(std::string_view query) {
    return patterns().CYPHER_KEYWORDS_PATTERN.substitute_each(query, upper_case_keyword);
}

// Matching stops after the last brace a match can end at: the lazy value group would otherwise
// rescan the rest of the text from every later brace, which is quadratic on long texts.
std::string fix_formatting(std::string_view query) {
    const std::size_t end = end_of_last_value_brace(query);
    std::string fixed = patterns().FIX_FORMATTING_PATTERN.substitute(query.substr(0, end), "$1$2: \"$3\"$4", true);
    fixed.append(query.substr(end));
    return fixed;
}

}  // namespace

std::string clean_cypher_query(std::string_view query) {
    std::string current(query);  // the query as it stands before the step that runs
    try {
        current = remove_backticks(current);
        current = normalize_whitespace(current);
        current = remove_cypher_prefix(current);
        current = upper_case_keywords(current);
        current = fix_formatting(current);
        return std::string(kolv_core::utils::strip(current));
    } catch (const kolv_core::Error& error) {
        logger()->error("Invalid Cypher input query: {}\nError: {}", current, error.what());
        throw;
    }
}

}  // namespace kolv_retrieval::retriever::graph_retriever
