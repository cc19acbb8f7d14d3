// clean_cypher_query on any bytes. For UTF-8 text it returns UTF-8 text without backticks,
// without two blanks in a row and without whitespace at either end; any other input raises
// InvalidArgumentError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/logger_manager.hpp"
#include "kolv_core/utils/text.hpp"
#include "kolv_retrieval/retriever/graph_retriever/util.hpp"

namespace {

bool is_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (kolv_core::utils::decode_utf8(text, pos) == 0xFFFFFFFF) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused input would log a line.
    kolv_core::utils::LoggerManager().get_logger("kolv_retrieval.retriever.graph_retriever.util")->set_level(
        spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    const bool valid_input = is_utf8(query);
    std::string cleaned;
    try {
        cleaned = kolv_retrieval::retriever::graph_retriever::clean_cypher_query(query);
    } catch (const kolv_core::InvalidArgumentError&) {
        if (valid_input) std::abort();
        return 0;
    }
    if (!valid_input) std::abort();
    if (!is_utf8(cleaned)) std::abort();
    if (cleaned.find('`') != std::string::npos) std::abort();
    if (cleaned.find("  ") != std::string::npos) std::abort();
    if (kolv_core::utils::strip(cleaned) != cleaned) std::abort();
    return 0;
}
