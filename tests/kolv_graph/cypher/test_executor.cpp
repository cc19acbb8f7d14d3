/*
 * Exercises the Cypher executor end to end through a store's structured_query. One table of
 * queries lists the rows each must return, and another lists the exact runtime error each must
 * raise. Guard tests build stores with chosen ExecutionLimits and check which budget stops a
 * query. Rows are compared as quoted text, so each expected string fixes both the values and the
 * column order. Some budget tests call parse and execute directly with their own Budget to read
 * back the steps, work and bytes charged. store_of builds larger synthetic graphs where the
 * six-node fixture is too small.
 */
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_graph/cypher/executor.hpp"
#include "kolv_graph/cypher/parser.hpp"
#include "kolv_graph/graph_fixture.hpp"
#include "support/smallest_stack.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_graph_test::quoted;

// One row-table case: the query, its parameters and the expected rows in output order, rendered as
// quoted renders them. PrintTo is a friend function, not a data member, so brace initialisation
// still fills name, cypher, params and rows in that order. It makes gtest print only the case
// name.
struct QueryCase {
    const char* name;
    friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }
    const char* cypher;
    Dict params;
    std::vector<std::string> rows;
};

// Null handling traced: for Dave, p.age > 28 is null and NOT null stays null, so NotOfNullDropsRow
// keeps only Bob. In ChainLinksJoinedByAnd, 3 < 2 < 'x' is false AND null, which is false, while 1
// < 2 < 'x' is true AND null, which is null. CountDistinctAndNonNull sees 6 undirected KNOWS rows
// in which Alice, Bob and Carol each stand as q twice; only Alice and Carol have a city, so
// count(q.city) is 4. LargeIntegersAgainstFloatsExactly compares 2^53 + 1 with a double exactly
// rather than after rounding.
std::vector<QueryCase> query_cases() {
    // As the expected rows show, the fixture holds the people Alice, Bob, Carol and Dave and the
    // companies Acme and Globex, six nodes in all. KNOWS forms the cycle Alice to Bob to Carol to
    // Alice, Dave has a LIKES self loop, and Dave has no age. Worked counts: an undirected KNOWS
    // pattern meets each of the three relations from both ends, giving 6. Two KNOWS patterns in
    // one MATCH give 3 times 3, minus the 3 pairings of a relation with itself, which is 6. In
    // separate MATCH clauses all 9 pairings remain.
    return {
        {"PropertyMapThroughIndex", "MATCH (p:Person {name: 'Alice'}) RETURN p.age", {}, {"{'p.age': 30}"}},
        {"WhereComparison", "MATCH (p:Person) WHERE p.age > 28 RETURN p.name ORDER BY p.name", {},
         {"{'p.name': 'Alice'}", "{'p.name': 'Carol'}"}},
        {"ComparisonWithNullDropsRow", "MATCH (p:Person) WHERE p.age < 100 RETURN p.name ORDER BY p.name", {},
         {"{'p.name': 'Alice'}", "{'p.name': 'Bob'}", "{'p.name': 'Carol'}"}},
        {"NotOfNullDropsRow", "MATCH (p:Person) WHERE NOT p.age > 28 RETURN p.name", {}, {"{'p.name': 'Bob'}"}},
        {"IsNull", "MATCH (p:Person) WHERE p.age IS NULL RETURN p.name", {}, {"{'p.name': 'Dave'}"}},
        {"IsNotNull", "MATCH (p:Person) WHERE p.city IS NOT NULL RETURN p.name ORDER BY p.name", {},
         {"{'p.name': 'Alice'}", "{'p.name': 'Carol'}"}},
        {"Outgoing", "MATCH (a:Person)-[:KNOWS]->(b:Person {name: 'Bob'}) RETURN a.name", {}, {"{'a.name': 'Alice'}"}},
        {"Incoming", "MATCH (a {name: 'Bob'})<-[:KNOWS]-(b) RETURN b.name", {}, {"{'b.name': 'Alice'}"}},
        {"Undirected", "MATCH (a {name: 'Bob'})-[:KNOWS]-(b) RETURN b.name ORDER BY b.name", {},
         {"{'b.name': 'Alice'}", "{'b.name': 'Carol'}"}},
        {"UndirectedMatchesEachRelationBothWays", "MATCH (a:Person)-[r:KNOWS]-(b:Person) RETURN count(*) AS n", {},
         {"{'n': 6}"}},
        {"UndirectedSelfLoopOnce", "MATCH (a {name: 'Dave'})-[r:LIKES]-(b) RETURN b.name", {}, {"{'b.name': 'Dave'}"}},
        {"VariableLength", "MATCH (a {name: 'Alice'})-[:KNOWS*1..2]->(b) RETURN b.name ORDER BY b.name", {},
         {"{'b.name': 'Bob'}", "{'b.name': 'Carol'}"}},
        {"VariableLengthUsesEachRelationOnce", "MATCH (a {name: 'Alice'})-[:KNOWS*1..5]->(b) RETURN b.name", {},
         {"{'b.name': 'Bob'}", "{'b.name': 'Carol'}", "{'b.name': 'Alice'}"}},
        {"VariableLengthZeroHops", "MATCH (a {name: 'Dave'})-[:WORKS_AT*0..1]-(b) RETURN b.name ORDER BY b.name", {},
         {"{'b.name': 'Dave'}", "{'b.name': 'Globex'}"}},
        {"VariableLengthListInPatternOrder", "MATCH (x)-[r:KNOWS*2]->(a {name: 'Carol'}) RETURN x.name, r", {},
         {"{'x.name': 'Alice', 'r': [{'label': 'KNOWS', 'source_id': 'Alice', 'target_id': 'Bob', 'since': 2010}, "
          "{'label': 'KNOWS', 'source_id': 'Bob', 'target_id': 'Carol', 'since': 2015}]}"}},
        {"RelationOnceAcrossPatternsOfOneMatch", "MATCH (a)-[r1:KNOWS]->(b), (c)-[r2:KNOWS]->(d) RETURN count(*) AS n",
         {}, {"{'n': 6}"}},
        {"SeveralMatchClausesMayReuseRelations", "MATCH (a)-[:KNOWS]->(b) MATCH (c)-[:KNOWS]->(d) RETURN count(*) AS n",
         {}, {"{'n': 9}"}},
        {"JoinOfPatterns",
         "MATCH (p:Person)-[:WORKS_AT]->(c:Company), (p)-[:KNOWS]->(q) WHERE c.name = 'Acme' "
         "RETURN p.name, q.name ORDER BY p.name",
         {}, {"{'p.name': 'Alice', 'q.name': 'Bob'}", "{'p.name': 'Bob', 'q.name': 'Carol'}"}},
        {"NodeValue", "MATCH (c:Company {name: 'Acme'}) RETURN c", {},
         {"{'c': {'id': 'Acme', 'label': 'Company', 'name': 'Acme', 'founded': 1990}}"}},
        {"RelationValue", "MATCH (:Person {name: 'Alice'})-[r:KNOWS]->() RETURN r", {},
         {"{'r': {'label': 'KNOWS', 'source_id': 'Alice', 'target_id': 'Bob', 'since': 2010}}"}},
        {"DistinctKeepsOneNullSortedLast", "MATCH (p:Person) RETURN DISTINCT p.city AS city ORDER BY city", {},
         {"{'city': 'Berlin'}", "{'city': 'Paris'}", "{'city': None}"}},
        {"NullsFirstDescending", "MATCH (p:Person) RETURN p.name, p.age ORDER BY p.age DESC", {},
         {"{'p.name': 'Dave', 'p.age': None}", "{'p.name': 'Carol', 'p.age': 35}", "{'p.name': 'Alice', 'p.age': 30}",
          "{'p.name': 'Bob', 'p.age': 25}"}},
        {"SeveralSortKeys",
         "MATCH (p:Person)-[:WORKS_AT]->(c) RETURN c.name AS company, p.name AS person ORDER BY company DESC, person",
         {},
         {"{'company': 'Globex', 'person': 'Carol'}", "{'company': 'Globex', 'person': 'Dave'}",
          "{'company': 'Acme', 'person': 'Alice'}", "{'company': 'Acme', 'person': 'Bob'}"}},
        {"SortByExpressionNotReturned", "MATCH (p:Person) WHERE p.age IS NOT NULL RETURN p.name ORDER BY p.age DESC",
         {}, {"{'p.name': 'Carol'}", "{'p.name': 'Alice'}", "{'p.name': 'Bob'}"}},
        {"SkipAndLimit", "MATCH (p:Person) RETURN p.name ORDER BY p.name SKIP 1 LIMIT 2", {},
         {"{'p.name': 'Bob'}", "{'p.name': 'Carol'}"}},
        {"LimitWithoutOrder", "MATCH (p:Person) RETURN p.name LIMIT 2", {}, {"{'p.name': 'Alice'}", "{'p.name': 'Bob'}"}},
        {"PagingParameters", "MATCH (p:Person) RETURN p.name ORDER BY p.name SKIP $s LIMIT $l", {{"s", 3}, {"l", 5}},
         {"{'p.name': 'Dave'}"}},
        {"ParameterList", "MATCH (p:Person) WHERE p.name IN $names RETURN p.name ORDER BY p.name",
         {{"names", Value::list({"Bob", "Dave", "Zed"})}}, {"{'p.name': 'Bob'}", "{'p.name': 'Dave'}"}},
        {"ParameterInPropertyMap", "MATCH (p:Person {name: $who}) RETURN p.age AS age", {{"who", "Carol"}},
         {"{'age': 35}"}},
        {"TextTests",
         "MATCH (p:Person) WHERE p.name STARTS WITH 'A' OR p.name ENDS WITH 'ol' OR p.name CONTAINS 'av' "
         "RETURN p.name ORDER BY p.name",
         {}, {"{'p.name': 'Alice'}", "{'p.name': 'Carol'}", "{'p.name': 'Dave'}"}},
        {"Functions",
         "MATCH (p:Person {name: 'Alice'})-[r]->(c:Company) RETURN id(p) AS id, labels(c) AS labels, type(r) AS type, "
         "toLower(c.name) AS lower, TOUPPER(p.name) AS upper",
         {}, {"{'id': 'Alice', 'labels': ['Company'], 'type': 'WORKS_AT', 'lower': 'acme', 'upper': 'ALICE'}"}},
        {"CountGroups",
         "MATCH (p:Person)-[:WORKS_AT]->(c:Company) RETURN c.name AS company, count(*) AS staff "
         "ORDER BY staff DESC, company",
         {}, {"{'company': 'Acme', 'staff': 2}", "{'company': 'Globex', 'staff': 2}"}},
        {"CountDistinctAndNonNull",
         "MATCH (p:Person)-[:KNOWS]-(q) RETURN count(DISTINCT p) AS people, count(q.city) AS with_city", {},
         {"{'people': 3, 'with_city': 4}"}},
        {"CountOfNothing", "MATCH (p:Person {name: 'Nobody'}) RETURN count(*) AS n", {}, {"{'n': 0}"}},
        {"GroupsOfNothing", "MATCH (p:Person {name: 'Nobody'}) RETURN p.name, count(*) AS n", {}, {}},
        {"XorAndLabelTest", "MATCH (n) WHERE n:Company XOR n.name = 'Alice' RETURN n.name ORDER BY n.name", {},
         {"{'n.name': 'Acme'}", "{'n.name': 'Alice'}", "{'n.name': 'Globex'}"}},
        {"Literals", "RETURN 1.5 AS f, 'it\\'s\\n' AS s, [1, 'a', null] AS l, true AS t, null AS n, -3 AS neg, 2e3 AS e",
         {}, {"{'f': 1.5, 's': \"it's\\n\", 'l': [1, 'a', None], 't': True, 'n': None, 'neg': -3, 'e': 2000.0}"}},
        {"IntegerEqualsFloat", "MATCH (p:Person) WHERE p.age = 30.0 RETURN p.name", {}, {"{'p.name': 'Alice'}"}},
        {"FloatThroughIndex", "MATCH (p:Person {age: 30.0}) RETURN p.name", {}, {"{'p.name': 'Alice'}"}},
        {"TruthValueIsNotOne", "MATCH (p:Person {age: true}) RETURN p.name", {}, {}},
        {"MixedKindsCompareToNull", "MATCH (p:Person) WHERE p.name > 5 RETURN p.name", {}, {}},
        {"NotEqual", "MATCH (c:Company) WHERE c.name <> 'Acme' RETURN c.name", {}, {"{'c.name': 'Globex'}"}},
        {"ChainedComparison", "MATCH (p:Person) WHERE 20 < p.age <= 30 RETURN p.name ORDER BY p.name", {},
         {"{'p.name': 'Alice'}", "{'p.name': 'Bob'}"}},
        {"ReturnStar", "MATCH (c:Company {name: 'Globex'}) RETURN *", {},
         {"{'c': {'id': 'Globex', 'label': 'Company', 'name': 'Globex', 'founded': 2001}}"}},
        {"BackticksCommentsAndCase",
         "match (`the person`:Person {name: \"Bob\"}) // who\n/* block */ return `the person`.age as age;", {},
         {"{'age': 25}"}},
        {"InWithNullInList", "RETURN 'x' IN ['a', null] AS unknown, 'a' IN ['a', null] AS found, 'x' IN [] AS empty", {},
         {"{'unknown': None, 'found': True, 'empty': False}"}},
        {"WhereEqualityAnchorsPattern",
         "MATCH (a)-[:WORKS_AT]->(c) WHERE c.name = 'Globex' AND a.age IS NULL RETURN a.name", {},
         {"{'a.name': 'Dave'}"}},
        {"RelationPropertyMapAndTypeAlternatives",
         "MATCH (a)-[r:LIKES|KNOWS {since: 2015}]->(b) RETURN a.name, b.name", {},
         {"{'a.name': 'Bob', 'b.name': 'Carol'}"}},
        {"CycleBackToBoundNode",
         "MATCH (a {name: 'Alice'})-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) RETURN b.name, c.name", {},
         {"{'b.name': 'Bob', 'c.name': 'Carol'}"}},
        {"ChainLinksJoinedByAnd",
         "RETURN 1 < 2 < 3 AS a, 3 < 2 < 'x' AS b, 1 < 2 < 'x' AS c, 1 < 3 > 2 = 2 AS d, 1 = 1 <> 2 AS e", {},
         {"{'a': True, 'b': False, 'c': None, 'd': True, 'e': True}"}},
        {"LargeIntegersAgainstFloatsExactly",
         "RETURN 9007199254740993 = 9007199254740992.0 AS same, 9007199254740993 > 9007199254740992.0 AS greater, "
         "9007199254740992 = 9007199254740992.0 AS equal",
         {}, {"{'same': False, 'greater': True, 'equal': True}"}},
        {"ConstantKeyAfterCount", "MATCH (n:Company) RETURN n.name AS k, count(*) AS c ORDER BY 1, k DESC", {},
         {"{'k': 'Globex', 'c': 1}", "{'k': 'Acme', 'c': 1}"}},
        {"ParameterKeyAfterCount", "MATCH (n:Company) RETURN n.name AS k, count(*) AS c ORDER BY $p, k", {{"p", 1}},
         {"{'k': 'Acme', 'c': 1}", "{'k': 'Globex', 'c': 1}"}},
        {"ConstantKeyAfterCountAlone", "MATCH (n {name: 'Nobody'}) RETURN count(*) AS c ORDER BY 'x'", {}, {"{'c': 0}"}},
        {"ConstantKeyAfterDistinct", "MATCH (n:Company) RETURN DISTINCT n.name AS k ORDER BY 1, k DESC", {},
         {"{'k': 'Globex'}", "{'k': 'Acme'}"}},
        {"AliasInNullTest", "MATCH (p:Person) RETURN p.name AS name, p.city AS city ORDER BY city IS NULL, name", {},
         {"{'name': 'Alice', 'city': 'Paris'}", "{'name': 'Carol', 'city': 'Berlin'}",
          "{'name': 'Bob', 'city': None}", "{'name': 'Dave', 'city': None}"}},
        {"AliasInFunction", "MATCH (c:Company) RETURN c.name AS x ORDER BY toLower(x) DESC", {},
         {"{'x': 'Globex'}", "{'x': 'Acme'}"}},
        {"AliasInList", "MATCH (c:Company) RETURN c.name AS x ORDER BY [x] DESC", {}, {"{'x': 'Globex'}", "{'x': 'Acme'}"}},
        {"AliasProperty", "MATCH (c:Company) RETURN c AS x, c.name AS name ORDER BY x.founded DESC", {},
         {"{'x': {'id': 'Globex', 'label': 'Company', 'name': 'Globex', 'founded': 2001}, 'name': 'Globex'}",
          "{'x': {'id': 'Acme', 'label': 'Company', 'name': 'Acme', 'founded': 1990}, 'name': 'Acme'}"}},
        {"AliasShadowsVariable", "MATCH (c:Company) RETURN c.name AS c ORDER BY toLower(c) DESC", {},
         {"{'c': 'Globex'}", "{'c': 'Acme'}"}},
        {"AliasAfterCount",
         "MATCH (p:Person)-[:WORKS_AT]->(c) RETURN c.name AS company, count(*) AS staff ORDER BY toLower(company) DESC",
         {}, {"{'company': 'Globex', 'staff': 2}", "{'company': 'Acme', 'staff': 2}"}},
        {"AliasAfterDistinct", "MATCH (p:Person) RETURN DISTINCT p.city AS city ORDER BY city IS NULL DESC, city", {},
         {"{'city': None}", "{'city': 'Berlin'}", "{'city': 'Paris'}"}},
        {"ComparisonInListIsNoPattern", "MATCH (c:Company {name: 'Acme'}) RETURN [c = (c), (c.founded) < -1] AS l", {},
         {"{'l': [True, False]}"}},
        {"EveryOccurrenceChecksItsLabels",
         "MATCH (a {name: 'Alice'})-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a:Company) RETURN b.name", {}, {}},
    };
}

