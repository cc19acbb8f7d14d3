// SQL data stores.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_datastore/sql_data_store/data_frame.hpp"

struct sqlite3;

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

// An SQLite database: a file path, or ":memory:" for a private in-memory one. Statements run in
// order; the result is the table of the last one. A failing statement raises a RuntimeError whose
// message is SQLite's own. INTEGER, REAL, TEXT, BLOB and NULL come back as int, float, str, Blob
// and None. Read-only opens the database with SQLITE_OPEN_READONLY, which no statement can undo: a
// change fails with SQLite's "attempt to write a readonly database" (`VACUUM INTO` may still write
// a copy to a new file).
class SQLiteDataStore : public BaseSQLDataStore {
public:
    explicit SQLiteDataStore(const std::string& path = ":memory:", bool read_only = false);
    ~SQLiteDataStore() override;
    SQLiteDataStore(const SQLiteDataStore&) = delete;
    SQLiteDataStore& operator=(const SQLiteDataStore&) = delete;

    kolv_core::Task<DataFramePtr> query(std::string sql) override;
    // The same work without the coroutine, for set-up code.
    DataFramePtr execute(const std::string& sql);
    bool read_only() const noexcept { return read_only_; }
    std::string type_name() const override;

private:
    sqlite3* db_ = nullptr;
    bool read_only_;
};

}  // namespace kolv_datastore::sql_data_store
