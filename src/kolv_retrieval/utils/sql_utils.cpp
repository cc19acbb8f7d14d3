#include "kolv_retrieval/utils/sql_utils.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pg_query.h>
#include <sqlite3.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"
#include "kolv_core/value.hpp"
#include "kolv_datastore/sql_data_store/sql_data_store.hpp"
#include "kolv_datastore/sql_data_store/sqlite_pragmas.hpp"

namespace kolv_retrieval::utils {

namespace {

namespace sql_data_store = kolv_datastore::sql_data_store;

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

// ---- sqlite: SQLite's parser on an empty scratch database ----------------------------------

struct SqliteCloser {
    void operator()(sqlite3* database) const noexcept { sqlite3_close(database); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// How often one statement is parsed again after making a name it lacks exist; each round costs
// one parse, so the check stays linear in the text.
constexpr int MAX_PARSE_ROUNDS = 64;

// A column every scratch table gets, named so that no statement's own column meets it.
constexpr std::string_view SCRATCH_COLUMN = "kolv scratch column";

int compare_bytes(void*, int left_size, const void* left, int right_size, const void* right) {
    const int common = std::min(left_size, right_size);
    const int order = common > 0 ? std::memcmp(left, right, static_cast<std::size_t>(common)) : 0;
    return order != 0 ? order : left_size - right_size;
}

// An unknown collation would stop CREATE TABLE at the column naming it: every name asked for
// becomes a byte-order collation of the scratch database.
void define_needed_collation(void*, sqlite3* database, int, const char* name) {
    sqlite3_create_collation(database, name, SQLITE_UTF8, nullptr, compare_bytes);
}

// A fresh database per call, private to it: statements may create names in it.
SqliteHandle open_scratch_database() {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
    SqliteHandle database(raw);
    if (rc != SQLITE_OK) {
        const std::string reason = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        throw kolv_core::RuntimeError("cannot open an in-memory SQLite database: " + reason);
    }
    sql_data_store::guard_connection(database.get(), sql_data_store::SQLiteStoreOptions{}.max_value_bytes, false);
    sqlite3_collation_needed(database.get(), nullptr, define_needed_collation);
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

// Names SQLite resolves only once it has read a whole statement: an unknown one there says
// nothing about the syntax.
bool is_unresolved_name(std::string_view message) {
    static constexpr std::array<std::string_view, 11> prefixes{
        "no such column: ",
        "ambiguous column name: ",
        "no such function: ",
        "wrong number of arguments to function ",
        "no such index: ",
        "no such view: ",
        "no such trigger: ",
        "no such module: ",
        "no such window: ",
        "cannot join using column ",
        "unable to identify the object to be reindexed",
    };
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [message](std::string_view prefix) { return message.starts_with(prefix); });
}

// The text after `prefix` when `message` starts with it.
std::optional<std::string_view> after_prefix(std::string_view message, std::string_view prefix) {
    if (!message.starts_with(prefix)) return std::nullopt;
    return message.substr(prefix.size());
}

std::string quote_identifier(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The scratch database, and what has been added to it so that statements naming unknown
// databases and tables read on (a trigger or ALTER TABLE stops at its table name otherwise).
class ScratchDatabase {
public:
    ScratchDatabase() : database_(open_scratch_database()) {
        sqlite3_set_authorizer(database_.get(), &ScratchDatabase::authorize, this);
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;
    sqlite3* get() const { return database_.get(); }

    // Forgets what the statement prepared last wrote and read.
    void start_statement() { insert_.reset(); }

    // Adds the unknown database, table or column that `message` names, or turns a table made here
    // into a view for an INSTEAD OF trigger; false when it names none or the change fails.
    bool add_missing_name(std::string_view message) {
        if (auto name = after_prefix(message, "unknown database ")) return attach(*name);
        if (auto name = after_prefix(message, "no such table: ")) return create_table(*name);
        if (auto name = after_prefix(message, "cannot create INSTEAD OF trigger on table: ")) {
            return replace_with_view(*name);
        }
        if (auto rest = after_prefix(message, "table ")) return add_column(*rest);
        if (message.ends_with("ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint")) {
            return add_conflict_target();
        }
        return false;
    }

private:
    // The table an INSERT writes, and the columns of it that SQLite read while preparing it, in order.
    struct InsertReads {
        std::string schema;
        std::string table;
        std::vector<std::string> columns;
    };

    // Some PRAGMAs act while they are prepared, on settings of the whole process (hard_heap_limit,
    // soft_heap_limit, temp_store_directory). Ignoring every PRAGMA that sets anything turns it into
    // a no-op after the grammar has read it, and lets the parse go on. The columns an INSERT reads
    // are noted: an upsert's conflict target is read last before SQLite looks for its index.
    static int authorize(void* self, int action, const char* first, const char* second, const char* schema,
                         const char*) noexcept {
        if (action == SQLITE_PRAGMA) {
            return sql_data_store::is_reading_pragma(first, second != nullptr) ? SQLITE_OK : SQLITE_IGNORE;
        }
        try {
            static_cast<ScratchDatabase*>(self)->note(action, first, second, schema);
        } catch (...) {
            return SQLITE_DENY;
        }
        return SQLITE_OK;
    }

    void note(int action, const char* table, const char* column, const char* schema) {
        if (action == SQLITE_INSERT && table && schema) insert_ = InsertReads{schema, table, {}};
        if (action == SQLITE_READ && insert_ && table && column && insert_->table == table) {
            insert_->columns.emplace_back(column);
        }
    }

    // A unique index over the last columns the INSERT read: one column, then two, and so on, each
    // tried by the next parse, until one matches the conflict target exactly.
    bool add_conflict_target() {
        if (!insert_) return false;
        const std::vector<std::string>& reads = insert_->columns;
        std::string columns;
        for (std::size_t count = 1; count <= reads.size(); ++count) {
            columns = quote_identifier(reads[reads.size() - count]) + (count > 1 ? ", " : "") + columns;
            const std::string index = quote_identifier("kolv scratch index " + std::to_string(applied_.size()));
            const std::string target = quote_identifier(insert_->table) + "(" + columns + ")";
            if (!applied_.insert("UNIQUE " + quote_identifier(insert_->schema) + "." + target).second) continue;
            return execute("CREATE UNIQUE INDEX " + quote_identifier(insert_->schema) + "." + index + " ON " + target);
        }
        return false;
    }

    bool execute(const std::string& sql) {
        if (!applied_.insert(sql).second) return false;  // done already: it did not help
        return sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    bool attach(std::string_view schema) { return execute("ATTACH ':memory:' AS " + quote_identifier(schema)); }

    bool is_known_schema(std::string_view schema) const {
        return sqlite3_db_filename(database_.get(), std::string(schema).c_str()) != nullptr;
    }

    // "schema.table" or "table" as an identifier; a schema not attached yet is attached first.
    std::optional<std::string> qualified_name(std::string_view name) {
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos) return quote_identifier(name);
        const std::string_view schema = name.substr(0, dot);
        if (!is_known_schema(schema) && !attach(schema)) return std::nullopt;
        return quote_identifier(schema) + "." + quote_identifier(name.substr(dot + 1));
    }

    bool create_table(std::string_view name) {
        const std::optional<std::string> table = qualified_name(name);
        return table && execute("CREATE TABLE " + *table + "(" + quote_identifier(SCRATCH_COLUMN) + ")");
    }

    bool replace_with_view(std::string_view name) {
        const std::optional<std::string> table = qualified_name(name);
        return table && execute("DROP TABLE " + *table + "; CREATE VIEW " + *table + " AS SELECT NULL AS " +
                                quote_identifier(SCRATCH_COLUMN));
    }

    // `description` is "<table> has no column named <column>".
    bool add_column(std::string_view description) {
        constexpr std::string_view MIDDLE = " has no column named ";
        const std::size_t middle = description.find(MIDDLE);
        if (middle == std::string_view::npos) return false;
        const std::optional<std::string> table = qualified_name(description.substr(0, middle));
        return table && execute("ALTER TABLE " + *table + " ADD COLUMN " +
                                quote_identifier(description.substr(middle + MIDDLE.size())));
    }

    SqliteHandle database_;
    std::set<std::string> applied_;
    std::optional<InsertReads> insert_;
};

struct SqliteStatement {
    const char* tail;    // just past the statement
    bool has_statement;  // false for comments and lone semicolons
};

// Whether SQLite had read the statement's closing semicolon when it stopped: only then did it see
// the whole statement.
bool read_to_semicolon(const char* begin, const char* tail) { return tail > begin && tail[-1] == ';'; }

SqliteStatement prepare_sqlite_statement(ScratchDatabase& scratch, const char* begin, const char* end);

// A last statement without a semicolon stops at the end of the text either way; it is read
// again, once, with one after a line feed (which ends a trailing line comment).
SqliteStatement read_last_statement_to_semicolon(ScratchDatabase& scratch, const char* begin, const char* end) {
    const std::string terminated = std::string(begin, end) + "\n;";
    const SqliteStatement statement =
        prepare_sqlite_statement(scratch, terminated.data(), terminated.data() + terminated.size());
    return {end, statement.has_statement};
}

// Prepares the first statement of [begin, end); `end` points at the text's terminating NUL.
// Unknown databases and tables are added and the statement parsed again; other unknown names
// count when SQLite read the whole statement. Any other stop inside the statement (a duplicate
// column name, a rule SQLite enforces while reading) leaves the rest unread, so it counts as
// invalid.
SqliteStatement prepare_sqlite_statement(ScratchDatabase& scratch, const char* begin, const char* end) {
    // The length counts the NUL, so SQLite parses the text in place instead of copying it.
    const auto length = static_cast<int>(std::min<std::ptrdiff_t>(end - begin + 1, INT_MAX));
    std::string message;
    for (int round = 0; round < MAX_PARSE_ROUNDS; ++round) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        scratch.start_statement();
        const int rc = sqlite3_prepare_v2(scratch.get(), begin, length, &statement, &tail);
        const bool has_statement = statement != nullptr;
        sqlite3_finalize(statement);
        if (rc == SQLITE_OK) return {tail, has_statement};
        message = sqlite3_errmsg(scratch.get());
        if (rc == SQLITE_TOOBIG) throw ParseError(message);  // past a bound of guard_connection
        if (rc != SQLITE_ERROR) throw kolv_core::RuntimeError(message);
        if (is_sqlite_syntax_error(message)) throw ParseError(message);
        if (scratch.add_missing_name(message)) continue;
        if (is_unresolved_name(message)) {
            if (read_to_semicolon(begin, tail)) return {tail, true};
            if (tail == end) return read_last_statement_to_semicolon(scratch, begin, end);
        }
        throw ParseError(message);
    }
    throw ParseError(message);
}

void parse_sqlite_here(const std::string& query) {
    ScratchDatabase scratch;
    const char* rest = query.data();
    const char* const end = query.data() + query.size();
    std::size_t statements = 0;
    while (rest < end) {
        const SqliteStatement statement = prepare_sqlite_statement(scratch, rest, end);
        if (statement.has_statement) ++statements;
        if (statement.tail == nullptr || statement.tail <= rest) break;
        rest = statement.tail;
    }
    require_one_statement(statements);
}

// SQLite's prepare needs more stack than a host thread may have; it runs on a thread of known stack.
void parse_sqlite(const std::string& query) {
    require_no_nul(query);
    sql_data_store::run_on_sqlite_thread([&query] { parse_sqlite_here(query); });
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
