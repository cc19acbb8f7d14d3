/*
 * Checks parse on whole queries. A table of rejected inputs pins the exact CypherSyntaxError text,
 * including the 1-based line and column of the offending token. Further tests cover the limits on
 * expression depth, pattern size and text length, and what a successful parse yields: hop bounds,
 * direction, variable slots shared across patterns, RETURN columns and aliases resolved inside
 * ORDER BY. The deepest accepted expressions are also parsed inside
 * kolv_test::run_on_smallest_stack, so the parser's recursion per level must fit that stack.
 */
#include <gtest/gtest.h>

#include "kolv_graph/cypher/errors.hpp"
#include "kolv_graph/cypher/parser.hpp"
#include "support/smallest_stack.hpp"

namespace {

using kolv_graph::cypher::CypherSyntaxError;
using kolv_graph::cypher::parse;

// One row of the rejection table; braced rows fill name, cypher and message in that order, because
// the friend function declared among them is not a data member.
struct RejectedCase {
    const char* name;
    // Lets gtest print a failing row by its name instead of dumping the struct's bytes.
    friend void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }
    const char* cypher;
    const char* message;
};

// Parameterised fixture with no state of its own; each table row becomes one test instance.
class RejectedCypher : public testing::TestWithParam<RejectedCase> {};

