/*
 * Checks tokenize on its own: the text each token keeps once quotes, escapes and the '$' sigil are
 * removed, the kind chosen for numbers, parameters and quoted names, 1-based token positions,
 * which characters count as spacing, and which malformed inputs raise CypherSyntaxError.
 */
#include <gtest/gtest.h>

#include "kolv_graph/cypher/errors.hpp"
#include "kolv_graph/cypher/lexer.hpp"

namespace {

using kolv_graph::cypher::TokenKind;
using kolv_graph::cypher::tokenize;

TEST(CypherLexer, SplitsTokensWithPositions) {
    const auto tokens = tokenize("MATCH (n)-[*1..3]->(m)\n  WHERE n.x <= $p // note\nRETURN `a``b`, 'x\\u00e9', 1.5e2, .5");
    std::vector<std::string> texts;
    for (const auto& token : tokens) texts.push_back(token.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"MATCH", "(", "n", ")", "-", "[", "*", "1", "..", "3", "]", "-", ">", "(",
                                               "m", ")", "WHERE", "n", ".", "x", "<=", "p", "RETURN", "a`b", ",",
                                               "x\xC3\xA9", ",", "1.5e2", ",", ".5", ""}));
    EXPECT_EQ(tokens[7].kind, TokenKind::Integer);  // 1 of 1..3 is no float
    EXPECT_EQ(tokens[21].kind, TokenKind::Parameter);
    EXPECT_EQ(tokens[23].kind, TokenKind::QuotedIdentifier);
    EXPECT_EQ(tokens[27].kind, TokenKind::Float);
    EXPECT_EQ(tokens.back().kind, TokenKind::End);
    EXPECT_EQ(tokens[16].position.line, 2u);
    EXPECT_EQ(tokens[16].position.column, 3u);
    EXPECT_TRUE(tokens[16].is_keyword("where"));
    // A quoted identifier never matches a keyword, even against its own text.
    EXPECT_FALSE(tokens[23].is_keyword("a`b"));
}

TEST(CypherLexer, UnicodeWhitespaceSeparatesTokens) {
    // U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and the ASCII separators.
    const auto tokens = tokenize(
        "a\u00A0b\u1680c\u2000d\u200Ae\u2028f\u2029g\u202Fh\u205Fi\u3000j\x1Ck\x1Fl\v1\u00A0\u00E9");
    std::vector<std::string> texts;
    for (const auto& token : tokens) texts.push_back(token.text);
    // In "1", no-break space, "é" the space splits the digit from the letter; run together as in
    // 1abc the lexer raises instead.
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "1",
                                               "\u00E9", ""}));
    // Other characters beyond ASCII still belong to names.
    EXPECT_EQ(tokenize("\u00E9\u00E8")[0].text, "\u00E9\u00E8");
}

TEST(CypherLexer, RejectsBrokenTokens) {
    for (const char* text : {"'open", "`open", "/* open", "$", "1abc", "'\\u12'", "@"}) {
        EXPECT_THROW(tokenize(text), kolv_graph::cypher::CypherSyntaxError) << text;
    }
}

}  // namespace
