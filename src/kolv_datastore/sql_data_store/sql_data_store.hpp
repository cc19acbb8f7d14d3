// SQL data stores.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_datastore/sql_data_store/data_frame.hpp"

namespace kolv_datastore::sql_data_store {

class BaseSQLDataStore : public kolv_core::Object {
public:
    // Runs the SQL and returns its result table.
    virtual kolv_core::Task<DataFramePtr> query(std::string sql) = 0;
    std::string type_name() const override;
};

// Refuses a SQL text holding a NUL character (InvalidArgumentError): the database libraries read a
// text only up to its first NUL, so the rest would be cut off or never read.
void require_no_nul(std::string_view sql);

// What one SQLite store allows its texts.
struct SQLiteStoreOptions {
    // Opens the database read-only and runs only statements that read (see SQLiteDataStore).
    bool read_only = false;
    // What one statement may return; its rows are counted as SQLite produces them.
    ResultLimits result_limits{};
    // The longest text or blob one value may be, and the longest SQL text (SQLITE_LIMIT_LENGTH and
    // SQLITE_LIMIT_SQL_LENGTH): a call that would make a longer one fails at once. Positive.
    int max_value_bytes = 16 << 20;
};

// An SQLite database: a file path, or ":memory:" for a private in-memory one. Statements run in
// order; the result is the table of the last one. A failing statement raises a RuntimeError whose
// message is SQLite's own. INTEGER, REAL, TEXT, BLOB and NULL come back as int, float, str, Blob
// and None.
//
// Texts run on a thread the store owns, one at a time in arrival order, so the caller's event loop
// goes on meanwhile; the rows come back on the caller's executor. Cancelling the awaiting coroutine
// stops the running statement at once (sqlite3_interrupt) and the connection serves the next text.
// Destroying the store stops its running statement and ends the waiting ones as cancelled.
//
// No statement may change a setting of the whole process (PRAGMA hard_heap_limit, soft_heap_limit
// or temp_store_directory with a value). Read-only opens the database with SQLITE_OPEN_READONLY and
// runs only statements that read: SELECT (WITH, EXPLAIN) and PRAGMAs that report (table_info, ...).
// Any other statement (a change, a temporary object, ATTACH, VACUUM INTO, BEGIN, a PRAGMA that sets
// a value, load_extension) is refused before it runs. Refusals are RuntimeErrors "not authorized: ...".
//
// Every connection runs under SQLite's guards for SQL from an untrusted source (guard_connection in
// sqlite_pragmas.hpp; no statement may call fts3_tokenizer). A statement's rows are counted against
// the result limits as SQLite steps them. A text waits for a locked database as long as the store's
// texts set with PRAGMA busy_timeout (not at all by default); a cancellation or the store's
// destruction ends the wait.
class SQLiteDataStore : public BaseSQLDataStore {
public:
    explicit SQLiteDataStore(const std::string& path = ":memory:", bool read_only = false);
    SQLiteDataStore(const std::string& path, const SQLiteStoreOptions& options);
    ~SQLiteDataStore() override;
    SQLiteDataStore(const SQLiteDataStore&) = delete;
    SQLiteDataStore& operator=(const SQLiteDataStore&) = delete;

    kolv_core::Task<DataFramePtr> query(std::string sql) override;
    // The same work, waited for on the calling thread, for set-up code.
    DataFramePtr execute(const std::string& sql);
    bool read_only() const noexcept;
    std::string type_name() const override;

private:
    class Worker;
    std::unique_ptr<Worker> worker_;
};

}  // namespace kolv_datastore::sql_data_store
