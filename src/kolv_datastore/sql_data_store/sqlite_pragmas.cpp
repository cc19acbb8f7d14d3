#include "kolv_datastore/sql_data_store/sqlite_pragmas.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/stack_thread.hpp"

namespace kolv_datastore::sql_data_store {

namespace {

// PRAGMAs whose argument names what they read, or that list without one.
constexpr std::array<std::string_view, 16> LISTING_PRAGMAS{
    "collation_list", "compile_options", "database_list", "foreign_key_check", "foreign_key_list",
    "function_list",  "index_info",      "index_list",    "index_xinfo",       "integrity_check",
    "module_list",    "pragma_list",     "quick_check",   "table_info",        "table_list",
    "table_xinfo",
};

// PRAGMAs that report a value when given no argument; most set it when given one.
constexpr std::array<std::string_view, 18> REPORTING_PRAGMAS{
    "application_id", "auto_vacuum",        "busy_timeout",   "cache_size",    "data_version", "encoding",
    "foreign_keys",   "freelist_count",     "max_page_count", "page_count",    "page_size",    "query_only",
    "recursive_triggers", "schema_version", "secure_delete",  "synchronous",   "temp_store",   "user_version",
};

constexpr std::array<std::string_view, 4> PROCESS_PRAGMAS{
    "data_store_directory",
    "hard_heap_limit",
    "soft_heap_limit",
    "temp_store_directory",
};

// The functions that is_callable_function refuses.
constexpr std::array<std::string_view, 1> UNCALLABLE_FUNCTIONS{"fts3_tokenizer"};

template <std::size_t N>
bool names_one_of(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
    // The lengths are compared first, so sqlite3_strnicmp reads no further than either name:
    // "TABLE_INFO" matches "table_info", but "table_info2" does not.
    return std::any_of(names.begin(), names.end(), [name](std::string_view known) {
        return known.size() == name.size() &&
               sqlite3_strnicmp(known.data(), name.data(), static_cast<int>(known.size())) == 0;
    });
}

}  // namespace

void run_on_sqlite_thread(const std::function<void()>& body) {
    kolv_core::utils::run_with_stack(SQLITE_THREAD_STACK_BYTES, body);
}

void guard_connection(sqlite3* db, int max_value_bytes, bool read_only) {
    // These switches are turned off before any statement runs. With trusted schema off, views and
    // triggers may call only functions marked innocuous.
    for (const int option : {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION,
                             SQLITE_DBCONFIG_TRUSTED_SCHEMA}) {
        sqlite3_db_config(db, option, 0, nullptr);
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // sqlite3_limit only lowers a bound below what the library was built with.
    const std::array<std::pair<int, int>, 8> limits{{
        {SQLITE_LIMIT_LENGTH, max_value_bytes},
        {SQLITE_LIMIT_SQL_LENGTH, MAX_SQL_BYTES},
        {SQLITE_LIMIT_EXPR_DEPTH, 1000},
        {SQLITE_LIMIT_COMPOUND_SELECT, 500},
        {SQLITE_LIMIT_FUNCTION_ARG, 127},
        {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50'000},
        {SQLITE_LIMIT_TRIGGER_DEPTH, 1000},
        {SQLITE_LIMIT_WORKER_THREADS, 0},
    }};
    for (const auto& [limit, value] : limits) sqlite3_limit(db, limit, value);
    // A read-only connection may hold no attached database, so every ATTACH on it fails.
    if (read_only) sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
}

namespace {

// 2^40 is above any int max_value_bytes, so capping a precision at it keeps the refusal while the
// arithmetic cannot overflow.
constexpr std::int64_t UNBOUNDED_PRECISION = std::int64_t{1} << 40;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The largest precision of a %c conversion in printf's `format`, its * arguments read from `args`
// as SQLite's printf reads them (one argument per conversion but %% and %n).
std::int64_t widest_char_run(std::string_view format, sqlite3_value** args, int count) {
    // next starts at 1 because args[0] is the format itself; each conversion other than %% and %n
    // consumes one argument, and each * consumes one more before it.
    int next = 1;
    const auto take_int = [&]() -> std::int64_t {
        const std::int64_t value = next < count ? sqlite3_value_int64(args[next]) : 0;
        ++next;
        // A negative * value counts as its magnitude (-7 gives 7); INT64_MIN has no positive
        // counterpart and becomes UNBOUNDED_PRECISION.
        return value < 0 ? (value == INT64_MIN ? UNBOUNDED_PRECISION : -value) : value;
    };
    std::int64_t widest = 0;
    std::size_t i = 0;
    const auto at = [&](char c) { return i < format.size() && format[i] == c; };
    while (i < format.size()) {
        // Text outside conversions is skipped; after this, i points just past the '%'.
        if (format[i++] != '%') continue;
        while (i < format.size() && std::string_view("-+ #!0,").find(format[i]) != std::string_view::npos) ++i;
        // A * width consumes an argument, but a width does not count toward the result.
        if (at('*')) {
            take_int();
            ++i;
        }
        while (i < format.size() && is_digit(format[i])) ++i;
        std::int64_t precision = 0;
        // The precision comes from a * argument, from digits, or from both as read here. Digits
        // accumulate capped at UNBOUNDED_PRECISION, so a precision of twenty nines gives 2^40
        // rather than overflowing.
        if (at('.')) {
            ++i;
            if (at('*')) {
                precision = take_int();
                ++i;
            }
            for (; i < format.size() && is_digit(format[i]); ++i) {
                precision = std::min(precision * 10 + (format[i] - '0'), UNBOUNDED_PRECISION);
            }
        }
        while (at('l')) ++i;
        // A format that ends in the middle of a conversion stops the scan.
        if (i >= format.size()) break;
        const char conversion = format[i++];
        // %% and %n take no argument, so next is not advanced for them.
        if (conversion == '%' || conversion == 'n') continue;
        // For "%.5c%d", widest becomes 5 here and next ends at 3, past the two arguments that the
        // format consumes.
        if (conversion == 'c') widest = std::max(widest, precision);
        ++next;
    }
    return widest;
}

}  // namespace

// Owned by BoundedPrintf and handed to SQLite as the user data of both functions.
struct BoundedPrintf::State {
    sqlite3* own = nullptr;
    int max_value_bytes = 0;
    std::vector<sqlite3_stmt*> calls;  // "SELECT printf(?1, ..., ?n)" by n

    // Each cached statement is finalized before `own` is closed, since SQLite keeps a connection
    // that has unfinalized statements open.
    ~State() {
        for (sqlite3_stmt* call : calls) sqlite3_finalize(call);
        sqlite3_close(own);
    }

    // The cache grows to count + 1 slots and a slot is prepared on first use: a count of 3 builds
    // "SELECT printf(?1,?2,?3)". A failed prepare leaves the slot null, so the next call tries
    // again.
    sqlite3_stmt* call_of(int count) {
        if (calls.size() <= static_cast<std::size_t>(count)) calls.resize(static_cast<std::size_t>(count) + 1);
        sqlite3_stmt*& call = calls[static_cast<std::size_t>(count)];
        if (!call) {
            std::string sql = "SELECT printf(";
            for (int i = 1; i <= count; ++i) sql += (i > 1 ? ",?" : "?") + std::to_string(i);
            sqlite3_prepare_v2(own, (sql + ")").c_str(), -1, &call, nullptr);
        }
        return call;
    }

    // Serves both printf() and format(). A NULL format skips the scan and goes straight to
    // SQLite's printf, which decides the result.
    static void format(sqlite3_context* context, int count, sqlite3_value** args) {
        auto& self = *static_cast<State*>(sqlite3_user_data(context));
        if (count > 0 && sqlite3_value_type(args[0]) != SQLITE_NULL) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
            const std::string_view format(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
            // The refusal comes before any formatting, so the long %c loop never starts.
            if (widest_char_run(format, args, count) > self.max_value_bytes) return sqlite3_result_error_toobig(context);
        }
        sqlite3_stmt* call = self.call_of(count);
        if (!call) return sqlite3_result_error(context, sqlite3_errmsg(self.own), -1);
        // The arguments are bound by position with sqlite3_bind_value, so the private call sees
        // each with its own type.
        for (int i = 0; i < count; ++i) sqlite3_bind_value(call, i + 1, args[i]);
        // A SELECT of one expression yields one row, so a single step suffices.
        if (sqlite3_step(call) == SQLITE_ROW) {
            sqlite3_result_value(context, sqlite3_column_value(call, 0));
        } else {
            sqlite3_result_error(context, sqlite3_errmsg(self.own), -1);
        }
        // Resetting the statement and clearing its bindings leaves the cached statement ready for
        // the next call.
        sqlite3_reset(call);
        sqlite3_clear_bindings(call);
    }
};

// The private connection is opened and guarded before the functions are registered. Arity -1
// routes every argument count to State::format.
BoundedPrintf::BoundedPrintf(sqlite3* db, int max_value_bytes) : state_(std::make_unique<State>()) {
    state_->max_value_bytes = max_value_bytes;
    // If this throws, state_ is destroyed and its destructor closes whatever handle
    // sqlite3_open_v2 produced.
    if (sqlite3_open_v2(":memory:", &state_->own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
        throw kolv_core::RuntimeError("cannot open an in-memory SQLite database", nullptr);
    }
    guard_connection(state_->own, max_value_bytes, false);
    for (const char* name : {"printf", "format"}) {
        sqlite3_create_function(db, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, state_.get(),
                                &State::format, nullptr, nullptr);
    }
}

// Defined here because State is a complete type only in this file.
BoundedPrintf::~BoundedPrintf() = default;

bool is_callable_function(std::string_view name) noexcept { return !names_one_of(UNCALLABLE_FUNCTIONS, name); }

bool is_reading_pragma(std::string_view name, bool has_argument) noexcept {
    if (names_one_of(LISTING_PRAGMAS, name)) return true;
    return !has_argument && (names_one_of(REPORTING_PRAGMAS, name) || names_one_of(PROCESS_PRAGMAS, name));
}

bool sets_process_setting(std::string_view name, bool has_argument) noexcept {
    return has_argument && names_one_of(PROCESS_PRAGMAS, name);
}

}  // namespace kolv_datastore::sql_data_store
