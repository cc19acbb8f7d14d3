// What a SQLite PRAGMA does. Some PRAGMAs act while they are prepared, before any step, so an
// authorizer must judge them by name and argument alone.
#pragma once

#include <string_view>

namespace kolv_datastore::sql_data_store {

// Whether the PRAGMA only reads: it lists the schema (table_info(t), index_list(t), ...) or, given
// no argument, reports a setting. Names compare without regard to ASCII case.
bool is_reading_pragma(std::string_view name, bool has_argument) noexcept;

// Whether the PRAGMA sets what every SQLite connection of the process shares: the heap limits and
// the folders of temporary and data files.
bool sets_process_setting(std::string_view name, bool has_argument) noexcept;

}  // namespace kolv_datastore::sql_data_store
