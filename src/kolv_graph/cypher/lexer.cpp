/*
 * Turns Cypher text into tokens by walking it byte by byte while keeping a Position of byte
 * offset, line and column. run alternates between skipping whitespace and comments and calling
 * next_token, which picks a scanner (name, number, string, quoted name, parameter or symbol) from
 * the first character. Each scanner moves here_ past what it reads and returns a Token stamped
 * with its start; run then records the end offset. Errors go through fail as CypherSyntaxError at
 * the place where the faulty construct began, such as the opening quote of an unclosed string.
 */
#include "kolv_graph/cypher/lexer.hpp"

#include <cctype>

#include "kolv_core/utils/text.hpp"
#include "kolv_graph/cypher/errors.hpp"

namespace kolv_graph::cypher {

namespace {

// Folds only ASCII letters through std::tolower, so for example "match" equals "MATCH". Texts of
// different byte length never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// openCypher's whitespace: Unicode's white space as the core reads it, but for NEL (U+0085), which
// openCypher leaves out, and with the Mongolian vowel separator (U+180E), which it keeps.
bool is_whitespace(char32_t c) noexcept {
    return c != 0x85 && (c == 0x180E || kolv_core::utils::is_whitespace(c));
}

// Bytes of the whitespace character at `at`, or 0.
std::size_t whitespace_length(std::string_view text, std::size_t at) noexcept {
    // decode_utf8 moves `end` past the character it decodes, so the difference is that character's
    // byte length.
    std::size_t end = at;
    const char32_t c = kolv_core::utils::decode_utf8(text, end);
    return is_whitespace(c) ? end - at : 0;
}

bool is_name_start(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    // Every byte of 0x80 or above counts as a name byte, lead and continuation alike, so any
    // non-ASCII letter can appear in a name without being decoded; at_name_part keeps Unicode
    // whitespace out.
    return std::isalpha(u) || c == '_' || u >= 0x80;
}

bool is_name_part(char c) noexcept {
    return is_name_start(c) || std::isdigit(static_cast<unsigned char>(c));
}

bool is_digit(char c) noexcept {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Writes the code point as 1 to 4 UTF-8 bytes. For example, U+00E9 takes the two-byte branch: 0xC0
// | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The final End token has empty text and ends where it starts, so its span is empty.
    std::vector<Token> run() {
        std::vector<Token> tokens;
        for (;;) {
            skip_space_and_comments();
            const Position start = here_;
            if (at_end()) {
                tokens.push_back({TokenKind::End, "", start, start.offset});
                return tokens;
            }
            Token token = next_token(start);
            token.end = here_.offset;
            tokens.push_back(std::move(token));
        }
    }

private:
    bool at_end() const noexcept { return here_.offset >= text_.size(); }
    char peek(std::size_t ahead = 0) const noexcept {
        const std::size_t at = here_.offset + ahead;
        return at < text_.size() ? text_[at] : '\0';
    }
    // A byte of a name here; Unicode whitespace ends a name even though its bytes are not ASCII.
    bool at_name_part() const noexcept {
        if (at_end() || !is_name_part(peek())) return false;
        return static_cast<unsigned char>(peek()) < 0x80 || whitespace_length(text_, here_.offset) == 0;
    }
    // Bytes of the form 10xxxxxx do not move the column, so a column counts code points. For
    // example, the two bytes of "é" take one column.
    void advance() noexcept {
        if (text_[here_.offset] == '\n') {
            ++here_.line;
            here_.column = 1;
        } else if ((static_cast<unsigned char>(text_[here_.offset]) & 0xC0) != 0x80) {
            ++here_.column;
        } else {
            // continuation bytes of one code point share its column
        }
        ++here_.offset;
    }
    [[noreturn]] void fail(const std::string& detail, const Position& at) const {
        throw CypherSyntaxError(detail, at.line, at.column);
    }

    void skip_space_and_comments() {
        while (!at_end()) {
            const char c = peek();
            // Whitespace is checked first because it can be several bytes long and may not start
            // with an ASCII byte.
            if (const std::size_t length = whitespace_length(text_, here_.offset)) {
                for (std::size_t i = 0; i < length; ++i) advance();
            } else if (c == '/' && peek(1) == '/') {
                while (!at_end() && peek() != '\n') advance();
            } else if (c == '/' && peek(1) == '*') {
                const Position start = here_;
                advance();
                advance();
                // peek returns '\0' past the end, so this test never reads out of range; the
                // at_end check inside the loop then reports the comment's opening position.
                while (!(peek() == '*' && peek(1) == '/')) {
                    if (at_end()) fail("unclosed comment", start);
                    advance();
                }
                advance();
                advance();
            } else {
                return;
            }
        }
    }

    Token next_token(const Position& start) {
        const char c = peek();
        if (is_name_start(c)) return name(start);
        // A leading dot followed by a digit starts a number, so ".5" lexes as a Float. "1..3"
        // yields Integer "1" and then "..", because number requires a digit right after the dot.
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number(start);
        if (c == '\'' || c == '"') return string(start);
        if (c == '`') return quoted_name(start);
        if (c == '$') return parameter(start);
        return symbol(start);
    }

    Token name(const Position& start) {
        while (at_name_part()) advance();
        return {TokenKind::Identifier, std::string(text_.substr(start.offset, here_.offset - start.offset)), start};
    }

    Token number(const Position& start) {
        bool is_float = false;
        while (is_digit(peek())) advance();
        if (peek() == '.' && is_digit(peek(1))) {
            is_float = true;
            advance();
            while (is_digit(peek())) advance();
        }
        // An exponent needs a digit after the 'e', or after a sign. The two advances consume the
        // 'e' and then either the sign or the first digit. For example, "2e+3" is a Float, while
        // "2e" is left for the check below.
        if ((peek() == 'e' || peek() == 'E') &&
            (is_digit(peek(1)) || ((peek(1) == '-' || peek(1) == '+') && is_digit(peek(2))))) {
            is_float = true;
            advance();
            advance();
            while (is_digit(peek())) advance();
        }
        // A number running straight into a name byte, as in "12abc" or "2e", is rejected instead
        // of being split into two tokens.
        if (at_name_part()) fail("invalid number", start);
        return {is_float ? TokenKind::Float : TokenKind::Integer,
                std::string(text_.substr(start.offset, here_.offset - start.offset)), start};
    }

    // Either quote character opens a string, and the other one is kept literally inside it. Raw
    // bytes, including newlines, are copied unchanged.
    Token string(const Position& start) {
        const char quote = peek();
        advance();
        std::string value;
        for (;;) {
            if (at_end()) fail("unclosed string", start);
            const char c = peek();
            if (c == quote) break;
            if (c == '\\') {
                escape(value);
            } else {
                value += c;
                advance();
            }
        }
        advance();
        return {TokenKind::String, std::move(value), start};
    }

    void escape(std::string& value) {
        // `at` is the position of the backslash, and error messages point there.
        const Position at = here_;
        advance();
        if (at_end()) fail("unclosed string", at);
        const char c = peek();
        advance();
        switch (c) {
            case '\\': value += '\\'; return;
            case '\'': value += '\''; return;
            case '"': value += '"'; return;
            case 'n': value += '\n'; return;
            case 't': value += '\t'; return;
            case 'r': value += '\r'; return;
            case 'b': value += '\b'; return;
            case 'f': value += '\f'; return;
            case 'u': value_of_unicode_escape(value, at); return;
            default: fail(std::string("invalid escape \\") + c, at);
        }
    }

    void value_of_unicode_escape(std::string& value, const Position& at) {
        char32_t code_point = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = peek();
            if (!std::isxdigit(static_cast<unsigned char>(h))) fail("invalid escape \\u: four hex digits expected", at);
            code_point = code_point * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                                    ? h - '0'
                                                                    : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
            advance();
        }
        append_utf8(value, code_point);
    }

