// JSONOutputParser on any bytes: it returns a value or raises InvalidArgumentError with a short
// message (a bounded part of the answer quoted), and a value it returns survives writing as JSON
// and parsing again (so nests no deeper than MAX_VALUE_DEPTH).
// json_output_parser.options lets inputs grow long enough to nest far past that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kolv_core/errors.hpp"
#include "kolv_core/value.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace parser = kolv_inference::output_parser;
    const std::string answer(reinterpret_cast<const char*>(data), size);
    kolv_core::Value value;
    try {
        value = parser::JSONOutputParser().parse(answer);
    } catch (const kolv_core::InvalidArgumentError& e) {
        // 200 bytes of the answer, each quoted in at most 4 characters, and 200 of the reason.
        if (std::string(e.what()).size() > 2'048) std::abort();
        return 0;
    }
    const std::string json = parser::to_json(value);
    if (!(parser::parse_json(json) == value)) std::abort();
    return 0;
}
