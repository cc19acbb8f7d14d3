#include "kolv_core/utils/merger_method.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "kolv_core/utils/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kolv_core::utils {

namespace {

// Length in bytes of the longest prefix of `next` that `text` ends with. Knuth-Morris-Pratt over
// the tail of `text`, so a join costs time linear in the length of `next`. The table is kept per
// thread and only grows: a join allocates nothing.
std::size_t longest_overlap_linear(std::string_view text, std::string_view next) {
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

// A run shorter than this many bytes is shorter than `MIN_OVERLAP` code points, so it is never
// written once and the search need not find it.
constexpr std::size_t SHORTEST_RUN = MergerMethod::MIN_OVERLAP;

// A candidate's first word is compared at once, so it must lie within the shortest run.
static_assert(SHORTEST_RUN >= sizeof(std::uint64_t));

std::uint64_t load_word(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// The search by candidates: `tail` (the last bytes of the text so far, no longer than `next`)
// is scanned from its start, so the first start of a run that `next` begins with gives the
// longest run. A start is a candidate when the first and the last of the run's first
// `SHORTEST_RUN` bytes match, which ordinary text makes rare; a candidate is then compared word
// by word and in full. On repetitive texts nearly every start is a candidate and each full
// comparison long: past a few times the tail's length in compared bytes the search gives up
// (none), so that such texts take the linear search instead.
class OverlapCandidates {
public:
    OverlapCandidates(std::string_view tail, std::string_view next)
        : tail_(tail), next_(next), head_(load_word(next.data())), budget_(4 * tail.size()) {}

    std::optional<std::size_t> longest() {
        const std::size_t starts = tail_.size() - SHORTEST_RUN + 1;
        std::size_t start = 0;
#if defined(__SSE2__)
        const __m128i first = _mm_set1_epi8(next_[0]);
        const __m128i last = _mm_set1_epi8(next_[SHORTEST_RUN - 1]);
        for (; start + BLOCK <= starts; start += BLOCK) {
            const auto* at = reinterpret_cast<const __m128i*>(tail_.data() + start);
            const __m128i firsts = _mm_cmpeq_epi8(_mm_loadu_si128(at), first);
            const __m128i lasts = _mm_cmpeq_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail_.data() + start + SHORTEST_RUN - 1)), last);
            for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(firsts, lasts))); mask != 0;
                 mask &= mask - 1) {
                if (const auto found = verify(start + static_cast<std::size_t>(std::countr_zero(mask)))) return found;
                if (exhausted()) return std::nullopt;
            }
        }
#endif
        for (; start < starts; ++start) {
            if (tail_[start] != next_[0] || tail_[start + SHORTEST_RUN - 1] != next_[SHORTEST_RUN - 1]) continue;
            if (const auto found = verify(start)) return found;
            if (exhausted()) return std::nullopt;
        }
        return std::size_t{0};
    }

private:
    static constexpr std::size_t BLOCK = 16;

    // The run's length when the tail from `start` on is where `next` begins; none otherwise.
    std::optional<std::size_t> verify(std::size_t start) {
        if (load_word(tail_.data() + start) != head_) return std::nullopt;
        const std::size_t length = tail_.size() - start;
        compared_ += length;
        if (std::memcmp(tail_.data() + start, next_.data(), length) != 0) return std::nullopt;
        return length;
    }

    bool exhausted() const { return compared_ > budget_; }

    std::string_view tail_;
    std::string_view next_;
    std::uint64_t head_;
    std::size_t budget_;
    std::size_t compared_ = 0;
};

// Length in bytes of the longest prefix of `next` that `text` ends with, when it is at least
// `SHORTEST_RUN` bytes long; 0 otherwise.
std::size_t longest_overlap(std::string_view text, std::string_view next) {
    const std::size_t reach = std::min(text.size(), next.size());
    if (reach < SHORTEST_RUN) return 0;
    const std::string_view tail = text.substr(text.size() - reach);
    if (const auto found = OverlapCandidates(tail, next).longest()) return *found;
    return longest_overlap_linear(tail, next);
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
