/*
 * Tests `format_sql_query`, which trims whitespace including non-ASCII spaces, cuts a leading
 * "```sql" and a trailing "```", then trims again. They also test `validate_query`, which parses
 * one statement with PostgreSQL's or SQLite's grammar. `validate_query` throws
 * `InvalidArgumentError` carrying the parser's message as its cause for syntax errors, NUL bytes,
 * empty texts or more than one statement. SQLite name-resolution failures such as unknown tables
 * or functions are accepted, so only syntax decides. Further cases check very deep texts on the
 * smallest stack, process-wide SQLite settings, unknown dialects and calls from several threads.
 */
#include "kolv_retrieval/utils.hpp"

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kolv_core/errors.hpp"
#include "kolv_datastore/sql_data_store/sqlite_pragmas.hpp"
#include "support/chained_ctes.hpp"
#include "support/smallest_stack.hpp"
#include "support/sqlite_process_settings.hpp"

namespace {

using kolv_retrieval::utils::format_sql_query;
using kolv_retrieval::utils::validate_query;

// ---- format_sql_query ----------------------------------------------------------------------

struct FormatCase {
    // Test name used both for the printed parameter and for the generated test name.
    const char* name;
    // Raw text handed to `format_sql_query`.
    std::string query;
    // Exact string it must return.
    std::string expected;
    // Lets gtest print the case by name rather than dumping the struct's bytes.
    friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

class FormatSqlQueryTest : public ::testing::TestWithParam<FormatCase> {};

// Each case is one whole-string comparison.
TEST_P(FormatSqlQueryTest, Formats) { EXPECT_EQ(format_sql_query(GetParam().query), GetParam().expected); }

// The prefix cut is exactly the six characters "```sql", case-sensitive and unchecked beyond them:
// "```sqlite\nSELECT 1\n```" loses "```sql" and the closing fence, leaving "ite\nSELECT 1". One
// layer comes off each end, text after the closing fence keeps it, and a byte that is not valid
// UTF-8 is not whitespace and stops the trim.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatSqlQueryTest,
    ::testing::Values(
        FormatCase{"fence_on_own_lines", "```sql\nSELECT * FROM users\n```", "SELECT * FROM users"},
        FormatCase{"fence_with_blanks", "```sql SELECT * FROM users ```", "SELECT * FROM users"},
        FormatCase{"blanks_around_fenced_text", "  ```sql SELECT 1 ```  ", "SELECT 1"},
        FormatCase{"capital_sql_keeps_opening_fence", "```SQL\nSELECT 1\n```", "```SQL\nSELECT 1"},
        FormatCase{"bare_backticks_keep_opening_fence", "```\nSELECT 1\n```", "```\nSELECT 1"},
        FormatCase{"sqlite_fence_loses_six_characters", "```sqlite\nSELECT 1\n```", "ite\nSELECT 1"},
        FormatCase{"only_both_fences", "```sql```", ""},
        FormatCase{"only_opening_fence", "```sql", ""},
        FormatCase{"only_three_backticks", "```", ""},
        FormatCase{"doubled_fence_loses_outer_layer", "```sql\n```sql\nSELECT 1\n```\n```",
                   "```sql\nSELECT 1\n```"},
        FormatCase{"text_after_closing_fence", "```sql\nSELECT 1\n```\nThat is all.",
                   "SELECT 1\n```\nThat is all."},
        FormatCase{"no_fence", " \n SELECT name\nFROM users\t\n", "SELECT name\nFROM users"},
        FormatCase{"inner_backticks_stay", "```sql\nSELECT `name` FROM t\n```", "SELECT `name` FROM t"},
        FormatCase{"non_ascii_whitespace", "\u00A0```sql\u3000SELECT 1\u2003```\u00A0\u2029", "SELECT 1"},
        FormatCase{"empty", "", ""},
        FormatCase{"whitespace_only", " \t\r\n\u00A0\u3000", ""},
        FormatCase{"invalid_utf8_is_not_whitespace", " \xff```sql SELECT 1``` ", "\xff```sql SELECT 1"},
        FormatCase{"non_ascii_statement", "```sql\nSELECT 'Zoë'\n```", "SELECT 'Zoë'"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- validate_query: valid statements ------------------------------------------------------

struct ValidCase {
    // Printed name of the case.
    const char* name;
    // Dialect name passed as `validate_query`'s second argument.
    const char* dialect;
    // Statement that must not throw.
    std::string query;
    friend void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }
};

class ValidQueryTest : public ::testing::TestWithParam<ValidCase> {};

// Passes when no exception of any type escapes.
TEST_P(ValidQueryTest, Accepts) { EXPECT_NO_THROW(validate_query(GetParam().query, GetParam().dialect)); }

// SQLite rows with unknown tables, columns, functions, schemas, collations or wrong argument
// counts pass: only failures of syntax count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidQueryTest,
    ::testing::Values(
        ValidCase{"pg_select", "postgres", "SELECT * FROM users WHERE id = 1"},
        ValidCase{"pg_trailing_semicolon_and_comment", "postgres", "SELECT 1; -- done\n"},
        ValidCase{"pg_repeated_semicolons", "postgres", "SELECT 1;;"},
        ValidCase{"pg_multiline", "postgres", "SELECT name,\n       age\nFROM users\nORDER BY age DESC\nLIMIT 5"},
        ValidCase{"pg_casts_and_params", "postgres", "SELECT $1::int, name FROM t WHERE x ILIKE 'a%'"},
        ValidCase{"pg_non_ascii", "postgres", "SELECT \"naïve\" FROM t WHERE name = 'Zoë 東京'"},
        ValidCase{"pg_join_group", "postgres",
                  "SELECT u.name, COUNT(*) FROM users u JOIN orders o ON o.user_id = u.id GROUP BY u.name"},
        ValidCase{"sqlite_select", "sqlite", "SELECT 1"},
        ValidCase{"sqlite_unknown_table", "sqlite", "SELECT * FROM users WHERE id = 1"},
        ValidCase{"sqlite_unknown_column", "sqlite", "SELECT missing_column"},
        ValidCase{"sqlite_unknown_function", "sqlite", "SELECT my_function(1)"},
        ValidCase{"sqlite_wrong_argument_count", "sqlite", "SELECT count(1, 2, 3)"},
        ValidCase{"sqlite_insert_unknown_table", "sqlite", "INSERT INTO users (name) VALUES ('Ann')"},
        ValidCase{"sqlite_limit_comma", "sqlite", "SELECT name FROM users LIMIT 1, 2"},
        ValidCase{"sqlite_trailing_semicolon_and_comment", "sqlite", "SELECT * FROM t; -- done\n"},
        ValidCase{"sqlite_non_ascii", "sqlite", "SELECT \"naïve\" FROM t WHERE name = 'Zoë 東京'"},
        // Checks that fail inside the statement, before its end.
        ValidCase{"sqlite_unknown_database_in_create", "sqlite", "CREATE TABLE aux.t(a INT, b TEXT)"},
        ValidCase{"sqlite_unknown_database_then_semicolon_in_string", "sqlite",
                  "CREATE TABLE aux.t(a TEXT DEFAULT ';', b); -- done"},
        ValidCase{"sqlite_unknown_database_in_trigger", "sqlite",
                  "CREATE TRIGGER aux.tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2; END;"},
        ValidCase{"sqlite_trigger_on_unknown_table", "sqlite",
                  "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END"},
        ValidCase{"sqlite_instead_of_trigger_on_unknown_view", "sqlite",
                  "CREATE TRIGGER tr INSTEAD OF INSERT ON v BEGIN SELECT 1; END"},
        ValidCase{"sqlite_add_column_to_unknown_table", "sqlite", "ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'"},
        ValidCase{"sqlite_unknown_schema_table", "sqlite", "SELECT * FROM aux.t JOIN main.u USING (id)"},
        ValidCase{"sqlite_unknown_collation", "sqlite", "CREATE TABLE t(a TEXT COLLATE german, b)"},
        ValidCase{"sqlite_insert_unknown_columns", "sqlite", "INSERT INTO t (a, b) VALUES (1, 2)"},
        ValidCase{"sqlite_pragma", "sqlite", "PRAGMA hard_heap_limit = 20000"},
        ValidCase{"sqlite_pragma_unknown_schema", "sqlite", "PRAGMA aux.table_info(t)"},
        // An upsert needs a unique index over its conflict target on the table made for it.
        ValidCase{"sqlite_upsert_unknown_table", "sqlite",
                  "INSERT INTO t(a) VALUES(1) ON CONFLICT(a) DO UPDATE SET b = excluded.c"},
        ValidCase{"sqlite_upsert_two_columns_in_unknown_schema", "sqlite",
                  "INSERT INTO aux.t(a, b) VALUES (1, 2) ON CONFLICT (b, \"a\") DO UPDATE SET c = c + 1"},
        ValidCase{"sqlite_upsert_two_clauses", "sqlite",
                  "INSERT INTO t(a, b) VALUES (1, 2) ON CONFLICT (a) DO NOTHING ON CONFLICT (a, b) DO NOTHING"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no dialect the `::` cast parses, and SQLite's `LIMIT 1, 2` is rejected, which only
// PostgreSQL's grammar does.
TEST(ValidateQueryTest, DefaultDialectIsPostgres) {
    EXPECT_NO_THROW(validate_query("SELECT x::int FROM t"));
    EXPECT_THROW(validate_query("SELECT x FROM t LIMIT 1, 2"), kolv_core::InvalidArgumentError);
}

// PostgreSQL's parser keeps its own bounded stack of states (bison's, on the heap) and builds no
// output: texts nested far past any limit parse or fail with its "memory exhausted" on the
// smallest host stack.
TEST(ValidateQueryTest, PostgresDeepTextsOnTheSmallestStack) {
    // Builds `piece` repeated `times` times.
    const auto repeated = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    // Nesting through NOT, subqueries, calls, CASE, long sums and UNION chains, up to 200000
    // levels.
    const std::string texts[] = {
        "SELECT " + repeated("NOT ", 9990) + "true",
        "SELECT " + repeated("NOT ", 200000) + "true",
        "SELECT " + repeated("(SELECT ", 100000) + "1" + repeated(")", 100000),
        "SELECT " + repeated("abs(", 100000) + "1" + repeated(")", 100000),
        "SELECT " + repeated("CASE WHEN true THEN ", 50000) + "1" + repeated(" END", 50000),
        "SELECT 1" + repeated(" + 1", 200000),
        "SELECT 1" + repeated(" UNION SELECT 1", 50000),
    };
    for (const auto& text : texts) {
        // Runs the checks on a thread with the smallest stack the host allows.
        kolv_test::run_on_smallest_stack([&] {
            try {
                // Each text may either parse or fail; either outcome passes so long as the stack
                // holds.
                validate_query(text, "postgres");
            } catch (const kolv_core::InvalidArgumentError& error) {
                // A parse failure is accepted only as the parser running out of its own state
                // stack.
                EXPECT_NE(error.message().find("memory exhausted at or near"), std::string::npos) << error.message();
            }
        });
    }
}

// ---- validate_query: texts that do not parse -----------------------------------------------

struct InvalidCase {
    // Printed name of the case.
    const char* name;
    // Dialect passed to `validate_query`.
    const char* dialect;
    // Text that must be rejected.
    std::string query;
    // Exact parser message, expected both in the outer text and as the cause.
    std::string parser_message;
    friend void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }
};

class InvalidQueryTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidQueryTest, RaisesWithParseErrorAsCause) {
    const InvalidCase& c = GetParam();
    try {
        validate_query(c.query, c.dialect);
        // Reached only if no exception was thrown.
        FAIL() << "no error for " << c.query;
    } catch (const kolv_core::InvalidArgumentError& error) {
        // message() rather than what(): the text may hold a NUL byte.
        EXPECT_EQ(error.message(),
                  "Invalid SQL query generated: " + c.query + ". Error: " + c.parser_message);
        // The parser's own error is attached as the cause, separate from the outer message.
        ASSERT_TRUE(error.cause());
        // The cause's message alone, without the query-text framing.
        EXPECT_EQ(kolv_core::error_message(error.cause()), c.parser_message);
    }
}

// The NUL rows build a 27-byte `std::string` so the embedded NUL and the DROP after it stay in the
// text. Rows after an unknown table or database show that SQLite still reports a syntax error or a
// second statement later in the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidQueryTest,
    ::testing::Values(
        InvalidCase{"pg_misspelt_keyword", "postgres", "SELEC * FROM users", "syntax error at or near \"SELEC\""},
        InvalidCase{"pg_line_breaks_kept", "postgres", "SELECT *\nFORM users\n", "syntax error at or near \"FORM\""},
        InvalidCase{"pg_incomplete", "postgres", "SELECT * FROM", "syntax error at end of input"},
        InvalidCase{"pg_unterminated_string", "postgres", "SELECT 'abc",
                    "unterminated quoted string at or near \"'abc\""},
        InvalidCase{"pg_limit_comma", "postgres", "SELECT x FROM t LIMIT 1, 2", "LIMIT #,# syntax is not supported"},
        InvalidCase{"pg_empty", "postgres", "", "no SQL statement found"},
        InvalidCase{"pg_comment_only", "postgres", "  -- nothing here\n;", "no SQL statement found"},
        InvalidCase{"pg_two_statements", "postgres", "SELECT 1; SELECT 2", "expected one SQL statement, found 2"},
        InvalidCase{"pg_nul_byte", "postgres", std::string("SELECT 1\0; DROP TABLE users", 27),
                    "SQL text contains a NUL character"},
        InvalidCase{"sqlite_misspelt_keyword", "sqlite", "SELEC * FROM users", "near \"SELEC\": syntax error"},
        InvalidCase{"sqlite_line_breaks_kept", "sqlite", "SELECT *\nFORM users\n", "near \"FORM\": syntax error"},
        InvalidCase{"sqlite_incomplete", "sqlite", "SELECT * FROM users WHERE", "incomplete input"},
        InvalidCase{"sqlite_unterminated_string", "sqlite", "SELECT 'abc", "unrecognized token: \"'abc\""},
        InvalidCase{"sqlite_postgres_cast", "sqlite", "SELECT x::int FROM t", "unrecognized token: \":\""},
        InvalidCase{"sqlite_grammar_rule", "sqlite", "SELECT 1 ORDER BY 1 UNION SELECT 2",
                    "ORDER BY clause should come after UNION not before"},
        InvalidCase{"sqlite_syntax_error_after_unknown_table", "sqlite", "SELECT * FROM users; SELEC 2",
                    "near \"SELEC\": syntax error"},
        InvalidCase{"sqlite_empty", "sqlite", "", "no SQL statement found"},
        InvalidCase{"sqlite_comment_only", "sqlite", "  -- nothing here\n;", "no SQL statement found"},
        InvalidCase{"sqlite_two_statements", "sqlite", "SELECT * FROM a; SELECT * FROM b",
                    "expected one SQL statement, found 2"},
        InvalidCase{"sqlite_two_statements_after_unknown_database", "sqlite",
                    "CREATE TABLE aux.t(a INT); SELECT 1", "expected one SQL statement, found 2"},
        InvalidCase{"sqlite_nul_byte", "sqlite", std::string("SELECT 1\0; DROP TABLE users", 27),
                    "SQL text contains a NUL character"},
        // SQLite stops at a repeated column before reading the rest: counted as invalid.
        InvalidCase{"sqlite_repeated_column", "sqlite", "CREATE TABLE t(a, a, b);", "duplicate column name: a"},
        InvalidCase{"sqlite_repeated_column_then_garbage", "sqlite", "CREATE TABLE t(a, a, ))) garbage here",
                    "duplicate column name: a"},
        InvalidCase{"sqlite_repeated_column_then_open_string", "sqlite", "CREATE TABLE t(a, a, b DEFAULT ';;;",
                    "duplicate column name: a"},
        // Unknown databases and tables are made to exist and the statement read on.
        InvalidCase{"sqlite_unknown_database_then_garbage", "sqlite", "CREATE TABLE aux.t(a INT) WHAT IS THIS",
                    "near \"IS\": syntax error"},
        InvalidCase{"sqlite_unknown_table_then_bad_column", "sqlite", "ALTER TABLE t ADD COLUMN b garbage ((",
                    "near \"(\": syntax error"},
        InvalidCase{"sqlite_unknown_table_then_bad_trigger_body", "sqlite",
                    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN garbage; END", "near \"garbage\": syntax error"},
        InvalidCase{"sqlite_unknown_view_then_bad_trigger_body", "sqlite",
                    "CREATE TRIGGER tr INSTEAD OF UPDATE ON v BEGIN SELEC 1; END", "near \"SELEC\": syntax error"},
        InvalidCase{"sqlite_unknown_table_in_limit_then_garbage", "sqlite", "SELECT a FROM t LIMIT 1 garbage",
                    "near \"garbage\": syntax error"},
        InvalidCase{"sqlite_pragma_then_garbage", "sqlite", "PRAGMA hard_heap_limit = 20000 garbage",
                    "near \"garbage\": syntax error"}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown table alone passes, but the same text cut off after WHERE is a syntax error.
TEST(ValidateQueryTest, SqliteTellsNameResolutionFromSyntax) {
    EXPECT_NO_THROW(validate_query("SELECT name FROM no_such_table", "sqlite"));
    EXPECT_THROW(validate_query("SELECT name FROM no_such_table WHERE", "sqlite"), kolv_core::InvalidArgumentError);
    // A table named like a syntax error is still only an unknown table.
    EXPECT_NO_THROW(validate_query("SELECT * FROM \"near x: syntax error\"", "sqlite"));
}

// The check's scratch database is its own, but some PRAGMAs change settings of the whole process
// when they are prepared.
TEST(ValidateQueryTest, SqliteLeavesProcessStateAlone) {
    const kolv_test::SqliteProcessSettings before;
    for (const char* pragma : {"PRAGMA hard_heap_limit = 20000", "PRAGMA soft_heap_limit = 20000",
                               "PRAGMA temp_store_directory = '/nonexistent'"}) {
        EXPECT_NO_THROW(validate_query(pragma, "sqlite")) << pragma;
    }
    EXPECT_EQ(kolv_test::SqliteProcessSettings{}, before);

    // A fresh in-memory database must still create and fill a table, so no 20000-byte heap limit
    // was left in force.
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &database), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(database, "CREATE TABLE t(a); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(database);
}

// The long text once took seconds: SQLite stopped at the repeated column and every semicolon in
// the string was tried as the statement's end.
TEST(ValidateQueryTest, SqliteStopsAtRepeatedColumnOfLongStatement) {
    // 90000 semicolons inside the string after a repeated column; the repeated column alone must
    // be enough to reject it.
    const std::string query = "CREATE TABLE t(a, a, b DEFAULT '" + std::string(90000, ';') + "')";
    EXPECT_THROW(validate_query(query, "sqlite"), kolv_core::InvalidArgumentError);
    // The same long text without the repeated column, on an unknown database, passes.
    EXPECT_NO_THROW(validate_query("CREATE TABLE aux.t(a, b DEFAULT '" + std::string(90000, ';') + "')", "sqlite"));
}

// Fault: SQLite's prepare recursed on the caller's thread once per common table expression that
// reads the one before: an 80 KB text overflowed a 1 MiB stack. The deepest texts of the longest
// accepted length now pass from the smallest host stack; a longer text is refused.
TEST(ValidateQueryTest, SqliteDeepestTextsPassOnTheSmallestStack) {
    using kolv_datastore::sql_data_store::MAX_SQL_BYTES;
    // 3650 common table expressions, each reading the one before, still within `MAX_SQL_BYTES`.
    std::string chain = kolv_test::chained_ctes(3650);
    ASSERT_LE(chain.size(), static_cast<std::size_t>(MAX_SQL_BYTES));
    std::string sum = "SELECT 1";
    // 1000 terms pass; one more term is rejected below.
    for (int i = 1; i < 1000; ++i) sum += "+1";
    std::string compound = "SELECT 1";
    // 500 selects pass; the 501st is rejected below.
    for (int i = 1; i < 500; ++i) compound += " UNION SELECT 1";
    kolv_test::run_on_smallest_stack([&] {
        for (const std::string& sql : {chain, sum, compound}) EXPECT_NO_THROW(validate_query(sql, "sqlite"));
        EXPECT_THROW(validate_query(sum + "+1", "sqlite"), kolv_core::InvalidArgumentError);
        EXPECT_THROW(validate_query(compound + " UNION SELECT 1", "sqlite"), kolv_core::InvalidArgumentError);
        // Longer than `MAX_SQL_BYTES` by the quotes and "SELECT ", so refused on length alone.
        const std::string too_long = "SELECT '" + std::string(MAX_SQL_BYTES, 'x') + "'";
        EXPECT_THROW(validate_query(too_long, "sqlite"), kolv_core::InvalidArgumentError);
    });
}

// An unknown dialect is reported with the list of known ones and no parser cause.
TEST(ValidateQueryTest, UnknownDialectNamesTheKnownOnes) {
    try {
        validate_query("SELECT 1", "mysql");
        FAIL() << "no error";
    } catch (const kolv_core::InvalidArgumentError& error) {
        EXPECT_STREQ(error.what(), "Unknown SQL dialect 'mysql'. Known dialects: 'postgres', 'sqlite'.");
        // No parser ran, so no cause is attached.
        EXPECT_FALSE(error.cause());
    }
    // Dialect names match case-sensitively: "Postgres" is unknown.
    EXPECT_THROW(validate_query("SELECT 1", "Postgres"), kolv_core::InvalidArgumentError);
}

// Four threads each make 400 calls across both dialects at once, with valid and invalid texts
// interleaved.
TEST(ValidateQueryTest, SafeFromManyThreads) {
    std::vector<std::thread> threads;
    // One counter per thread, so threads never write the same element.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 100; ++i) {
                for (const char* dialect : {"postgres", "sqlite"}) {
                    try {
                        // A valid text must not throw; any exception counts as a failure.
                        validate_query("SELECT name FROM users WHERE id = " + std::to_string(i), dialect);
                    } catch (...) {
                        ++failures[t];
                    }
                    try {
                        validate_query("SELECT name FROM users WHERE", dialect);
                        // Reached only if the truncated text was accepted, which counts as a
                        // failure.
                        ++failures[t];
                    } catch (const kolv_core::InvalidArgumentError&) {
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Every thread must report zero failures.
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
