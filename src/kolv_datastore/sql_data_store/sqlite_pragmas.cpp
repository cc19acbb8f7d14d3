#include "kolv_datastore/sql_data_store/sqlite_pragmas.hpp"

#include <algorithm>
#include <array>

#include <sqlite3.h>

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

template <std::size_t N>
bool names_one_of(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
    return std::any_of(names.begin(), names.end(), [name](std::string_view known) {
        return known.size() == name.size() &&
               sqlite3_strnicmp(known.data(), name.data(), static_cast<int>(known.size())) == 0;
    });
}

}  // namespace

bool is_reading_pragma(std::string_view name, bool has_argument) noexcept {
    if (names_one_of(LISTING_PRAGMAS, name)) return true;
    return !has_argument && (names_one_of(REPORTING_PRAGMAS, name) || names_one_of(PROCESS_PRAGMAS, name));
}

bool sets_process_setting(std::string_view name, bool has_argument) noexcept {
    return has_argument && names_one_of(PROCESS_PRAGMAS, name);
}

}  // namespace kolv_datastore::sql_data_store
