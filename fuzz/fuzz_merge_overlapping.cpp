// The overlap merger on two texts cut from any bytes (at the first byte's value): the same text
// as the plain search for the longest shared run, tried from the longest down.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kolv_core/utils/merger_method.hpp"
#include "kolv_core/utils/text.hpp"

namespace {

using kolv_core::utils::MergerMethod;

std::string plain_merge(std::string_view first, std::string_view next) {
    for (std::size_t k = std::min(first.size(), next.size()); k > 0; --k) {
        if (first.substr(first.size() - k) != next.substr(0, k)) continue;
        // Only the longest run counts, and only when it is long enough.
        if (kolv_core::utils::count_code_points(next.substr(0, k)) < MergerMethod::MIN_OVERLAP) break;
        return std::string(first) + std::string(next.substr(k));
    }
    return std::string(first) + std::string(next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = std::min<std::size_t>(data[0], rest.size());
    const std::array<std::string_view, 2> texts{rest.substr(0, cut), rest.substr(cut)};
    if (MergerMethod::merge_overlapping(texts) != plain_merge(texts[0], texts[1])) std::abort();
    return 0;
}
