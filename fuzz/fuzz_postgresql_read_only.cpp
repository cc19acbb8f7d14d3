// The read-only check of the PostgreSQL store on any text: it accepts or raises RuntimeError, and a
// second check of the same text gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "kolv_core/errors.hpp"
#include "kolv_datastore/sql_data_store/postgresql_read_only.hpp"

namespace {

// The error message for a refused text, nothing for an accepted one.
std::optional<std::string> check(const std::string& sql) {
    try {
        kolv_datastore::sql_data_store::require_plain_query(sql);
        return std::nullopt;
    } catch (const kolv_core::RuntimeError& error) {
        return error.message();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string sql(reinterpret_cast<const char*>(data), size);
    // The store refuses a NUL before it checks the text.
    if (sql.find('\0') != std::string::npos) return 0;
    if (check(sql) != check(sql)) std::abort();
    return 0;
}
