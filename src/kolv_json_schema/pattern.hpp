// Pattern: a JSON Schema regular expression ("pattern", the keys of "patternProperties").
//
// Schemas write ECMAScript regular expressions; they are compiled with PCRE2 as close to
// ECMAScript as it allows: UTF-8 texts matched by code point, \d \w \s \b on ASCII only, \uhhhh
// and \u{h...} escapes, "$" at the very end of the text only, "[]" and "[^]" as ECMAScript reads
// them. Unicode properties (\p{L}) are read as ECMAScript's "u" mode reads them. Matching runs
// under match, depth and heap limits, so no pattern or text can hold the caller for long.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kolv_json_schema {

class Pattern {
public:
    // SchemaError naming the pattern and PCRE2's reason when it cannot be compiled.
    explicit Pattern(std::string source);

    const std::string& source() const noexcept { return source_; }

    // Whether the pattern matches anywhere in `text` (a search, as ECMAScript's `test`); a text
    // that is not valid UTF-8 matches nowhere it is invalid. Nothing when the match ran into a
    // limit before it could tell.
    std::optional<bool> found_in(std::string_view text) const;

private:
    struct Code;
    std::string source_;
    std::shared_ptr<const Code> code_;
};

// A schema's patterns by their source, each compiled once.
using PatternTable = std::unordered_map<std::string, Pattern>;

}  // namespace kolv_json_schema
