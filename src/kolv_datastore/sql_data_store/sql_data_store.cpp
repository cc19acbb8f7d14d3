#include "kolv_datastore/sql_data_store/sql_data_store.hpp"

#include <sqlite3.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_datastore::sql_data_store {

namespace {

class Statement {
public:
    Statement(sqlite3* db, const char*& tail, const char* end) {
        if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &stmt_, &tail) != SQLITE_OK) {
            throw kolv_core::RuntimeError(sqlite3_errmsg(db), nullptr);
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const noexcept { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

kolv_core::Value column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            return std::make_shared<Blob>(data ? std::string(data, size) : std::string());
        }
        default: return {};
    }
}

DataFramePtr run_statement(sqlite3* db, sqlite3_stmt* stmt) {
    const int width = sqlite3_column_count(stmt);
    std::vector<std::string> columns;
    for (int i = 0; i < width; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        columns.emplace_back(name ? name : "");
    }
    auto frame = std::make_shared<DataFrame>(std::move(columns), std::vector<DataFrame::Row>{});
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        DataFrame::Row row;
        row.reserve(static_cast<std::size_t>(width));
        for (int i = 0; i < width; ++i) row.push_back(column_value(stmt, i));
        frame->add_row(std::move(row));
    }
    if (rc != SQLITE_DONE) throw kolv_core::RuntimeError(sqlite3_errmsg(db), nullptr);
    return frame;
}

}  // namespace

void require_no_nul(std::string_view sql) {
    if (sql.find('\0') != std::string_view::npos) {
        throw kolv_core::InvalidArgumentError("The SQL text holds a NUL character.", nullptr);
    }
}

std::string BaseSQLDataStore::type_name() const { return "kolv_datastore.sql_data_store.sql_data_store.BaseSQLDataStore"; }

SQLiteDataStore::SQLiteDataStore(const std::string& path, bool read_only) : read_only_(read_only) {
    const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw kolv_core::RuntimeError(message, nullptr);
    }
}

SQLiteDataStore::~SQLiteDataStore() { sqlite3_close(db_); }

std::string SQLiteDataStore::type_name() const { return "kolv_datastore.sql_data_store.sql_data_store.SQLiteDataStore"; }

kolv_core::Task<DataFramePtr> SQLiteDataStore::query(std::string sql) { co_return execute(sql); }

DataFramePtr SQLiteDataStore::execute(const std::string& sql) {
    require_no_nul(sql);
    const char* tail = sql.data();
    const char* const end = sql.data() + sql.size();
    DataFramePtr result = std::make_shared<DataFrame>();
    while (!kolv_core::utils::is_blank(std::string_view(tail, static_cast<std::size_t>(end - tail)))) {
        Statement statement(db_, tail, end);
        if (!statement.get()) continue;  // a comment or a lone ';'
        result = run_statement(db_, statement.get());
    }
    return result;
}

}  // namespace kolv_datastore::sql_data_store
