#include "kolv_datastore/sql_data_store/sqlite_pragmas.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "kolv_core/errors.hpp"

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

constexpr std::array<std::string_view, 1> UNCALLABLE_FUNCTIONS{"fts3_tokenizer"};

template <std::size_t N>
bool names_one_of(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
    return std::any_of(names.begin(), names.end(), [name](std::string_view known) {
        return known.size() == name.size() &&
               sqlite3_strnicmp(known.data(), name.data(), static_cast<int>(known.size())) == 0;
    });
}

}  // namespace

struct SQLiteThread::State {
    std::function<void()> body;
    pthread_t thread{};
    bool joined = false;

    static void* run(void* self) {
        static_cast<State*>(self)->body();
        return nullptr;
    }
};

SQLiteThread::SQLiteThread(std::function<void()> body) : state_(std::make_unique<State>()) {
    state_->body = std::move(body);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) throw kolv_core::RuntimeError("cannot start a SQLite thread", nullptr);
    int code = pthread_attr_setstacksize(&attributes, SQLITE_THREAD_STACK_BYTES);
    if (code == 0) code = pthread_create(&state_->thread, &attributes, &State::run, state_.get());
    pthread_attr_destroy(&attributes);
    if (code != 0) {
        throw kolv_core::RuntimeError("cannot start a SQLite thread: error " + std::to_string(code), nullptr);
    }
}

SQLiteThread::~SQLiteThread() { join(); }

void SQLiteThread::join() {
    if (state_->joined) return;
    state_->joined = true;
    pthread_join(state_->thread, nullptr);
}

void run_on_sqlite_thread(const std::function<void()>& body) {
    std::exception_ptr failure;
    SQLiteThread thread([&body, &failure] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
}

void guard_connection(sqlite3* db, int max_value_bytes, bool read_only) {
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
    if (read_only) sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
}

bool is_callable_function(std::string_view name) noexcept { return !names_one_of(UNCALLABLE_FUNCTIONS, name); }

bool is_reading_pragma(std::string_view name, bool has_argument) noexcept {
    if (names_one_of(LISTING_PRAGMAS, name)) return true;
    return !has_argument && (names_one_of(REPORTING_PRAGMAS, name) || names_one_of(PROCESS_PRAGMAS, name));
}

bool sets_process_setting(std::string_view name, bool has_argument) noexcept {
    return has_argument && names_one_of(PROCESS_PRAGMAS, name);
}

}  // namespace kolv_datastore::sql_data_store
