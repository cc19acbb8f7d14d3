// Tokens of a Cypher text, with their places for error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kolv_graph::cypher {

// 1-based line and column of a character of the text; `offset` is its byte offset.
struct Position {
    std::size_t offset = 0;
    std::size_t line = 1;
    std::size_t column = 1;
};

enum class TokenKind {
    Identifier,        // a name, or a keyword (keywords are told apart by the parser)
    QuotedIdentifier,  // `a name in backticks`, never a keyword
    Integer,
    Float,
    String,
    Parameter,  // $name; text is the name
    Symbol,     // punctuation and operators: ( ) [ ] { } , : . .. | * - + / % ^ = <> < <= > >= ;
    End,
};

struct Token {
    TokenKind kind;
    std::string text;  // decoded for strings and quoted identifiers, as written otherwise
    Position position;
    std::size_t end = 0;  // byte offset just past the token

    bool is_symbol(std::string_view symbol) const noexcept { return kind == TokenKind::Symbol && text == symbol; }
    // A bare identifier equal to the keyword without regard to ASCII case.
    bool is_keyword(std::string_view keyword) const noexcept;
};

// Splits the text into tokens ending with one End token; comments (// and /* */) and whitespace
// separate tokens. CypherSyntaxError for an unclosed string, comment or backtick name, a bad
// escape, or a character that starts no token.
std::vector<Token> tokenize(std::string_view text);

}  // namespace kolv_graph::cypher