// Parameterised over query_cases(); each case runs as its own named test.
class CypherQueries : public testing::TestWithParam<QueryCase> {};

TEST_P(CypherQueries, ReturnExpectedRows) {
    // Static, so every case of this suite shares one fixture store, built when the first case
    // runs.
    static const auto store = kolv_graph_test::fixture_store();
    const QueryCase& c = GetParam();
    const auto rows = kolv_test::run_task(store->structured_query(c.cypher, std::make_shared<Dict>(c.params)));
    // Streaming the query text puts the failing Cypher in the report next to the row mismatch.
    EXPECT_EQ(quoted(rows), c.rows) << c.cypher;
}

// Each test is named after its case's name field, so names must be unique and made only of
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Table, CypherQueries, testing::ValuesIn(query_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One error-table case: the query, its parameters and the exact what() text the executor must
// raise.
struct FailureCase {
    const char* name;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
    const char* cypher;
    Dict params;
    const char* message;
};

class CypherRuntimeErrors : public testing::TestWithParam<FailureCase> {};

// Fails if the query completes. Any kolv_core::Error is caught and its message compared whole, so
// rewording a message in the executor breaks these cases; exceptions of other types escape and are
// reported by gtest.
TEST_P(CypherRuntimeErrors, RaiseClearErrors) {
    static const auto store = kolv_graph_test::fixture_store();
    const FailureCase& c = GetParam();
    try {
        kolv_test::run_task(store->structured_query(c.cypher, std::make_shared<Dict>(c.params)));
        FAIL() << "no error for " << c.cypher;
    } catch (const kolv_core::Error& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// The expected texts show how errors name offending values. A short text is quoted in full
// ('ten'), while a list or a 100,000-letter text is named only by its type, so long inputs stay
// out of the message. Kinds are named as str for text and Node for a node.
INSTANTIATE_TEST_SUITE_P(
    Table, CypherRuntimeErrors,
    testing::ValuesIn(std::vector<FailureCase>{
        {"MissingParameter", "MATCH (p:Person {name: $who}) RETURN p", {}, "Cypher parameter $who is not given"},
        {"WhereNotTruthValue", "MATCH (p:Person) WHERE p.name RETURN p", {}, "WHERE expects a truth value, got str"},
        {"AndOnText", "MATCH (p:Person) WHERE p.age > 1 AND 'x' RETURN p", {}, "AND expects truth values, got str"},
        {"LimitNotWhole", "MATCH (p) RETURN p LIMIT $l", {{"l", "ten"}},
         "LIMIT expects a whole number of at least 0, got 'ten'"},
        {"LimitListByType", "MATCH (p) RETURN p LIMIT $l", {{"l", Value::list({1, 2})}},
         "LIMIT expects a whole number of at least 0, got a list"},
        {"SkipLongTextByType", "MATCH (p) RETURN p SKIP $s", {{"s", std::string(100'000, 's')}},
         "SKIP expects a whole number of at least 0, got a str"},
        {"PropertyOfText", "MATCH (p:Person) RETURN p.name.first", {}, "cannot read property 'first' of a str"},
        {"TypeOfNode", "MATCH (p:Person) RETURN type(p)", {}, "type() expects a relation, got Node"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Collects the name column of each row; as_str expects every row to carry a text name.
std::vector<std::string> names(const std::vector<Dict>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.get("name").as_str());
    return out;
}

// Matches Acme, Alice and Bob. x:Person is false for Acme and true for the others, and false sorts
// first; name DESC then puts Bob before Alice, giving Acme, Bob, Alice. The label test reads the
// alias x defined in RETURN.
TEST(CypherSorting, AliasInLabelTest) {
    static const auto store = kolv_graph_test::fixture_store();
    const auto rows = kolv_test::run_task(store->structured_query(
        "MATCH (n) WHERE n.name STARTS WITH 'A' OR n.name = 'Bob' RETURN n AS x, n.name AS name "
        "ORDER BY x:Person, name DESC"));
    EXPECT_EQ(names(rows), (std::vector<std::string>{"Acme", "Bob", "Alice"}));
}

// Concatenates part the given number of times; zero or a negative count gives an empty string.
std::string repeated(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// Builds the Cypher list literal [0, 1, ..., count - 1]; integers(3) is [0, 1, 2], and any count
// below 2 still yields [0].
std::string integers(int count) {
    std::string out = "[0";
    for (int i = 1; i < count; ++i) out += ", " + std::to_string(i);
    return out + "]";
}

// Runs the query, discards its rows and returns the message of a kolv_core::RuntimeError, or "no
// error" if it finishes. Errors of other types are not caught here and fail the calling test.
std::string error_of(kolv_graph::graph_store::PropertyGraphStore& store, const std::string& cypher,
                     Dict params = {}) {
    try {
        kolv_test::run_task(store.structured_query(cypher, std::make_shared<Dict>(std::move(params))));
    } catch (const kolv_core::RuntimeError& error) {
        return error.what();
    }
    return "no error";
}

// Builds 150 nested chains, each wrapping the previous condition as the middle operand of p.age <
// X < p.age. The middle operand belongs to both links, so evaluating it once per link would double
// the work at every level; the test relies on it being evaluated once. No row passes, so the
// result is empty.
TEST(CypherChains, DeepChainRunsQuickly) {
    static const auto store = kolv_graph_test::fixture_store();
    std::string condition = "p.age";
    for (int i = 0; i < 150; ++i) condition = "(p.age < " + condition + " < p.age)";
    EXPECT_TRUE(kolv_test::run_task(store->structured_query("MATCH (p:Person) WHERE " + condition + " RETURN p")).empty());
}

// Both queries charge roughly 36 times 1,000 units against a limit of 20,000, and the message
// quotes that limit.
TEST(CypherGuards, WorkOfExpressionsIsBounded) {
    const auto store = kolv_graph_test::fixture_store({.max_work = 20'000});
    // 36 bindings, each scanning 1,000 items.
    EXPECT_EQ(error_of(*store, "MATCH (a), (b) WHERE a.name IN " + integers(1'000) + " RETURN count(*)"),
              "Cypher query stopped: evaluating its expressions takes more than 20000 units of work; narrow the pattern");
    // A list rebuilt for each binding costs its items each time.
    EXPECT_EQ(error_of(*store, "MATCH (a), (b) RETURN [a.name" + repeated(", a.name", 999) + "] AS x"),
              "Cypher query stopped: evaluating its expressions takes more than 20000 units of work; narrow the pattern");
}

// Both lists are constants, so each IN is charged once per query, about 2,000 units. Charged per
// binding they would cost about 72,000 and pass the 20,000 limit. All 36 rows come back, and x is
// true because 999 is in the list.
TEST(CypherGuards, ConstantsAreEvaluatedOncePerQuery) {
    const auto store = kolv_graph_test::fixture_store({.max_work = 20'000});
    const auto rows = kolv_test::run_task(store->structured_query(
        "MATCH (a), (b) WHERE 5 IN " + integers(1'000) + " RETURN 999 IN " + integers(1'000) + " AS x ORDER BY a.name"));
    ASSERT_EQ(rows.size(), 36u);
    EXPECT_EQ(rows[35].get("x"), Value(true));
}

// Each case holds rows past 1,000,000 bytes before SKIP or LIMIT apply. The cases are 36 rows of a
// 1,000-integer list, 36 distinct lists carrying 50,000 letters each, and 36 groups whose key list
// carries 20,000 letters, so grouping keys are counted too.
TEST(CypherGuards, BytesOfRowsAreBounded) {
    const auto store = kolv_graph_test::fixture_store({.max_row_bytes = 1'000'000});
    EXPECT_EQ(error_of(*store, "MATCH (a), (b) RETURN " + integers(1'000) + " AS x ORDER BY a.name"),
              "Cypher query stopped: its rows hold more than 1000000 bytes before paging; narrow the pattern");
    EXPECT_EQ(error_of(*store, "MATCH (a), (b) RETURN DISTINCT [a, b, '" + std::string(50'000, 'x') + "'] AS x"),
              "Cypher query stopped: its rows hold more than 1000000 bytes before paging; narrow the pattern");
    EXPECT_EQ(error_of(*store, "MATCH (a), (b) RETURN [a.name, b.name, '" + std::string(20'000, 'x') + "'] AS k, count(*)"),
              "Cypher query stopped: its rows hold more than 1000000 bytes before paging; narrow the pattern");
}

// A max_rows of 20 is below the 36 rows of (a), (b), so the first query raises. Three patterns
// give 216 bindings, past the 200-step limit, and the message names that limit.
TEST(CypherGuards, TooManyRowsOrStepsRaise) {
    const auto store = kolv_graph_test::fixture_store({.max_rows = 20, .max_steps = 200});
    EXPECT_THROW(kolv_test::run_task(store->structured_query("MATCH (a), (b) RETURN a, b")), kolv_core::RuntimeError);
    // Paging without sorting stops matching early, so the same pattern passes with a LIMIT.
    EXPECT_EQ(kolv_test::run_task(store->structured_query("MATCH (a), (b) RETURN a.name LIMIT 5")).size(), 5u);
    try {
        kolv_test::run_task(store->structured_query("MATCH (a), (b), (c) RETURN count(*)"));
        FAIL();
    } catch (const kolv_core::RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cypher query stopped: matching visits more than 200 nodes and relations; narrow the pattern");
    }
}

// Calls parse and execute directly with its own Budget so the counters can be read afterwards. The
// four Person nodes cost one step each, so the label narrows the candidates to those four out of
// six; work is at least one unit per row.
TEST(CypherBudget, TellsWhatAQueryCharged) {
    const auto store = kolv_graph_test::fixture_store();
    const auto query = kolv_graph::cypher::parse("MATCH (a:Person) RETURN a.name AS name");
    kolv_graph::cypher::Budget budget(store->limits());
    const auto rows = kolv_graph::cypher::execute(query, store->cypher_graph(), nullptr, budget);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(budget.steps(), 4u);
    EXPECT_GE(budget.work(), 4u);
    EXPECT_GT(budget.bytes_held(), 0u);
}


using kolv_graph::cypher::ExecutionLimits;
using kolv_graph::graph_store::InMemoryPropertyGraphStore;

// Prefixes of stop messages, matched through stopped_with, so the checks hold whatever limit
// number the message quotes.
const std::string WORK_STOP = "evaluating its expressions takes more than ";
const std::string BYTES_STOP = "its rows hold more than ";

// `count` nodes labelled Person and Company in turn, named n0, n1, ..., with the properties given.
std::unique_ptr<InMemoryPropertyGraphStore> store_of(std::size_t count, ExecutionLimits limits,
                                                     const std::function<Dict(std::size_t)>& properties) {
    // properties is called once per index, so it can vary the properties by node; all nodes are
    // written in one upsert_nodes call.
    auto store = std::make_unique<InMemoryPropertyGraphStore>(limits);
    std::vector<kolv_graph::graph_store::EntityNode> nodes;
    for (std::size_t i = 0; i < count; ++i) {
        nodes.push_back(kolv_graph_test::node(i % 2 ? "Company" : "Person", "n" + std::to_string(i), properties(i)));
    }
    kolv_test::run_task(store->upsert_nodes(std::move(nodes)));
    return store;
}

// A list holding one list of `count` ones.
std::string nested_ones(int count) {
    // nested_ones(3) is [[1, 1, 1]]; a count of 0 or less still yields [[1]].
    return "[[1" + repeated(", 1", count - 1) + "]]";
}

bool stopped_with(const std::string& error, const std::string& reason) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test on the
    // error text.
    return error.rfind("Cypher query stopped: " + reason, 0) == 0;
}

// With 216 bindings of (a), (b), (c), a 3,000-element inner list charged per element costs about
// 648,000 units, past the 200,000 limit. The cases cover an output column, count DISTINCT, chained
// equality, IN, a sort key, and a 100,000-item parameter under 36 bindings.
TEST(CypherBudget, NestedValuesAreChargedPerElement) {
    const auto store = kolv_graph_test::fixture_store({.max_work = 200'000});
    const std::string n = nested_ones(3'000);
    kolv_core::List big(100'000, Value(1));
    const std::vector<std::pair<std::string, Dict>> queries{
        {"MATCH (a), (b), (c) RETURN " + n + " AS x, count(*) AS c", {}},
        {"MATCH (a), (b), (c) RETURN count(DISTINCT " + n + ") AS c", {}},
        {"MATCH (a), (b), (c) WHERE a.zz = a.zz = " + n + " = " + n + " RETURN count(*)", {}},
        {"MATCH (a), (b), (c) WHERE " + n + " IN [a.zz, " + n + "] RETURN count(*)", {}},
        {"MATCH (a), (b), (c) RETURN a.name ORDER BY [" + n + ", a.name]", {}},
        {"MATCH (a), (b), (c) RETURN " + n + " AS x", {}},
        {"MATCH (a), (b) RETURN count(DISTINCT $big) AS c", {{"big", Value(std::move(big))}}},
    };
    for (const auto& [cypher, params] : queries) {
        // Only the first 60 characters of each long query are printed on failure.
        EXPECT_PRED2(stopped_with, error_of(*store, cypher, params), WORK_STOP) << cypher.substr(0, 60);
    }
}

// Each case repeats a short piece of text 300 times: counts, sort keys, labels or type
// alternatives. Each repetition is charged for all 216 bindings, about 64,800 units against
// 20,000, so the cost follows the query's length as well as its values.
TEST(CypherBudget, WorkGrowingWithTheTextIsChargedPerBinding) {
    const auto store = kolv_graph_test::fixture_store({.max_work = 20'000});
    std::string counts = "count(*) AS c0";
    for (int i = 1; i < 300; ++i) counts += ", count(*) AS c" + std::to_string(i);
    const std::vector<std::string> queries{
        "MATCH (a), (b), (c) RETURN " + counts,
        "MATCH (a), (b), (c) RETURN a.name AS x ORDER BY x" + repeated(", x", 299),
        "MATCH (a), (b), (c) MATCH (a" + repeated(":Person", 300) + ") RETURN count(*)",
        "MATCH (c), (a)-[:Y" + repeated("|Y", 300) + "|KNOWS*1..5]-(b) RETURN count(*)",
    };
    for (const auto& cypher : queries) EXPECT_PRED2(stopped_with, error_of(*store, cypher), WORK_STOP) << cypher.substr(0, 60);
    // A node already bound counts a step each time a pattern meets it again.
    const auto stepping = kolv_graph_test::fixture_store({.max_steps = 5'000});
    // 151 node patterns met again for each of 216 bindings is about 32,600 steps, past the 5,000
    // limit.
    EXPECT_PRED2(stopped_with, error_of(*stepping, "MATCH (a), (b), (c) MATCH (a)" + repeated(", (a)", 150) + " RETURN count(*)"),
                 "matching visits more than 5000 nodes and relations");
}

// The 600 nodes alternate Person and Company, so 300 are Person. The first two queries each bind
// the same a 200 times and still count 300. The third walks 99 segments of exactly five hops, 495
// hops from n0. Its 190 NOTs are an even count, so the true equality stays true and the count is
// 1.
TEST(CypherBudget, DeepestQueriesRunOnTheSmallestStack) {
    // A chain n0 -> n1 -> ... for the longest paths a pattern can ask for.
    const auto store = store_of(600, {}, [](std::size_t) { return Dict(); });
    std::vector<kolv_graph::graph_store::Relation> chain;
    for (int i = 0; i + 1 < 600; ++i) {
        chain.push_back(kolv_graph_test::relation("n" + std::to_string(i), "NEXT", "n" + std::to_string(i + 1)));
    }
    kolv_test::run_task(store->upsert_relations(std::move(chain)));
    // Wraps the empty list MAX_VALUE_DEPTH - 20 times, staying under the depth limit for values.
    Value deep = Value::list({});
    for (std::size_t i = 0; i + 20 < kolv_core::MAX_VALUE_DEPTH; ++i) deep = Value::list({deep});
    const std::string condition = repeated("NOT ", 190) + "($deep = $deep)";
    const std::vector<std::pair<std::string, std::int64_t>> queries{
        {"MATCH (a:Person)" + repeated(", (a)", 199) + " RETURN count(*) AS n", 300},
        {repeated("MATCH (a:Person) ", 200) + "RETURN count(*) AS n", 300},
        {"MATCH (a {name: 'n0'})" + repeated("-[*5]->()", 99) + " WHERE " + condition + " RETURN count(*) AS n", 1},
    };
    // A literal nested 196 lists deep, used below as a sort key, a DISTINCT value and a count
    // DISTINCT value, next to 196 nested toLower calls.
    const std::string list = repeated("[", 196) + "1" + repeated("]", 196);
    const std::vector<std::string> deep_values{
        "MATCH (a {name: 'n0'}) RETURN " + list + " AS x ORDER BY " + list,
        "MATCH (a {name: 'n0'}) RETURN DISTINCT " + list + " AS x",
        "MATCH (a {name: 'n0'}) RETURN count(DISTINCT " + list + ") AS n",
        "MATCH (a {name: 'n0'}) RETURN " + repeated("toLower(", 196) + "a.name" + repeated(")", 196) + " AS x",
    };
    // All queries run inside kolv_test::run_on_smallest_stack, as the test name states, so
    // whatever recursion these depths need must fit that stack.
    kolv_test::run_on_smallest_stack([&] {
        for (const auto& cypher : deep_values) {
            EXPECT_EQ(kolv_test::run_task(store->structured_query(cypher)).size(), 1u) << cypher.substr(0, 60);
        }
        for (const auto& [cypher, count] : queries) {
            const auto rows = kolv_test::run_task(store->structured_query(cypher, std::make_shared<Dict>(Dict{{"deep", deep}})));
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].get("n"), Value(count)) << cypher.substr(0, 60);
        }
    });
}

// A 2,000-letter alias repeated in each of 216 rows is about 432,000 bytes, past 400,000, so
// column names count. A LIMIT above the row count does not end matching early. 500 columns in 36
// rows also pass the limit.
TEST(CypherBudget, OutputRowsCountWhatTheyHold) {
    const std::string alias = "`" + std::string(2'000, 'x') + "`";
    std::string columns = "1 AS c0";
    for (int i = 1; i < 500; ++i) columns += ", 1 AS c" + std::to_string(i);
    const auto store = kolv_graph_test::fixture_store({.max_row_bytes = 400'000});
    const std::vector<std::string> queries{
        "MATCH (a), (b), (c) RETURN 1 AS " + alias,
        "MATCH (a), (b), (c) RETURN 1 AS " + alias + " LIMIT 99999",
        "MATCH (a), (b) RETURN " + columns,
    };
    for (const auto& cypher : queries) EXPECT_PRED2(stopped_with, error_of(*store, cypher), BYTES_STOP) << cypher.substr(0, 60);
    // Nodes of 60 properties: their maps in 36 rows take about a megabyte.
    const auto wide = store_of(6, {.max_row_bytes = 500'000}, [](std::size_t) {
        Dict properties;
        for (int i = 0; i < 60; ++i) properties.set("p" + std::to_string(i), i);
        return properties;
    });
    EXPECT_PRED2(stopped_with, error_of(*wide, "MATCH (a), (b) RETURN a, b"), BYTES_STOP);
}

TEST(CypherBudget, CountDistinctNodesMeasuresEachNodeOnce) {
    // Six nodes each hold 100,000 letters, already the whole work limit. Yet count(DISTINCT a)
    // over 216 bindings succeeds, so telling nodes apart for DISTINCT does not charge their text.
    const auto store = store_of(6, {.max_work = 100'000}, [](std::size_t) {
        return Dict{{"text", std::string(100'000, 't')}};
    });
    const auto rows = kolv_test::run_task(store->structured_query("MATCH (a), (b), (c) RETURN count(DISTINCT a) AS n"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("n"), Value(6));
    // A pattern's property check reads the text on every binding, and is charged for it.
    EXPECT_PRED2(stopped_with, error_of(*store, "MATCH (a), (b), (c) MATCH (a {text: 'x'}) RETURN count(*)"), WORK_STOP);
    // So does labels(), which copies the label into its list.
    InMemoryPropertyGraphStore labelled({.max_work = 100'000});
    std::vector<kolv_graph::graph_store::EntityNode> nodes;
    // Each of the six nodes carries a 100,000-letter label and no listed properties.
    for (int i = 0; i < 6; ++i) nodes.push_back(kolv_graph_test::node(std::string(100'000, 'L'), "n" + std::to_string(i)));
    kolv_test::run_task(labelled.upsert_nodes(std::move(nodes)));
    EXPECT_PRED2(stopped_with, error_of(labelled, "MATCH (a), (b), (c) WHERE labels(a) = ['x'] RETURN count(*)"), WORK_STOP);
}

TEST(CypherBudget, ContainsSearchesInLinearTime) {
    // Each of the 900 rows searches a text of 43,000 letters a for 21,000 letters a and a b: a
    // search that tries each place in turn takes seconds.
    const auto store = store_of(30, {}, [](std::size_t) { return Dict(); });
    const std::string part = std::string(21'000, 'a') + "b";
    const auto rows = kolv_test::run_task(store->structured_query(
        "MATCH (a), (b) RETURN '" + part + "' AS x ORDER BY '" + std::string(43'000, 'a') + "' CONTAINS x LIMIT 1"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("x").as_str(), part);
}

// The work of grouping and DISTINCT over 512 keys that a fixed hash would put in one bucket,
// against the same over small integers.
TEST(CypherBudget, CraftedKeysGroupNearLinearly) {
    // Builds 512 nodes whose k is base plus the node index and whose m is a map holding that same
    // k.
    const auto store_with = [](std::int64_t base) {
        return store_of(512, {}, [base](std::size_t i) {
            const Value k(base + static_cast<std::int64_t>(i));
            return Dict{{"k", k}, {"m", Value::dict({{"x", k}})}};
        });
    };
    // Keys counting up from 2^62 form the crafted set; keys counting up from 0 form the plain set
    // for comparison.
    const auto crafted = store_with(std::int64_t{1} << 62);
    const auto plain = store_with(0);
    // Runs the query under the store's own limits and returns the Budget, so steps or work can be
    // read; every query here must return rows.
    const auto budget_of = [](const InMemoryPropertyGraphStore& store, const std::string& cypher) {
        kolv_graph::cypher::Budget budget(store.limits());
        const auto rows = kolv_graph::cypher::execute(kolv_graph::cypher::parse(cypher), store.cypher_graph(), nullptr, budget);
        EXPECT_FALSE(rows.empty());
        return budget;
    };
    const auto work_of = [&](const InMemoryPropertyGraphStore& store, const std::string& cypher) {
        return budget_of(store, cypher).work();
    };
    // The property index keeps the integers apart: one candidate, not 512.
    EXPECT_EQ(budget_of(*crafted, "MATCH (a {k: 4611686018427387909}) RETURN a.name").steps(), 1u);
    // For each grouping or DISTINCT query, the crafted keys must cost less than twice the plain
    // ones, which bounds the extra work colliding keys can add.
    for (const char* cypher : {"MATCH (a) RETURN DISTINCT a.k AS k", "MATCH (a) RETURN a.k AS k, count(*) AS c",
                               "MATCH (a) RETURN count(DISTINCT a.m) AS c", "MATCH (a) RETURN DISTINCT a.m AS m",
                               "MATCH (a) RETURN a.m AS m, count(*) AS c"}) {
        EXPECT_LT(work_of(*crafted, cypher), 2 * work_of(*plain, cypher)) << cypher;
    }
}

}  // namespace
