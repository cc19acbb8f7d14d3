// Pattern: a JSON Schema regular expression ("pattern", the keys of "patternProperties").
//
// Schemas write ECMAScript regular expressions; they are compiled with PCRE2 as close to
// ECMAScript as it allows: UTF-8 texts matched by code point, \d \w \s \b on ASCII only, \uhhhh
// and \u{h...} escapes, "$" at the very end of the text only, "[]" and "[^]" as ECMAScript reads
// them. Unicode properties (\p{L}) are read as ECMAScript's "u" mode reads them. Matching draws
// on a budget of steps shared by every match of one validation, so that no pattern, text or
// number of them can hold the caller for long.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kolv_json_schema {

// The matching steps one validation may take, across all its patterns, texts, keys and start
// positions. A character that a repeat, a look-around or a back reference runs over is a step, a
// pattern item tried ten; each match also takes one step per byte of its text, which the search
// for a start may read whole.
inline constexpr std::uint64_t MAX_MATCH_STEPS = 10'000'000;

// The steps left to one validation, for one thread at a time.
class MatchBudget {
public:
    explicit MatchBudget(std::uint64_t steps = MAX_MATCH_STEPS);
    ~MatchBudget();
    MatchBudget(const MatchBudget&) = delete;
    MatchBudget& operator=(const MatchBudget&) = delete;

    std::uint64_t left() const noexcept;

private:
    friend class Pattern;
    struct State;
    std::unique_ptr<State> state_;
};

class Pattern {
public:
    // SchemaError naming the pattern and PCRE2's reason when it cannot be compiled.
    explicit Pattern(std::string source);

    const std::string& source() const noexcept { return source_; }

    // Whether the pattern matches anywhere in `text` (a search, as ECMAScript's `test`); a text
    // that is not valid UTF-8 matches nowhere it is invalid. Nothing when the budget ran out, or
    // PCRE2's depth or heap limit was reached, before the match could tell.
    std::optional<bool> found_in(std::string_view text, MatchBudget& budget) const;

private:
    struct Code;
    std::string source_;
    std::shared_ptr<const Code> code_;
};

// A schema's patterns by their source, each compiled once.
using PatternTable = std::unordered_map<std::string, Pattern>;

}  // namespace kolv_json_schema
