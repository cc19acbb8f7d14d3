#include "kolv_core/utils/merger_method.hpp"

#include <algorithm>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "kolv_core/utils/text.hpp"

namespace kolv_core::utils {

namespace {

// Length in bytes of the longest prefix of `next` that `text` ends with. Knuth-Morris-Pratt over
// the tail of `text`, so a join costs time linear in the length of `next`. The table is kept per
// thread and only grows: a join allocates nothing.
std::size_t longest_overlap(std::string_view text, std::string_view next) {
    const std::size_t m = next.size();
    if (m == 0 || text.empty()) return 0;
    thread_local std::vector<std::size_t> prefix;
    if (prefix.size() < m) prefix.resize(m);
    prefix[0] = 0;  // every other entry is written before it is read
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && next[i] != next[k]) k = prefix[k - 1];
        if (next[i] == next[k]) ++k;
        prefix[i] = k;
    }
    const std::string_view tail = text.substr(text.size() - std::min(text.size(), m));
    std::size_t matched = 0;
    for (const char c : tail) {
        if (matched == m) matched = prefix[m - 1];
        while (matched > 0 && c != next[matched]) matched = prefix[matched - 1];
        if (c == next[matched]) ++matched;
    }
    return matched;
}

// The bytes of every text together: room enough for any merge of them, so the result grows once.
std::size_t total_size(const List& texts) {
    std::size_t size = 0;
    for (const Value& item : texts) size += item.is_str() ? item.as_str().size() : 0;
    return size;
}

// Appends `next` to `merged`, writing once the run they share when it is long enough.
void append_overlapping(std::string& merged, std::string_view next) {
    const std::size_t overlap = longest_overlap(merged, next);
    const bool shared = count_code_points(next.substr(0, overlap)) >= MergerMethod::MIN_OVERLAP;
    merged += next.substr(shared ? overlap : 0);
}

}  // namespace

MergerFunc MergerMethod::concatenate() {
    return [](List& texts) {
        std::string merged;
        merged.reserve(total_size(texts) + (sizeof CONCATENATE_DELIMITER - 1) * texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) merged += CONCATENATE_DELIMITER;
            merged += texts[i].as_str();
        }
        return merged;
    };
}

MergerFunc MergerMethod::merge_overlapping_strings() {
    return [](List& texts) {
        std::string merged;
        merged.reserve(total_size(texts));
        for (const Value& item : texts) append_overlapping(merged, item.as_str());
        return merged;
    };
}

std::string MergerMethod::merge_overlapping(std::span<const std::string_view> texts) {
    std::size_t size = 0;
    for (const std::string_view text : texts) size += text.size();
    std::string merged;
    merged.reserve(size);
    for (const std::string_view text : texts) append_overlapping(merged, text);
    return merged;
}

bool MergerMethod::is_merge_overlapping_strings(const MergerFunc& merger) {
    static const std::type_info& type = merge_overlapping_strings().target_type();
    return merger && merger.target_type() == type;
}

}  // namespace kolv_core::utils
