// validate_query in both dialects on any bytes: it accepts or raises InvalidArgumentError, a
// fresh check of the same text gives the same answer, and the process's SQLite is untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "kolv_core/errors.hpp"
#include "kolv_retrieval/utils/sql_utils.hpp"
#include "support/sqlite_process_settings.hpp"

namespace {

// The error message for a refused text, nothing for an accepted one.
std::optional<std::string> check(const std::string& query, const char* dialect) {
    try {
        kolv_retrieval::utils::validate_query(query, dialect);
        return std::nullopt;
    } catch (const kolv_core::InvalidArgumentError& error) {
        return error.message();
    }
}

using SqliteSettings = kolv_test::SqliteProcessSettings;

// A new connection of the host still opens, writes and reads.
bool fresh_connection_works() {
    sqlite3* database = nullptr;
    bool works = sqlite3_open(":memory:", &database) == SQLITE_OK &&
                 sqlite3_exec(database, "CREATE TABLE t(a); INSERT INTO t VALUES (randomblob(5000)); SELECT * FROM t",
                              nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(database);
    return works;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SqliteSettings settings;
    const std::string query(reinterpret_cast<const char*>(data), size);
    for (const char* dialect : {"postgres", "sqlite"}) {
        const std::optional<std::string> first = check(query, dialect);
        if (check(query, dialect) != first) std::abort();
    }
    if (!(SqliteSettings{} == settings) || !fresh_connection_works()) std::abort();
    return 0;
}
