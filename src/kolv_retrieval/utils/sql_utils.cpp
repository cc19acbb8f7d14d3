#include "kolv_retrieval/utils/sql_utils.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <pg_query.h>
#include <sqlite3.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"
#include "kolv_core/value.hpp"

namespace kolv_retrieval::utils {

namespace {

constexpr std::string_view OPENING_FENCE = "```sql";
constexpr std::string_view CLOSING_FENCE = "```";

// A syntax error reported by a dialect's parser; becomes the cause of the invalid-argument error.
class ParseError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- format_sql_query ----------------------------------------------------------------------

std::string_view remove_opening_fence(std::string_view text) {
    if (text.starts_with(OPENING_FENCE)) text.remove_prefix(OPENING_FENCE.size());
    return text;
}

std::string_view remove_closing_fence(std::string_view text) {
    if (text.ends_with(CLOSING_FENCE)) text.remove_suffix(CLOSING_FENCE.size());
    return text;
}

// ---- checks shared by the dialects ---------------------------------------------------------

// The C parsers stop at a NUL byte, so text after one would pass unchecked.
void require_no_nul(const std::string& query) {
    if (query.find('\0') != std::string::npos) throw ParseError("SQL text contains a NUL character");
}

// Empty text, comments or lone semicolons are no statement; several statements are not one.
void require_one_statement(std::size_t statements) {
    if (statements == 0) throw ParseError("no SQL statement found");
    if (statements > 1) {
        throw ParseError("expected one SQL statement, found " + std::to_string(statements));
    }
}

// ---- postgres: PostgreSQL's own parser -----------------------------------------------------

struct PgSplitResult {
    PgQuerySplitResult result;
    ~PgSplitResult() { pg_query_free_split_result(result); }
};

// The splitter runs the full grammar (same errors as pg_query_parse) and also counts the
// statements, without serialising a parse tree.
void parse_postgres(const std::string& query) {
    require_no_nul(query);
    const PgSplitResult split{pg_query_split_with_parser(query.c_str())};
    if (split.result.error != nullptr) throw ParseError(split.result.error->message);
    require_one_statement(static_cast<std::size_t>(split.result.n_stmts));
}

// ---- sqlite: SQLite's parser on an empty in-memory database --------------------------------

struct SqliteCloser {
    void operator()(sqlite3* database) const noexcept { sqlite3_close(database); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// A fresh database per call: preparing some statements (PRAGMA flags) changes the connection.
SqliteHandle open_empty_database() {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
    SqliteHandle database(raw);
    if (rc != SQLITE_OK) {
        const std::string reason = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        throw kolv_core::RuntimeError("cannot open an in-memory SQLite database: " + reason);
    }
    return database;
}

// SQLite reports syntax and name-resolution errors with the same code, so its message tells them
// apart: these are the tokenizer's and grammar's own messages.
bool is_sqlite_syntax_error(std::string_view message) {
    static constexpr std::array<std::string_view, 11> grammar_prefixes{
        "syntax error",  // "syntax error after column name ..."
        "incomplete input",
        "unrecognized token: ",
        "parser stack overflow",
        "ORDER BY clause should come after ",
        "LIMIT clause should come after ",
        "unknown table option: ",
        "unknown join type: ",
        "unsupported frame ",  // window frames SQLite cannot parse
        "hex literal too big: ",
        "variable number must be between ",
    };
    if (message.starts_with("near \"") && message.ends_with(": syntax error")) return true;
    return std::any_of(grammar_prefixes.begin(), grammar_prefixes.end(),
                       [message](std::string_view prefix) { return message.starts_with(prefix); });
}

// End of the statement that starts at `begin`, searched from `from` on: just past the first
// semicolon that completes it (sqlite3_complete knows strings, comments and trigger bodies), or
// `end`. Usually `from` is already there, and nothing is copied or rescanned.
const char* end_of_statement(const char* begin, const char* from, const char* end) {
    if (from == nullptr || from < begin) from = begin;
    if (from > begin) --from;  // the check may have failed at the closing semicolon itself
    for (const char* semicolon = std::find(from, end, ';'); semicolon != end;
         semicolon = std::find(semicolon + 1, end, ';')) {
        const std::string statement(begin, semicolon + 1);
        if (sqlite3_complete(statement.c_str()) != 0) return semicolon + 1;
    }
    return end;
}

// Prepares the first statement of [begin, end) and sets `tail` past it. True when the text held a
// statement (comments and lone semicolons do not); a statement that only names unknown tables,
// columns, functions or databases counts as parsed.
bool prepare_sqlite_statement(sqlite3* database, const char* begin, const char* end, const char** tail) {
    sqlite3_stmt* statement = nullptr;
    const auto length = static_cast<int>(std::min<std::ptrdiff_t>(end - begin, INT_MAX));
    const int rc = sqlite3_prepare_v2(database, begin, length, &statement, tail);
    const bool has_statement = statement != nullptr;
    sqlite3_finalize(statement);
    if (rc == SQLITE_OK) return has_statement;
    const std::string message = sqlite3_errmsg(database);
    if (rc != SQLITE_ERROR) throw kolv_core::RuntimeError(message);
    if (is_sqlite_syntax_error(message)) throw ParseError(message);
    // SQLite stops at the token where a check fails, which may lie inside the statement (CREATE
    // TABLE checks each column as it is read); its rest would parse as a statement of its own.
    // That rest goes unchecked.
    *tail = end_of_statement(begin, *tail, end);
    return true;
}

void parse_sqlite(const std::string& query) {
    require_no_nul(query);
    const SqliteHandle database = open_empty_database();
    const char* rest = query.data();
    const char* const end = query.data() + query.size();
    std::size_t statements = 0;
    while (rest < end) {
        const char* tail = nullptr;
        if (prepare_sqlite_statement(database.get(), rest, end, &tail)) ++statements;
        if (tail == nullptr || tail <= rest) break;
        rest = tail;
    }
    require_one_statement(statements);
}

// ---- dialects -------------------------------------------------------------------------------

using Parser = void (*)(const std::string&);

struct Dialect {
    std::string_view name;
    Parser parse;
};

constexpr std::array<Dialect, 2> DIALECTS{{{"postgres", parse_postgres}, {"sqlite", parse_sqlite}}};

std::string known_dialect_names() {
    std::string names;
    for (const Dialect& dialect : DIALECTS) {
        if (!names.empty()) names += ", ";
        names += kolv_core::quote(dialect.name);
    }
    return names;
}

Parser find_parser(std::string_view dialect) {
    for (const Dialect& known : DIALECTS) {
        if (known.name == dialect) return known.parse;
    }
    throw kolv_core::InvalidArgumentError("Unknown SQL dialect " + kolv_core::quote(dialect) +
                                          ". Known dialects: " + known_dialect_names() + ".");
}

}  // namespace

std::string format_sql_query(std::string_view query) {
    std::string_view text = kolv_core::utils::strip(query);
    text = remove_opening_fence(text);
    text = remove_closing_fence(text);
    return std::string(kolv_core::utils::strip(text));
}

void validate_query(std::string_view query, std::string_view dialect) {
    const Parser parse = find_parser(dialect);
    const std::string text(query);
    try {
        parse(text);
    } catch (const ParseError& error) {
        throw kolv_core::InvalidArgumentError(
            "Invalid SQL query generated: " + text + ". Error: " + error.what(), std::current_exception());
    }
}

}  // namespace kolv_retrieval::utils
