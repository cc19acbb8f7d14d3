// Functions that join a list of texts, in order, into one text (merged chunk ids and contents).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kolv_core/value.hpp"

namespace kolv_core::utils {

// A merger is handed the caller's list itself (every item a text; TypeError otherwise), so a
// merger that reorders its argument reorders the caller's list too.
using MergerFunc = std::function<std::string(List& texts)>;

class MergerMethod {
public:
    // Separator that `concatenate()` puts between two texts.
    static constexpr char CONCATENATE_DELIMITER[] = "-";
    // Shortest shared run, in code points, that `merge_overlapping_strings()` writes only once.
    // A letter, a word or a space shared at a border is common by chance; splitters that overlap
    // chunks repeat far more than this.
    static constexpr std::size_t MIN_OVERLAP = 8;

    // Joins the texts with `CONCATENATE_DELIMITER`: ["a", "b"] -> "a-b".
    static MergerFunc concatenate();
    // Joins the texts in order; where the text so far ends with the text that the next one begins
    // with (the longest such run, at least `MIN_OVERLAP` code points), that run is written once.
    // Texts that share less are joined as they are, with nothing between them.
    static MergerFunc merge_overlapping_strings();

    // What `merge_overlapping_strings()` makes of these texts, read in place: callers that hold
    // the texts already need not copy them into a List.
    static std::string merge_overlapping(std::span<const std::string_view> texts);
    // True when `merger` is a `merge_overlapping_strings()`, so `merge_overlapping` may stand in.
    static bool is_merge_overlapping_strings(const MergerFunc& merger);
};

}  // namespace kolv_core::utils
