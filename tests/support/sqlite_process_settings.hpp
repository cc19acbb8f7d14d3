// What every SQLite connection of the process shares, for checks that a statement changed none of it.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

namespace kolv_test {

struct SqliteProcessSettings {
    sqlite3_int64 hard_heap_limit = sqlite3_hard_heap_limit64(-1);
    sqlite3_int64 soft_heap_limit = sqlite3_soft_heap_limit64(-1);
    std::optional<std::string> temp_directory = text_of(sqlite3_temp_directory);
    std::optional<std::string> data_directory = text_of(sqlite3_data_directory);

    bool operator==(const SqliteProcessSettings&) const = default;

private:
    static std::optional<std::string> text_of(const char* text) {
        return text ? std::optional<std::string>(text) : std::nullopt;
    }
};

}  // namespace kolv_test
