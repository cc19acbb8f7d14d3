// format_sql_query on any bytes: never fails, and returns a piece of its input with no whitespace
// at either end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kolv_core/utils/text.hpp"
#include "kolv_retrieval/utils/sql_utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    const std::string formatted = kolv_retrieval::utils::format_sql_query(query);
    if (query.find(formatted) == std::string_view::npos) std::abort();
    if (kolv_core::utils::strip(formatted) != formatted) std::abort();
    return 0;
}
