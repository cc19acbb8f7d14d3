// Unicode whitespace handling for UTF-8 texts.
#pragma once

#include <string>
#include <string_view>

namespace kolv_core::utils {

// True for every code point Unicode classes as whitespace (U+0009..U+000D, U+001C..U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_whitespace(char32_t code_point) noexcept;

// The text without the whitespace at both ends. Invalid UTF-8 is never whitespace.
std::string_view strip(std::string_view text) noexcept;

// Empty or only whitespace.
bool is_blank(std::string_view text) noexcept;

// Number of code points; each invalid byte counts as one.
std::size_t count_code_points(std::string_view text) noexcept;

// Decodes the code point at `pos` and advances `pos` past it; an invalid byte decodes as
// U+FFFD-like sentinel 0xFFFFFFFF and advances one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;

}  // namespace kolv_core::utils