    Token quoted_name(const Position& start) {
        advance();
        std::string value;
        for (;;) {
            if (at_end()) fail("unclosed backtick name", start);
            if (peek() == '`') {
                if (peek(1) != '`') break;
                // The first backtick of the pair is skipped and the second is appended as text.
                advance();  // `` stands for one backtick
            }
            value += peek();
            advance();
        }
        advance();
        // "``" on its own parses as an empty name and is rejected here.
        if (value.empty()) fail("empty backtick name", start);
        return {TokenKind::QuotedIdentifier, std::move(value), start};
    }

    Token parameter(const Position& start) {
        advance();
        const std::size_t name_start = here_.offset;
        while (at_name_part()) advance();
        if (here_.offset == name_start) fail("parameter name expected after $", start);
        return {TokenKind::Parameter, std::string(text_.substr(name_start, here_.offset - name_start)), start};
    }

    Token symbol(const Position& start) {
        // Two-character symbols are tried before single ones, so "<=" does not split into "<" and
        // "=", and ".." stays one token.
        static constexpr std::string_view two_char[] = {"..", "<>", "<=", ">=", "!="};
        const std::string_view rest = text_.substr(here_.offset);
        for (std::string_view candidate : two_char) {
            if (rest.substr(0, 2) == candidate) {
                advance();
                advance();
                return {TokenKind::Symbol, std::string(candidate), start};
            }
        }
        static constexpr std::string_view one_char = "()[]{},:.|*-+/%^=<>;";
        const char c = peek();
        // Non-ASCII bytes never reach this check, because next_token sends them to name first.
        if (one_char.find(c) == std::string_view::npos) fail(std::string("unexpected character '") + c + "'", start);
        advance();
        return {TokenKind::Symbol, std::string(1, c), start};
    }

    std::string_view text_;
    Position here_;
};

}  // namespace

bool Token::is_keyword(std::string_view keyword) const noexcept {
    // Only bare identifiers match, so a keyword written in backticks stays a plain name.
    return kind == TokenKind::Identifier && equals_ignoring_case(text, keyword);
}

std::vector<Token> tokenize(std::string_view text) {
    // Each call builds a fresh Lexer, so calls share no state.
    return Lexer(text).run();
}

}  // namespace kolv_graph::cypher
