/*
 * Checks three UTF-8 text helpers: strip trims whitespace code points from both ends, is_blank
 * holds for text made only of such code points, and count_code_points counts characters rather
 * than bytes. Malformed bytes pass through: strip keeps them and count_code_points counts each one
 * as a character.
 */
#include "kolv_core/utils/text.hpp"

#include <gtest/gtest.h>

namespace {

using kolv_core::utils::count_code_points;
using kolv_core::utils::is_blank;
using kolv_core::utils::strip;

TEST(Strip, RemovesUnicodeWhitespaceAtBothEnds) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \x1c\x1d\x1e\x1f", "x"},
        {"\xc2\x85\xc2\xa0x\xe1\x9a\x80", "x"},                       // U+0085, U+00A0, U+1680
        {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xa8\xe2\x80\xa9", "x"},   // U+2000, U+200A, U+2028, U+2029
        {"\xe2\x80\xaf\xe2\x81\x9fx\xe3\x80\x80", "x"},               // U+202F, U+205F, U+3000
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},   // U+200B is not whitespace
        {"  caf\xc3\xa9  ", "caf\xc3\xa9"},
        {" \xff ", "\xff"},                                          // invalid UTF-8 is kept
        {" \xa0", "\xa0"},                                           // a lone continuation byte too
    };
    for (const auto& c : cases) {
        // The table rows have no names, so the input is streamed into the failure message to show
        // which row failed.
        EXPECT_EQ(strip(c.input), c.expected) << c.input;
    }
}

TEST(Strip, BlankTexts) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\n"));
    EXPECT_TRUE(is_blank("\xe3\x80\x80\xc2\xa0"));
    EXPECT_FALSE(is_blank(" . "));
}

TEST(CountCodePoints, CountsCharactersNotBytes) {
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("abc"), 3u);
    // Traced by UTF-8 structure: three ASCII letters, one two-byte sequence, a space, one
    // three-byte and one four-byte sequence give 3 + 1 + 1 + 1 + 1 = 7.
    EXPECT_EQ(count_code_points("caf\xc3\xa9 \xe3\x80\x80\xf0\x9f\x98\x80"), 7u);
    EXPECT_EQ(count_code_points("a\xff\xa0"), 3u);  // invalid bytes count one each
}

}  // namespace
