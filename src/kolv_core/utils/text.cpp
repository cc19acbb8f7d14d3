/*
 * Decodes UTF-8 one code point at a time, mapping any invalid, truncated, overlong or surrogate
 * sequence to kInvalid and advancing one byte. strip walks forward with decode_utf8 and backward
 * with decode_backwards while the code points are whitespace. count_code_points counts decode
 * steps, so each invalid byte counts once.
 */
#include "kolv_core/utils/text.hpp"

namespace kolv_core::utils {

namespace {
// Lies above every code point, so it never collides with a decoded value; quote compares against
// the same number.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point that ends at `end`, and where it starts; kInvalid when the bytes do not form one.
char32_t decode_backwards(std::string_view text, std::size_t end, std::size_t& start) noexcept {
    // Steps back at most four bytes, stopping at the first that is not a continuation byte, then
    // decodes forward; the result counts only if decoding ends exactly at end. For C3 A9, begin
    // lands on C3 and the two-byte decode reaches end. For a stray A9 after 'a', begin stops at
    // 'a', which decodes one byte short, so the result is kInvalid.
    std::size_t begin = end;
    while (begin > 0 && end - begin < 4) {
        --begin;
        if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80) break;
    }
    std::size_t pos = begin;
    const char32_t cp = decode_utf8(text, pos);
    start = begin;
    return pos == end ? cp : kInvalid;
}
}  // namespace

bool is_whitespace(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// pos must be below text.size(), because the lead byte is read without a check.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    char32_t cp;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        ++pos;
        return kInvalid;
    }
    if (pos + length > text.size()) {
        ++pos;
        return kInvalid;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return kInvalid;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past U+10FFFF and surrogates. C0 80 decodes to 0, below the
    // two-byte minimum 0x80, so it is invalid and pos moves one byte.
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kInvalid;
    }
    pos += length;
    return cp;
}

std::string_view strip(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_whitespace(decode_utf8(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start;
        // An invalid byte also stops the trim, even when whitespace lies before it.
        if (!is_whitespace(decode_backwards(text, end, start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept { return strip(text).empty(); }

std::size_t count_code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    // decode_utf8 advances at least one byte each time, so the loop ends. "a\xE9b" counts 3,
    // because E9 lacks its continuation bytes and counts alone.
    for (std::size_t pos = 0; pos < text.size(); ++count) decode_utf8(text, pos);
    return count;
}

}  // namespace kolv_core::utils
