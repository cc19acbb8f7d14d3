// What a SQLite PRAGMA does, and the guards of every connection that runs SQL from outside. Some
// PRAGMAs act while they are prepared, before any step, so an authorizer must judge them by name and
// argument alone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

struct sqlite3;

namespace kolv_datastore::sql_data_store {

// The longest SQL text a connection prepares (SQLITE_LIMIT_SQL_LENGTH): SQLite's prepare takes time
// quadratic in the number of common table expressions that build on each other, and stack linear in
// it, and neither a cancellation nor a limit of SQLite's reaches it.
inline constexpr int MAX_SQL_BYTES = 100'000;

// The stack of every thread that prepares SQL from outside: the deepest text of MAX_SQL_BYTES takes
// about 1.3 MiB of it, several times that under AddressSanitizer.
inline constexpr std::size_t SQLITE_THREAD_STACK_BYTES = std::size_t{16} << 20;

// Runs `body` on a thread of SQLITE_THREAD_STACK_BYTES and waits for it; what `body` throws is
// thrown again here.
void run_on_sqlite_thread(const std::function<void()>& body);

// SQLite's own advice for SQL from an untrusted source, on a connection just opened: the pointer
// form of fts3_tokenizer off, defensive mode, an untrusted schema, no extension loading, no sorter
// threads, values of at most `max_value_bytes`, SQL texts of at most MAX_SQL_BYTES, and SQLite's default bounds on
// expression depth (1000), compound SELECT terms (500), function arguments (127), LIKE and GLOB
// patterns (50,000 bytes) and trigger depth (1000) whatever the library was built with. A read-only
// connection attaches no database either.
void guard_connection(sqlite3* db, int max_value_bytes, bool read_only);

// SQLite 3.40's printf() writes a %c of precision n one character at a time, n times, even past
// SQLITE_LIMIT_LENGTH: seconds in one call that no cancellation reaches, for an empty result. The
// printf() and format() this installs on `db` fail with "string or blob too big" at a %c precision
// past `max_value_bytes`, and otherwise answer as SQLite's own, run on a private connection.
class BoundedPrintf {
public:
    BoundedPrintf(sqlite3* db, int max_value_bytes);
    ~BoundedPrintf();
    BoundedPrintf(const BoundedPrintf&) = delete;
    BoundedPrintf& operator=(const BoundedPrintf&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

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