// A row passes only if parse throws CypherSyntaxError and its what() text equals the row's message
// exactly, position prefix included.
TEST_P(RejectedCypher, FailsWithPositionedSyntaxError) {
    const RejectedCase& c = GetParam();
    try {
        parse(c.cypher);
        // Reached only when parse returns, so an accepted query fails the row; an exception of
        // another type escapes the catch and gtest reports that as a failure too.
        FAIL() << "accepted: " << c.cypher;
    } catch (const CypherSyntaxError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// Columns count characters from 1 and point at the token at fault: 'MATCH (n)' is 9 characters, so
// end of query sits at column 10 in NoReturn; in ColumnsCountOnUnicode SET stands at column 23
// although the UTF-8 é takes two bytes. Write clauses get the same refusal wherever they stand,
// even after RETURN, and unclosed brackets also name where they were opened. The final lambda
// turns each row's name into the test name suffix, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectedCypher,
    testing::ValuesIn(std::vector<RejectedCase>{
        {"Create", "CREATE (n:Person {name: 'Eve'})",
         "Cypher syntax error at line 1, column 1: CREATE is not allowed: queries may only read (MATCH ... RETURN)"},
        {"CreateAfterMatch", "MATCH (n) CREATE (m) RETURN m",
         "Cypher syntax error at line 1, column 11: CREATE is not allowed: queries may only read (MATCH ... RETURN)"},
        {"Merge", "MERGE (n {name: 'x'}) RETURN n",
         "Cypher syntax error at line 1, column 1: MERGE is not allowed: queries may only read (MATCH ... RETURN)"},
        {"Set", "MATCH (n) SET n.age = 1 RETURN n",
         "Cypher syntax error at line 1, column 11: SET is not allowed: queries may only read (MATCH ... RETURN)"},
        {"Delete", "MATCH (n) delete n",
         "Cypher syntax error at line 1, column 11: DELETE is not allowed: queries may only read (MATCH ... RETURN)"},
        {"DetachDelete", "MATCH (n)\nDETACH DELETE n",
         "Cypher syntax error at line 2, column 1: DETACH DELETE is not allowed: queries may only read (MATCH ... "
         "RETURN)"},
        {"Remove", "MATCH (n) REMOVE n.age RETURN n",
         "Cypher syntax error at line 1, column 11: REMOVE is not allowed: queries may only read (MATCH ... RETURN)"},
        {"LoadCsv", "LOAD CSV FROM 'file:///x.csv' AS row RETURN row",
         "Cypher syntax error at line 1, column 1: LOAD CSV is not allowed: queries may only read (MATCH ... RETURN)"},
        {"Foreach", "MATCH (n) FOREACH (x IN [1] | SET n.a = x) RETURN n",
         "Cypher syntax error at line 1, column 11: FOREACH is not allowed: queries may only read (MATCH ... RETURN)"},
        {"WriteAfterReturn", "MATCH (n) RETURN n\n  CREATE (m)",
         "Cypher syntax error at line 2, column 3: CREATE is not allowed: queries may only read (MATCH ... RETURN)"},
        {"Call", "CALL db.labels()", "Cypher syntax error at line 1, column 1: CALL is not supported"},
        {"With", "MATCH (n) WITH n RETURN n", "Cypher syntax error at line 1, column 11: WITH is not supported"},
        {"Unwind", "UNWIND [1, 2] AS x RETURN x", "Cypher syntax error at line 1, column 1: UNWIND is not supported"},
        {"OptionalMatch", "OPTIONAL MATCH (n) RETURN n",
         "Cypher syntax error at line 1, column 1: OPTIONAL MATCH is not supported"},
        {"Union", "MATCH (n) RETURN n UNION MATCH (m) RETURN m",
         "Cypher syntax error at line 1, column 20: UNION is not supported"},
        {"UnknownClause", "SELECT * FROM t", "Cypher syntax error at line 1, column 1: expected MATCH or RETURN, found 'SELECT'"},
        {"NoReturn", "MATCH (n)", "Cypher syntax error at line 1, column 10: expected MATCH or RETURN, found end of query"},
        {"Empty", "  ", "Cypher syntax error at line 1, column 3: expected MATCH or RETURN, found end of query"},
        {"UnclosedNode", "MATCH (n:Person RETURN n",
         "Cypher syntax error at line 1, column 17: expected ')' to close the node pattern opened at line 1, column 7, "
         "found 'RETURN'"},
        {"UnclosedRelation", "MATCH (a)-[r:KNOWS->(b) RETURN a",
         "Cypher syntax error at line 1, column 19: expected ']' to close the relation pattern opened at line 1, column "
         "11, found '-'"},
        {"UnclosedPropertyMap", "MATCH (n {name: 'x' RETURN n",
         "Cypher syntax error at line 1, column 21: expected '}' to close the property map opened at line 1, column 10, "
         "found 'RETURN'"},
        {"UnfinishedRelation", "MATCH (a)-[r]", "Cypher syntax error at line 1, column 14: expected '-' to close the relation "
                                                  "pattern, found end of query"},
        {"UnclosedString", "MATCH (n) RETURN n.name, 'abc",
         "Cypher syntax error at line 1, column 26: unclosed string"},
        {"UnclosedComment", "MATCH (n) /* note RETURN n", "Cypher syntax error at line 1, column 11: unclosed comment"},
        {"BadEscape", "RETURN 'a\\qb'", "Cypher syntax error at line 1, column 10: invalid escape \\q"},
        {"StrayCharacter", "MATCH (n) RETURN n # x", "Cypher syntax error at line 1, column 20: unexpected character '#'"},
        {"Arithmetic", "MATCH (n)\nWHERE n.age + 1 > 2 RETURN n",
         "Cypher syntax error at line 2, column 13: arithmetic is not supported"},
        {"ArithmeticOnParenthesis", "MATCH (n) WHERE (n) - 1 > 2 RETURN n",
         "Cypher syntax error at line 1, column 21: arithmetic is not supported"},
        {"PatternComprehension", "MATCH (a) RETURN [(a)-->(b) | b.name]",
         "Cypher syntax error at line 1, column 18: pattern comprehensions are not supported"},
        {"NamedPatternComprehension", "MATCH (a) RETURN [p = (a)-[:KNOWS]->() | p]",
         "Cypher syntax error at line 1, column 18: pattern comprehensions are not supported"},
        {"PatternPredicate", "MATCH (a) WHERE (a)-[:KNOWS]->() RETURN a",
         "Cypher syntax error at line 1, column 17: pattern expressions are not supported"},
        {"PatternPredicatePointingLeft", "MATCH (a) WHERE NOT (a:Person {name: 'x'})<--() RETURN a",
         "Cypher syntax error at line 1, column 21: pattern expressions are not supported"},
        {"UndefinedNameInSortExpression", "MATCH (n) RETURN n.name AS x ORDER BY y IS NULL",
         "Cypher syntax error at line 1, column 39: variable `y` is not defined"},
        {"UnboundedHops", "MATCH (a)-[*]->(b) RETURN b",
         "Cypher syntax error at line 1, column 12: a variable-length relation needs an upper bound of at most 5 hops, "
         "as in *1..3"},
        {"OpenUpperHops", "MATCH (a)-[*2..]->(b) RETURN b",
         "Cypher syntax error at line 1, column 16: a variable-length relation needs an upper bound of at most 5 hops, "
         "as in *1..3"},
        {"TooManyHops", "MATCH (a)-[*1..9]->(b) RETURN b",
         "Cypher syntax error at line 1, column 16: variable-length relations allow at most 5 hops"},
        {"HopsReversed", "MATCH (a)-[*3..2]->(b) RETURN b",
         "Cypher syntax error at line 1, column 12: the lower bound of hops exceeds the upper bound"},
        {"BothWays", "MATCH (a)<-[r]->(b) RETURN a",
         "Cypher syntax error at line 1, column 10: a relation pattern cannot point both ways"},
        {"UndefinedVariable", "MATCH (n) RETURN m", "Cypher syntax error at line 1, column 18: variable `m` is not defined"},
        {"NodeAndRelationVariable", "MATCH (a)-[a]->(b) RETURN a",
         "Cypher syntax error at line 1, column 10: variable `a` is bound both to a node and to a relation"},
        {"UnknownFunction", "MATCH (n) RETURN foo(n)", "Cypher syntax error at line 1, column 18: unknown function 'foo'"},
        {"WrongArity", "MATCH (n) RETURN id(n, n)", "Cypher syntax error at line 1, column 18: id() takes 1 argument"},
        {"CountInWhere", "MATCH (n) WHERE count(*) > 1 RETURN n",
         "Cypher syntax error at line 1, column 17: count(...) is only supported as a whole RETURN item"},
        {"DuplicateColumn", "MATCH (n) RETURN n.name AS x, n.age AS x",
         "Cypher syntax error at line 1, column 31: duplicate RETURN column 'x'"},
        {"NamedPath", "MATCH p = (a)-->(b) RETURN p", "Cypher syntax error at line 1, column 7: named paths are not supported"},
        {"NegativeLimit", "MATCH (n) RETURN n LIMIT -1",
         "Cypher syntax error at line 1, column 26: LIMIT expects a whole number or a parameter, found '-'"},
        {"NotEqualBang", "MATCH (n) WHERE n.name != 'x' RETURN n",
         "Cypher syntax error at line 1, column 24: '!=' is not Cypher; use '<>'"},
        {"SortAfterDistinct", "MATCH (n) RETURN DISTINCT n.name ORDER BY n.age",
         "Cypher syntax error at line 1, column 43: after DISTINCT or count, ORDER BY may only use returned columns"},
        {"MapLiteral", "MATCH (n) RETURN {a: 1}", "Cypher syntax error at line 1, column 18: map literals are not supported"},
        {"VariableInPropertyMap", "MATCH (a), (b {name: a.name}) RETURN b",
         "Cypher syntax error at line 1, column 22: property maps in patterns take only literals and parameters"},
        {"LabelAlternatives", "MATCH (n:A|B) RETURN n",
         "Cypher syntax error at line 1, column 11: label alternatives are not supported"},
        {"ListIndex", "MATCH (n) RETURN labels(n)[0]",
         "Cypher syntax error at line 1, column 27: list indexing and slicing are not supported"},
        {"CaseExpression", "MATCH (n) RETURN CASE WHEN true THEN 1 END",
         "Cypher syntax error at line 1, column 18: expected an expression, found 'CASE'"},
        {"TrailingText", "MATCH (n) RETURN n n", "Cypher syntax error at line 1, column 20: unexpected 'n' after RETURN"},
        {"HugeInteger", "RETURN 99999999999999999999",
         "Cypher syntax error at line 1, column 8: integer 99999999999999999999 is too large"},
        {"ColumnsCountOnUnicode", "MATCH (n {name: 'é'}) SET n.x = 1",
         "Cypher syntax error at line 1, column 23: SET is not allowed: queries may only read (MATCH ... RETURN)"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// A syntax error can be caught as kolv_core::InvalidArgumentError, and the dynamic_cast proves the
// object is still the CypherSyntaxError that carries line and column.
TEST(CypherSyntaxError, IsAnInvalidArgumentErrorWithPosition) {
    try {
        parse("MATCH (n)\n  MERGE (m)");
        FAIL();
    } catch (const kolv_core::InvalidArgumentError& error) {
        const auto* syntax = dynamic_cast<const CypherSyntaxError*>(&error);
        ASSERT_NE(syntax, nullptr);
        EXPECT_EQ(syntax->line(), 2u);
        EXPECT_EQ(syntax->column(), 3u);
    }
}

// Concatenates times copies of part; zero or a negative count gives an empty string.
std::string repeated(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// Each too_deep text passes the 200-level depth limit in a different way: parentheses, list
// brackets, repeated NOT, a long OR chain and nested comparisons. Brackets stay balanced, so the
// depth check and not a missing bracket is what must fail.
TEST(CypherParser, BoundsNestingAndPatternSize) {
    const std::vector<std::string> too_deep{
        "RETURN " + repeated("(", 5000) + "1" + repeated(")", 5000),
        "RETURN " + repeated("[", 5000) + repeated("]", 5000),
        "RETURN " + repeated("NOT ", 5000) + "true",
        "RETURN true" + repeated(" OR true", 5000),
        "RETURN " + repeated("(1 < ", 5000) + "1" + repeated(")", 5000),
    };
    // Each text must fail, and the message must name the depth limit rather than some other error
    // met on the way.
    for (const auto& text : too_deep) {
        try {
            parse(text);
            FAIL() << text.substr(0, 40);
        } catch (const CypherSyntaxError& error) {
            EXPECT_NE(std::string(error.what()).find("expression nested too deeply (at most 200 levels)"),
                      std::string::npos);
        }
    }
    // 150 ORs parse while 5000 fail, so an OR chain grows deeper with its length, unlike the
    // 5000-long comparison chain below, which is accepted.
    EXPECT_NO_THROW(parse("RETURN true" + repeated(" OR true", 150)));
    // A chain is one node, however long.
    EXPECT_NO_THROW(parse("RETURN 1" + repeated(" < 1", 5000)));
    // Every element counts, a variable met again as much as a new one.
    const std::vector<std::string> too_large{
        "MATCH (a)" + repeated("-->()", 5000) + " RETURN a",
        "MATCH (a)" + repeated(", (a)", 200) + " RETURN a",
        repeated("MATCH (a) ", 201) + "RETURN a",
        "MATCH (a)" + repeated("-->(a)", 100) + " RETURN a",
    };
    // The pattern budget is 200 elements over all MATCH clauses together: 5000 hops; 201 copies of
    // (a) in one MATCH; 201 MATCH clauses; and (a) followed by 100 '-->(a)', which is 101 nodes
    // and 100 relations, 201 elements for a single variable.
    for (const auto& text : too_large) {
        try {
            parse(text);
            FAIL() << text.substr(0, 40);
        } catch (const CypherSyntaxError& error) {
            EXPECT_NE(std::string(error.what()).find("too many nodes and relations in the patterns (at most 200)"),
                      std::string::npos);
        }
    }
    // One (a) plus 199 more is exactly 200 nodes, the largest pattern accepted.
    EXPECT_NO_THROW(parse("MATCH (a)" + repeated(", (a)", 199) + " RETURN a"));
}

TEST(CypherParser, DeepestExpressionsParseOnTheSmallestStack) {
    // Two levels under MAX_EXPRESSION_DEPTH, so these texts are accepted and only the stack they
    // run on is tested.
    const int levels = kolv_graph::cypher::MAX_EXPRESSION_DEPTH - 2;
    const auto nested = [&](const std::string& open, const std::string& close, int times) {
        return repeated(open, times) + "1" + repeated(close, times);
    };
    // One text per recursive path: lists, parentheses, function calls, a list plus a chain per
    // repeat (hence half the count), NOT, and an argument of count(DISTINCT ...) two brackets
    // shallower.
    const std::vector<std::string> texts{
        "RETURN " + nested("[", "]", levels),
        "RETURN " + nested("(", ")", levels),
        "RETURN " + nested("toLower(", ")", levels),
        "RETURN " + nested("[1 < ", " < 2]", levels / 2),  // a list and a chain a level
        "RETURN " + repeated("NOT ", levels) + "true",
        "MATCH (n) RETURN count(DISTINCT " + nested("[", "]", levels - 2) + ")",
    };
    // Every parse runs inside the reduced stack; an overflow there would crash rather than throw.
    kolv_test::run_on_smallest_stack([&] {
        for (const auto& text : texts) EXPECT_NO_THROW(parse(text)) << text.substr(0, 40);
    });
}

// Counts an expression node and, recursively through args, every node below it.
std::size_t tree_size(const kolv_graph::cypher::Expr& expr) {
    std::size_t size = 1;
    for (const auto& arg : expr.args) size += tree_size(*arg);
    return size;
}

// Each level wraps the text as '(n.k < previous < n.k)', a comparison chain whose middle operand
// is the whole previous level. Were that operand built into two separate comparisons, the tree
// would double at every level; building it once keeps the size linear.
TEST(CypherParser, BuildsEachOperandOfAComparisonChainOnce) {
    std::string condition = "n.k";
    for (int i = 0; i < 20; ++i) condition = "(n.k < " + condition + " < n.k)";
    const auto query = parse("MATCH (n) WHERE " + condition + " RETURN n");
    // Per level the chain and its two outer operands (a property of a variable each).
    EXPECT_EQ(tree_size(*query.matches[0].where), 20u * 5 + 2);
    // Traced: the innermost n.k is a property over a variable, 2 nodes at depth 2; each level adds
    // the chain node and two outer n.k of 2 nodes each, so 20 levels give 20 * 5 + 2 = 102 nodes
    // and depth 22, parentheses adding nothing.
    EXPECT_EQ(query.matches[0].where->depth, 20 + 2);
    // Depth counts what is built, so nesting goes as deep as the limit allows.
    for (int i = 20; i < 150; ++i) condition = "(n.k < " + condition + " < n.k)";
    // At 150 levels the depth is 152, still under 200, so this must parse.
    EXPECT_NO_THROW(parse("MATCH (n) WHERE " + condition + " RETURN n"));
}

TEST(CypherParser, BoundsTheTextLength) {
    std::string text = "RETURN 1";
    // resize pads with spaces, so only the length differs between the two parses.
    text.resize(65'536, ' ');
    EXPECT_NO_THROW(parse(text));
    text += ' ';
    try {
        parse(text);
        FAIL();
    } catch (const CypherSyntaxError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cypher syntax error at line 1, column 1: the query text is longer than 65536 bytes");
    }
}

TEST(CypherParser, UnicodeSpacesSeparateTokens) {
    // No-break space, line separator, ideographic space, narrow no-break space, thin space.
    const auto query = parse("MATCH\u00A0(n)\u2028RETURN\u3000n.name\u202FAS\u2009x");
    ASSERT_EQ(query.items.size(), 1u);
    EXPECT_EQ(query.items[0].column, "x");
    // text keeps the item's source spelling, while column takes the alias given after AS.
    EXPECT_EQ(query.items[0].text, "n.name");
}

// ORDER BY may use RETURN aliases inside larger expressions; each of the five sort keys wraps
// exactly one reference, which must resolve to a Column whose slot is the column's position: x is
// 0 and m is 1, not the MATCH variable n.
TEST(CypherParser, AliasesWithinSortExpressionsNameColumns) {
    using kolv_graph::cypher::ExprKind;
    const auto query = parse("MATCH (n) RETURN n.name AS x, n AS m ORDER BY x IS NULL, toLower(x), [x], m.k, m:Person");
    ASSERT_EQ(query.order_by.size(), 5u);
    for (const auto& item : query.order_by) {
        ASSERT_EQ(item.expr->args.size(), 1u);
        const auto& inner = *item.expr->args[0];
        EXPECT_EQ(inner.kind, ExprKind::Column);
        EXPECT_EQ(inner.slot, inner.name == "x" ? 0 : 1);
    }
}

TEST(CypherParser, ResolvesVariablesAndColumns) {
    const auto query = parse(
        "MATCH (a:Person {name: $n})-[r:KNOWS*1..3]->(b), (b)-[:WORKS_AT]-(c) "
        "RETURN DISTINCT a.name AS name, c ORDER BY name DESC SKIP 1 LIMIT $l");
    // Both comma-separated patterns belong to the single MATCH clause.
    ASSERT_EQ(query.matches.size(), 1u);
    ASSERT_EQ(query.matches[0].patterns.size(), 2u);
    const auto& first = query.matches[0].patterns[0];
    EXPECT_EQ(first.relations[0].min_hops, 1);
    EXPECT_EQ(first.relations[0].max_hops, 3);
    EXPECT_EQ(first.relations[0].direction, kolv_graph::cypher::Direction::Outgoing);
    // b names one slot in both patterns; the anonymous relation has a slot of its own.
    EXPECT_EQ(first.nodes[1].slot, query.matches[0].patterns[1].nodes[0].slot);
    // a, r, b, the anonymous WORKS_AT relation and c fill five slots; b, named in both patterns,
    // reuses one.
    EXPECT_EQ(query.slots.size(), 5u);
    EXPECT_TRUE(query.distinct);
    ASSERT_EQ(query.items.size(), 2u);
    EXPECT_EQ(query.items[0].column, "name");
    EXPECT_EQ(query.items[1].column, "c");
    // name here is the RETURN alias, so it resolves to a column rather than to a variable.
    EXPECT_EQ(query.order_by[0].expr->kind, kolv_graph::cypher::ExprKind::Column);
    EXPECT_TRUE(query.order_by[0].descending);
}

}  // namespace
