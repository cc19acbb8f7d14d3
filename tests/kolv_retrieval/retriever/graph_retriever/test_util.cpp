/*
 * Checks clean_cypher_query through its outputs: the cases show it removes code fences and one
 * leading "cypher" prefix, upper-cases MATCH, RETURN, AS, DISTINCT and COUNT when they stand as
 * whole words, collapses whitespace, drops backticks and tightens the spacing around the first key
 * of a brace. Each parameterized case runs under a LogCapture on the util logger and must log
 * nothing. The failure test requires text that is not UTF-8 to raise InvalidArgumentError after
 * exactly one error line.
 */
#include "kolv_retrieval/retriever/graph_retriever/util.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "support/log_capture.hpp"

namespace {

using kolv_retrieval::retriever::graph_retriever::clean_cypher_query;

// Must match the logger the util code writes to, or the captures would see nothing and the "no
// records" checks would pass vacuously.
constexpr char LOGGER_NAME[] = "kolv_retrieval.retriever.graph_retriever.util";

// The name is used both to print a failing parameter and to build the test name at each
// instantiation, so it must be a valid identifier and unique within its suite.
struct CleanCase {
    const char* name;
    std::string query;
    std::string expected;
    // Printing only the name keeps gtest from dumping the 200000-character long_value query on
    // failure.
    friend void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }
};

class CleanCypherQueryTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanCypherQueryTest, Cleans) {
    // Created before the call so anything logged while cleaning is recorded; a successful clean
    // must log nothing.
    const kolv_test::LogCapture capture(LOGGER_NAME);
    EXPECT_EQ(clean_cypher_query(GetParam().query), GetParam().expected);
    EXPECT_TRUE(capture.records().empty());
}

