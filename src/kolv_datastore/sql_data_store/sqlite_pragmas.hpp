// What a SQLite PRAGMA does, and the guards of every connection that runs SQL from outside. Some
// PRAGMAs act while they are prepared, before any step, so an authorizer must judge them by name and
// argument alone.
#pragma once

#include <string_view>

struct sqlite3;

namespace kolv_datastore::sql_data_store {

// SQLite's own advice for SQL from an untrusted source, on a connection just opened: the pointer
// form of fts3_tokenizer off, defensive mode, an untrusted schema, no extension loading, no sorter
// threads, values and SQL texts of at most `max_value_bytes`, and SQLite's default bounds on
// expression depth (1000), compound SELECT terms (500), function arguments (127), LIKE and GLOB
// patterns (50,000 bytes) and trigger depth (1000) whatever the library was built with. A read-only
// connection attaches no database either.
void guard_connection(sqlite3* db, int max_value_bytes, bool read_only);

// Whether a statement may call the SQL function at all: fts3_tokenizer reads and sets addresses of
// the process.
bool is_callable_function(std::string_view name) noexcept;

// Whether the PRAGMA only reads: it lists the schema (table_info(t), index_list(t), ...) or, given
// no argument, reports a setting. Names compare without regard to ASCII case.
bool is_reading_pragma(std::string_view name, bool has_argument) noexcept;

// Whether the PRAGMA sets what every SQLite connection of the process shares: the heap limits and
// the folders of temporary and data files.
bool sets_process_setting(std::string_view name, bool has_argument) noexcept;

}  // namespace kolv_datastore::sql_data_store