// Prefix removal ignores case and word boundaries ("Cypherish" keeps "ish") and strips only one
// "cypher". It applies only when the word opens the text: a leading newline or ideographic space
// keeps the word, while the fence is still removed. A "cypher" later in the query is untouched.
INSTANTIATE_TEST_SUITE_P(
    Fences, CleanCypherQueryTest,
    ::testing::Values(
        CleanCase{"fenced_answer", "```cypher\nmatch (p:Person) return p.name as name\n```",
                  "MATCH (p:Person) RETURN p.name AS name"},
        CleanCase{"newline_before_fence_keeps_word", "\n```cypher\nmatch (p) return p\n```",
                  "cypher MATCH (p) RETURN p"},
        CleanCase{"ideographic_space_before_word_keeps_it", "\u3000cypher match (p) return p",
                  "cypher MATCH (p) RETURN p"},
        CleanCase{"prefix_needs_no_word_boundary", "Cypherish MATCH (n) RETURN n", "ish MATCH (n) RETURN n"},
        CleanCase{"prefix_any_case", "CYPHER match (n) return n", "MATCH (n) RETURN n"},
        CleanCase{"prefix_removed_once", "cypher cypher match (n)", "cypher MATCH (n)"},
        CleanCase{"later_cypher_stays", "MATCH (n:cypher) RETURN n.cypher", "MATCH (n:cypher) RETURN n.cypher"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Keywords, CleanCypherQueryTest,
    ::testing::Values(
        CleanCase{"inside_quoted_value", "match (p {name: \"Count Basie\"}) return p",
                  "MATCH (p {name: \"COUNT Basie\"}) RETURN p"},
        CleanCase{"after_a_dot", "match (n) return n.as", "MATCH (n) RETURN n.AS"},
        CleanCase{"mixed_case_and_distinct", "MaTcH (n) ReTuRn Distinct n", "MATCH (n) RETURN DISTINCT n"},
        CleanCase{"other_keywords_keep_case", "match (n) where n.x = 1 with n order by n.x return n",
                  "MATCH (n) where n.x = 1 with n order by n.x RETURN n"},
        CleanCase{"words_containing_keywords", "match (n) return n.matches, n.counter, n.has_as",
                  "MATCH (n) RETURN n.matches, n.counter, n.has_as"},
        CleanCase{"joined_to_letter_digit_underscore", "return xas, as1, _as, as_, count2",
                  "RETURN xas, as1, _as, as_, count2"},
        CleanCase{"joined_to_non_ascii_letters", "return éas, asé, 数as, countñ, as",
                  "RETURN éas, asé, 数as, countñ, AS"},
        CleanCase{"joined_to_non_ascii_digit", "return \u0661as, as\u0661", "RETURN \u0661as, as\u0661"},
        CleanCase{"next_to_non_word_non_ascii", "return «as» count\u200B", "RETURN «AS» COUNT\u200B"},
        CleanCase{"long_s_folds_to_s", "return n a\u017F x, di\u017Ftinct", "RETURN n AS x, DISTINCT"},
        // Dotless i upper-cases to I; dotted capital I is its own upper case.
        CleanCase{"dotless_i_folds_to_i", "return d\u0131st\u0131nct x", "RETURN DISTINCT x"},
        CleanCase{"dotted_capital_i_folds_to_i", "return d\u0130st\u0130nct x", "RETURN D\u0130ST\u0130NCT x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Any whitespace run becomes one space, even inside quotes. That includes tab, no-break and
// ideographic spaces, CR/LF, form feed, vertical tab, the \x1c–\x1f separators and the line
// separator. The result is trimmed, so blank input yields "". A zero-width space is not
// whitespace.
INSTANTIATE_TEST_SUITE_P(
    Whitespace, CleanCypherQueryTest,
    ::testing::Values(
        CleanCase{"inside_quoted_value", "MATCH (p {name: \"Ann  \tLee\u00A0Smith\u3000Jr\"})",
                  "MATCH (p {name: \"Ann Lee Smith Jr\"})"},
        CleanCase{"line_breaks_and_runs", "MATCH (n)\r\n\n   RETURN\f\vn", "MATCH (n) RETURN n"},
        CleanCase{"information_separators", "MATCH\x1c(n)\x1f" "RETURN n", "MATCH (n) RETURN n"},
        CleanCase{"zero_width_space_is_not_whitespace", "RETURN\u200Bn", "RETURN\u200Bn"},
        CleanCase{"empty", "", ""},
        CleanCase{"blanks_only", "   ", ""},
        CleanCase{"unicode_blanks_only", "\u00A0\u3000\t\u2028", ""},
        CleanCase{"fence_only", "```", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Backticks are removed everywhere, even inside quoted values. The brace rewrite spans from an
// opening brace to the nearest quote-then-brace. It turns "{ key :\"" into "{key: \"" and drops
// the spaces before the final "}". If a number ends the brace, the span runs on to a later quoted
// close. The long and repeated inputs must still reach the expected result.
INSTANTIATE_TEST_SUITE_P(
    BackticksAndBraces, CleanCypherQueryTest,
    ::testing::Values(
        CleanCase{"escaped_names", "MATCH (`my node`:`Person`) RETURN `my node`.`full name`",
                  "MATCH (my node:Person) RETURN my node.full name"},
        CleanCase{"backticks_in_quoted_value", "MATCH (p {name: \"a`b\"})", "MATCH (p {name: \"ab\"})"},
        CleanCase{"loose_brace", "MATCH (p { name :\"Ann\" }) RETURN p", "MATCH (p {name: \"Ann\"}) RETURN p"},
        CleanCase{"non_ascii_key", "MATCH (p {名前:\"Ann\"})", "MATCH (p {名前: \"Ann\"})"},
        CleanCase{"number_last_left_alone", "MATCH (p { name :\"Ann\", age: 30 }) RETURN p",
                  "MATCH (p { name :\"Ann\", age: 30 }) RETURN p"},
        CleanCase{"number_last_runs_to_later_brace",
                  "MATCH (p { name :\"Ann\", age: 30}) MATCH (q { title: \"X\" }) RETURN p",
                  "MATCH (p {name: \"Ann\", age: 30}) MATCH (q { title: \"X\"}) RETURN p"},
        CleanCase{"two_quoted_pairs", "MATCH (p { name : \"Ann\" , city :  \"Oslo\" })",
                  "MATCH (p {name: \"Ann\" , city : \"Oslo\"})"},
        CleanCase{"two_braces_in_a_row", "MATCH (a { name:\"A\" })-[:R]->(b {  id :\"B\"  }) RETURN a",
                  "MATCH (a {name: \"A\"})-[:R]->(b {id: \"B\"}) RETURN a"},
        CleanCase{"value_runs_past_brace_without_quote", "{ a: \"x }, { b: \"y\" }",
                  "{a: \"x }, { b: \"y\"}"},
        CleanCase{"empty_quoted_value", "MATCH (p {name:\"\"})", "MATCH (p {name: \"\"})"},
        CleanCase{"unclosed_value_left_alone", "MATCH (p {name: \"Ann) RETURN p", "MATCH (p {name: \"Ann) RETURN p"},
        CleanCase{"long_value", "{k:\"" + std::string(200000, 'x') + "\" }", "{k: \"" + std::string(200000, 'x') + "\"}"},
        CleanCase{"many_open_values_then_one_close",
                  [] {
                      // 5000 openings that are never closed, followed by a single
                      // quote-space-brace at the end.
                      std::string text;
                      for (int i = 0; i < 5000; ++i) text += "{ a: \"v\", ";
                      return text + "\" }";
                  }(),
                  [] {
                      // Only the first opening is rewritten, which is why the loop starts at 1.
                      // The other 4999 stay as written, and the final quote-space-brace loses its
                      // space.
                      std::string text = "{a: \"v\", ";
                      for (int i = 1; i < 5000; ++i) text += "{ a: \"v\", ";
                      return text + "\"}";
                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

// Text that is not UTF-8 makes the first step fail: logged with the input, raised unchanged.
TEST(CleanCypherQueryFailureTest, InvalidUtf8IsLoggedAndRaised) {
    for (const std::string& query : {std::string("MATCH (n) RETURN \xff"), std::string("RETURN \xe4\xb8"),
                                    std::string("\xc0\x80 MATCH (n)")}) {
        // A fresh capture per input, so the counts below cover only this query.
        const kolv_test::LogCapture capture(LOGGER_NAME);
        try {
            clean_cypher_query(query);
            // Reached only if no exception was thrown; an exception of another type escapes the
            // try and fails the test.
            FAIL() << "no error";
        } catch (const kolv_core::InvalidArgumentError& error) {
            EXPECT_FALSE(std::string(error.what()).empty());
            const auto lines = capture.texts(spdlog::level::err);
            ASSERT_EQ(lines.size(), 1u);
            // The error line holds the raw input and the exception text, separated by a newline.
            EXPECT_EQ(lines[0], "Invalid Cypher input query: " + query + "\nError: " + error.what());
            // The whole capture holds just the one record, so nothing was logged at any other
            // level.
            EXPECT_EQ(capture.records().size(), 1u);
        }
    }
}

}  // namespace
